#!/usr/bin/env bash
# Fails when code outside the device profile decides by a device-type number: a
# comparison of a type with a number literal, or a local list of type numbers. What
# a type is or does is a column of its row in link/device_profile.cpp (or a named
# query of the profile); everything else reads it there.
#
# tools/ and tests/ may name types freely. Usage: check_type_literals.sh [SOURCE_ROOT]
set -euo pipefail
root="${1:-$(dirname "$0")/..}"
layers=(platform link firmware engine sim app)

# Files left out as a whole.
exempt_files=(
  link/device_profile.h
  link/device_profile.cpp
  # The simulator's choice of the types it builds devices for, family by family: what
  # it simulates, not what a type is (tests/test_device_profile.cpp holds every one
  # of them against its profile row).
  sim/device_family.cpp
)


# A type-ish name (…type, …Type, or the loop variable t) compared with a number of
# two digits or more, either way round.
type_name='([A-Za-z0-9_]*[Tt]ype|t)'
number='[0-9]{2,5}'
op='(==|!=|<=|>=|<|>)'
comparison="(^|[^A-Za-z0-9_])${type_name}[[:space:]]*${op}[[:space:]]*${number}([^0-9xX.]|\$)|(^|[^A-Za-z0-9_.])${number}[[:space:]]*${op}[[:space:]]*[A-Za-z0-9_.>-]*${type_name}([^A-Za-z0-9_]|\$)"
# An array of type numbers or type ranges, its first number on the same or the next line.
list_decl='(std::uint16_t|DeviceType|TypeRange|TypePair|TypeSet)[[:space:]]+k[A-Za-z0-9_]*[[:space:]]*[[][0-9]*[]][[:space:]]*='
# A table row that starts with a brace list of numbers followed by a text: a set of
# types with something said about it.
row_of_types='^[[:space:]]*[{][{][0-9]+(,[[:space:]]*[0-9]+)*[}],[[:space:]]*"'
# A literal list handed to the membership test.
literal_membership='typeIn\([^,]+,[[:space:]]*\{[[:space:]]*\{?[0-9]'
# A type number asked about by a lookup of types or of a set's presence.
literal_lookup='(present|ForType|profileOf|familyOfType|simulatedType)\([[:space:]]*[0-9]{2,5}[[:space:]]*\)'

is_exempt_file() {
  local rel="$1" f
  for f in "${exempt_files[@]}"; do [ "$f" = "$rel" ] && return 0; done
  return 1
}

violations=0
report() {
  echo "$1: $2" >&2
  violations=$((violations + 1))
}

for layer in "${layers[@]}"; do
  [ -d "$root/$layer" ] || continue
  while IFS= read -r -d '' file; do
    rel="${file#"$root"/}"
    is_exempt_file "$rel" && continue
    # Comments do not decide anything: strip them before looking.
    stripped="$(sed -E 's://.*$::' "$file")"
    while IFS= read -r hit; do
      [ -n "$hit" ] && report "$rel:${hit%%:*}" "type number compared with a literal: ${hit#*:}"
    done < <(grep -nE "$comparison" <<<"$stripped" || true)
    while IFS= read -r hit; do
      [ -n "$hit" ] && report "$rel:${hit%%:*}" "literal list of types handed to typeIn: ${hit#*:}"
    done < <(grep -nE "$literal_membership" <<<"$stripped" || true)
    while IFS= read -r hit; do
      [ -n "$hit" ] && report "$rel:${hit%%:*}" "type number looked up by a literal: ${hit#*:}"
    done < <(grep -nE "$literal_lookup" <<<"$stripped" || true)
    # Array declarations: look at the declaration and the line after it.
    while IFS=$'\t' read -r line name text; do
      [ -n "$line" ] || continue
      report "$rel:$line" "local list of type numbers $name: $text"
    done < <(DECL="$list_decl" awk '
               # The initializer, from its first brace; decimal numbers in it make it a list of types.
               function check(v) {
                 sub(/^[^=]*=[[:space:]]*/, "", v)
                 gsub(/[[:space:]]/, "", v)
                 if (v ~ /^\{+[0-9]/ && v !~ /^\{+0[xX]/) print prevline "\t" prevname "\t" prev
                 prev = ""
               }
               prev != "" { check(prev $0) }
               $0 ~ ENVIRON["DECL"] {
                 match($0, /k[A-Za-z0-9_]*[[:space:]]*\[/)
                 name = substr($0, RSTART, RLENGTH); sub(/[[:space:]]*\[$/, "", name)
                 prev = $0; prevline = NR; prevname = name
               }
               END { if (prev != "") check(prev) }' <<<"$stripped")
    # Table rows naming sets of types belong to a named table; find its name.
    while IFS=$'\t' read -r line name text; do
      [ -n "$line" ] || continue
      report "$rel:$line" "table row naming types${name:+ in $name}: $text"
    done < <(ROW="$row_of_types" awk '
               /^[[:space:]]*(static[[:space:]]+)?(constexpr[[:space:]]+|const[[:space:]]+)[A-Za-z_:<>]+[[:space:]]+k[A-Za-z0-9_]*[[:space:]]*\[/ {
                 match($0, /k[A-Za-z0-9_]*[[:space:]]*\[/)
                 table = substr($0, RSTART, RLENGTH); sub(/[[:space:]]*\[$/, "", table)
               }
               /^};/ { table = "" }
               $0 ~ ENVIRON["ROW"] { print NR "\t" table "\t" $0 }' <<<"$stripped")
  done < <(find "$root/$layer" -type f \( -name '*.h' -o -name '*.cpp' \) -print0)
done

if ((violations)); then
  echo "check_type_literals: $violations place(s) decide by a type number outside the device profile" >&2
  exit 1
fi
echo "check_type_literals: types are read from the device profile"
