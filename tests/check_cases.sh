# Sourced by the case files of the source checkers (tests/check_*_cases.sh): runs
# CHECKER over a one-file source tree per case of the array `cases` ("file|line|accept"
# or "...|reject") and counts the cases it judged otherwise in `failures`. `tree` is a
# scratch directory, emptied for each case and removed at exit.
checker="$1"
tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT
failures=0

run_cases() {
  local c file line expect got
  for c in "${cases[@]}"; do
    IFS='|' read -r file line expect <<<"$c"
    rm -rf "${tree:?}"/*
    mkdir -p "$tree/$(dirname "$file")"
    printf '%s\n' "$line" >"$tree/$file"
    if "$checker" "$tree" >/dev/null 2>&1; then got=accept; else got=reject; fi
    if [ "$got" != "$expect" ]; then
      echo "FAIL: $file with '$line': expected $expect, got $got"
      failures=$((failures + 1))
    fi
  done
}

# One file FILE holding TEXT (printf format) must be rejected with a report that
# contains WANTED, so the fault can be found by its file and line.
expect_report() {
  local file="$1" text="$2" wanted="$3" report
  rm -rf "${tree:?}"/*
  mkdir -p "$tree/$(dirname "$file")"
  printf "$text" >"$tree/$file"
  report="$("$checker" "$tree" 2>&1)"
  if [[ "$report" != *"$wanted"* ]]; then
    echo "FAIL: report does not name the line: $report"
    failures=$((failures + 1))
  fi
}
