#!/usr/bin/env bash
# The symbols libkestrine-client exports, against the committed list: an
# ABI change shows as a diff here, and the list is updated on purpose.
#
#   exported_symbols.sh LIBRARY LIST
#
# To accept a change: bash tests/client/exported_symbols.sh LIBRARY LIST --update
set -euo pipefail
library=$1 list=$2
current=$(nm -D --defined-only --demangle "$library" | awk '{ $1 = ""; sub(/^ /, ""); print }' \
  | sed 's/@@KESTRINE_CLIENT_0$//' | LC_ALL=C sort -u)
if [ "${3:-}" = "--update" ]; then
  printf '%s\n' "$current" > "$list"
  echo "wrote $list"
  exit 0
fi
if ! diff -u "$list" <(printf '%s\n' "$current"); then
  echo
  echo "libkestrine-client's exported symbols changed (- committed, + built)."
  echo "If the change is meant, update the list and say so in the commit:"
  echo "  bash tests/client/exported_symbols.sh $library $list --update"
  exit 1
fi
echo "$(printf '%s\n' "$current" | wc -l) exported symbols, as committed"
