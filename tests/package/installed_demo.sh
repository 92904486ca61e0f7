#!/usr/bin/env bash
# Runs `kestrine sim --quiet` (the demo) from an installed root (a DESTDIR
# staging folder or unpacked Debian packages, prefix /usr): it must find its
# operator texts in the installed data folder, with no build tree files
# beside it. Then the same with the texts taken away: the run must say
# loudly, and once, that they are missing. The texts are put back after.
#
# usage: installed_demo.sh ROOT
# Exit status: 0 passed, 1 failed.
set -uo pipefail

root=$1
say() { echo "installed_demo: $*" >&2; }

kestrine=$root/usr/bin/kestrine
texts=$root/usr/share/kestrine/Bin
if [ ! -x "$kestrine" ] || ! ls "$texts"/ENU70000.DLL >/dev/null 2>&1; then
  say "the installation lacks the executable or its texts"
  exit 1
fi
if ls "$root/usr/bin" | grep -i '\.DLL$' >/dev/null; then
  say "text libraries beside the installed executable"
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrine-demo.XXXXXX")
cleanup() {
  [ -d "$texts.away" ] && mv "$texts.away" "$texts"
  rm -rf "$work"
}
trap cleanup EXIT

# Everything the run keeps goes to a scratch home; no display is needed.
run_demo() {
  env -u KESTRINE_REGISTRY KESTRINE_HOME="$work/home" XDG_DATA_HOME="$work/xdg" XDG_RUNTIME_DIR="$work/runtime" \
    QT_QPA_PLATFORM=offscreen timeout 120 "$kestrine" sim --quiet >"$work/out.txt" 2>"$work/err.txt"
}
mkdir -p -m 0700 "$work/runtime"
if ! run_demo; then
  say "the installed kestrine sim --quiet failed:"
  cat "$work/out.txt" "$work/err.txt" >&2
  exit 1
fi
if grep -q "Resource File Not Found\|text library .* not found" "$work/out.txt" "$work/err.txt"; then
  say "the installed kestrine did not find its texts:"
  cat "$work/out.txt" "$work/err.txt" >&2
  exit 1
fi
say "the installed demo ran: $(tail -n 1 "$work/out.txt")"

# Without its texts, the run says so on standard error, once.
mv "$texts" "$texts.away"
rm -rf "$work/home"
run_demo
count=$(grep -c "operator text library .* not found" "$work/err.txt")
if [ "$count" -ne 1 ]; then
  say "without its texts the run warned $count times (expected once):"
  cat "$work/err.txt" >&2
  exit 1
fi
say "ok"
exit 0
