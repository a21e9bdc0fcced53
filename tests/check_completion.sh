#!/usr/bin/env bash
# The bash completion offers every option each program's --help names, and completes
# the values and words that matter (ports, modes, image kinds).
# Usage: check_completion.sh COMPLETION_FILE BIN_DIR
set -uo pipefail
completion=$1
bin=$2
export QT_QPA_PLATFORM=offscreen
failures=0
fail() { echo "check_completion: $*" >&2; failures=$((failures + 1)); }

source "$(dirname "$0")/help_options.sh"
source "$completion" || { echo "check_completion: $completion does not load" >&2; exit 1; }

# Runs the completion function for the command line "$@" (the last word is the one being
# completed) and prints what it offers, one per line.
offered() {
  local program=$1 function
  function=$(complete -p "$(basename "$program")" 2>/dev/null | sed -n 's/.*-F \([^ ]*\) .*/\1/p')
  [[ -n $function ]] || return 1
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  "$function" "$program" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}" 2>/dev/null
  printf '%s\n' "${COMPREPLY[@]}"
}

# Every program is completed, and every option of its --help is offered.
declare -A heads=(
  [isp]="usage: Usage: isp"
  [isp-pack]="usage: isp-pack image build list check-memory embed"
  [isp-devsim]="usage: isp-devsim"
  [isp-permd]="usage: isp-permd"
)
declare -A contexts=(
  [isp]="-"
  [isp-pack]="- |image -|build -|list -|check-memory -|embed -"
  [isp-devsim]="-"
  [isp-permd]="-"
)
for program in isp isp-pack isp-devsim isp-permd; do
  complete -p "$program" >/dev/null 2>&1 || { fail "no completion for $program"; continue; }
  help=$("$bin/$program" --help) || { fail "$program --help failed"; continue; }
  options=$(helpOptions "${heads[$program]}" <<<"$help")
  [[ -n $options ]] || fail "found no options in $program --help"
  all=""
  IFS='|' read -ra lines <<<"${contexts[$program]}"
  for words in "${lines[@]}"; do
    # shellcheck disable=SC2086
    all+=$(offered "$program" $words)$'\n'
  done
  for option in $options; do
    grep -qxE -- "$option=?" <<<"$all" || fail "$program: --help names $option, the completion does not offer it"
  done
done

# Values and words.
expect() {  # expect WANTED COMMAND-LINE...
  local wanted=$1
  shift
  grep -qxF -- "$wanted" <<<"$(offered "$@")" || fail "'$*' does not offer '$wanted' (offered: $(offered "$@" | tr '\n' ' '))"
}
expect_not() {
  local unwanted=$1
  shift
  grep -qxF -- "$unwanted" <<<"$(offered "$@")" && fail "'$*' offers '$unwanted'"
  return 0
}
fake=$(mktemp -d)
trap 'rm -rf "$fake"' EXIT
cat >"$fake/isp" <<'EOF'
#!/bin/sh
[ "$1" = --list-ports ] || exit 64
echo "COM1  /dev/ttyS0  serial"
echo "COM7  /dev/ttyUSB0  /dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0  FT232R (0403:6001)  serial A1"
echo "/dev/ttyACM0  USB serial"
EOF
chmod +x "$fake/isp"
for port in 1 7 /dev/ttyS0 /dev/ttyUSB0 /dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0 /dev/ttyACM0 OVERWRITE; do
  expect "$port" "$fake/isp" ""
done
expect_not COM7 "$fake/isp" ""
expect_not serial "$fake/isp" ""
expect 7 "$fake/isp" "7"
expect_not 1 "$fake/isp" "7"
for word in AUTO FULLAUTO AUTODEFAULT FULLAUTODEFAULT REG= SetSN SetSN=; do
  expect "$word" "$fake/isp" 7 ""
  expect "$word" "$fake/isp" -v --log run.log 7 ""
done
expect --log-format=json "$fake/isp" --log-format=j
expect --list-ports "$fake/isp" --li
expect tail "$bin/isp-pack" image --entry ""
expect SK33 "$bin/isp-pack" image --size-kind SK3
expect legacy32 "$bin/isp-pack" image --size-kind ""
expect size-keyed: "$bin/isp-pack" build --updater isp -o packed ""
expect check-memory "$bin/isp-pack" ""
expect_not --type "$bin/isp-pack" embed -
expect check "$bin/isp-permd" --grant-kinds ""
expect_not --port "$bin/isp-permd" --port ""

if ((failures)); then
  echo "check_completion: $failures failure(s)" >&2
  exit 1
fi
echo "check_completion: every option of the four programs is completed"
