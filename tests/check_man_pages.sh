#!/usr/bin/env bash
# The manual pages of isp and isp-permd describe every option their --help names, and
# isp(1) every exit code of isp --help; every page carries a date and the version.
# Usage: check_man_pages.sh MAN_DIR BIN_DIR VERSION (MAN_DIR: the configured pages)
set -uo pipefail
man=$1
bin=$2
version=$3
export QT_QPA_PLATFORM=offscreen
failures=0
fail() { echo "check_man_pages: $*" >&2; failures=$((failures + 1)); }
source "$(dirname "$0")/help_options.sh"

# The page as plain text: no font changes, "\-" as "-".
plain() { sed -e 's/\\f[BIRP]//g' -e 's/\\-/-/g' "$1"; }

for program in isp isp-permd; do
  page="$man/$program.1"
  help=$("$bin/$program" --help) || { fail "$program --help failed"; continue; }
  options=$(helpOptions "usage: Usage: $program" <<<"$help")
  [[ -n $options ]] || fail "found no options in $program --help"
  text=$(plain "$page")
  for option in $options; do
    grep -qE -- "(^|[^A-Za-z0-9-])$option([^A-Za-z0-9-]|$)" <<<"$text" ||
      fail "$program --help names $option, $program.1 does not"
  done
done

# Each exit code of isp --help has its entry under EXIT STATUS.
codes=$("$bin/isp" --help | sed -n '/^Exit code:/,/^$/p' | grep -oE '(^|[ :;,])[0-9]+ [a-z]' | grep -oE '[0-9]+' | sort -un)
[[ $(wc -w <<<"$codes") -ge 8 ]] || fail "found only these exit codes in isp --help: $codes"
status=$(plain "$man/isp.1" | sed -n '/^\.SH EXIT STATUS/,/^\.SH /p')
for code in $codes; do
  grep -qx "\.B $code" <<<"$status" || fail "isp --help names exit code $code, isp.1 does not"
done
grep -q '^\.SH EXIT STATUS' "$man/isp-permd.1" || fail "isp-permd.1 has no EXIT STATUS"

for page in "$man"/*.1; do
  head -1 "$page" | grep -qE "^\.TH [A-Z-]+ 1 \"[0-9]{4}-[0-9]{2}-[0-9]{2}\" \"isp $version\"" ||
    fail "$(basename "$page") has no date or version: $(head -1 "$page")"
  ! grep -q '@[A-Z_]*@' "$page" || fail "$(basename "$page") keeps an unreplaced @NAME@"
done

if ((failures)); then
  echo "check_man_pages: $failures failure(s)" >&2
  exit 1
fi
echo "check_man_pages: the manual pages cover the programs' options and exit codes"
