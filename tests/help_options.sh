# shellcheck shell=bash
# helpOptions HEADS < HELP: the options a program's --help names as its own. Taken from
# lines that start with an option, or with one of HEADS (the program's name, "usage:",
# its commands): the options up to the first description (two or more spaces, then a
# word that is no option). Mentions of other programs' options inside descriptions are
# not taken.
helpOptions() {
  local heads=$1
  awk -v heads="$heads" '
    BEGIN { n = split(heads, h, " "); for (i = 1; i <= n; i++) head[h[i]] = 1 }
    {
      line = $0; sub(/^[ \t]+/, "", line)
      split(line, first, " ")
      if (first[1] !~ /^-/ && !(first[1] in head)) next
      count = split(line, segment, /   */)
      for (s = 1; s <= count; s++) {
        if (s > 1 && segment[s] !~ /^[-\[]/) break
        rest = " " segment[s]
        while (match(rest, /[ ,\[|(]--?[A-Za-z][A-Za-z0-9-]*/)) {
          print substr(rest, RSTART + 1, RLENGTH - 1)
          rest = substr(rest, RSTART + RLENGTH)
        }
      }
    }' | sort -u
}
