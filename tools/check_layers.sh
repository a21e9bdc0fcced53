#!/usr/bin/env bash
# Fails when a layer includes a header of a layer it must not see. The libraries
# already keep calls one-way at link time; this catches the includes, which the
# compiler lets through because every header is reached from the source root.
#
#   platform <- link <- firmware <- engine <- app
#                                <- sim (beside the engine: a device knows only the wire)
#
# tools/ and tests/ may include anything. Usage: check_layers.sh [SOURCE_ROOT]
set -euo pipefail
root="${1:-$(dirname "$0")/..}"

# What each layer may include besides itself.
declare -A allowed=(
  [platform]=""
  [link]="platform"
  [firmware]="platform link"
  [engine]="platform link firmware"
  [sim]="platform link firmware"
  [app]="platform link firmware engine"
)

violations=0
for layer in "${!allowed[@]}"; do
  [ -d "$root/$layer" ] || continue
  # file:line:text of every include naming a project directory.
  while IFS= read -r hit; do
    target="${hit#*#*include*[\"<]}"
    target="${target%%/*}"
    [ "$target" = "$layer" ] && continue
    [ -n "${allowed[$target]+set}" ] || continue  # not a layer: system or local header
    case " ${allowed[$layer]} " in
      *" $target "*) ;;
      *)
        file="${hit%%:*}" rest="${hit#*:}"
        echo "$file:${rest%%:*}: $layer/ must not include $target/" >&2
        violations=$((violations + 1))
        ;;
    esac
  done < <(grep -rnE --include='*.h' --include='*.hpp' --include='*.cpp' --include='*.cc' \
             '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<][a-z_]+/' "$root/$layer" || true)
done

# The device contract's built-in values are read only through the contract object:
# a program that included them could bypass a contract file. Only the contract
# itself (and tests) may include them.
while IFS= read -r hit; do
  file="${hit%%:*}" rest="${hit#*:}"
  case "$file" in
    */link/device_contract.cpp) continue ;;
  esac
  echo "$file:${rest%%:*}: only link/device_contract.cpp may include link/contract_defaults.h" >&2
  violations=$((violations + 1))
done < <(for layer in "${!allowed[@]}" tools; do
           [ -d "$root/$layer" ] || continue
           grep -rnE --include='*.h' --include='*.cpp' \
             '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]link/contract_defaults\.h' "$root/$layer" || true
         done)

if ((violations)); then
  echo "check_layers: $violations include(s) against the layering" >&2
  exit 1
fi
echo "check_layers: layering kept"
