#!/usr/bin/env bash
# Builds the Debian package with CPack (or, without dpkg-deb, installs with
# DESTDIR into a scratch root), unpacks it into a scratch root and runs the
# installed `kestrine sim --quiet` (the demo) from there: it must find its
# operator texts in the installed data folder, with no build tree files
# beside it. Then the same with the texts taken away: the run must say
# loudly that they are missing.
#
# usage: debian_package.sh BUILD_DIR
# Exit status: 0 passed, 1 failed.
set -uo pipefail

build=$1
say() { echo "debian_package: $*" >&2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrine-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -p "$root"

if command -v dpkg-deb >/dev/null 2>&1; then
  if ! (cd "$work" && timeout 600 cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out") >"$work/cpack.log" 2>&1; then
    say "cpack -G DEB failed:"
    cat "$work/cpack.log" >&2
    exit 1
  fi
  deb=$(ls "$work"/out/*.deb 2>/dev/null | head -n 1)
  if [ -z "$deb" ]; then
    say "cpack made no .deb:"
    cat "$work/cpack.log" >&2
    exit 1
  fi
  say "built $(basename "$deb")"
  dpkg-deb --field "$deb" Package Version Depends Maintainer >&2
  depends=$(dpkg-deb --field "$deb" Depends)
  for needed in dbus libqt6core6 libsystemd0 libsqlite3; do
    if ! grep -q "$needed" <<<"$depends"; then
      say "Depends lacks $needed: $depends"
      exit 1
    fi
  done
  service=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/dbus-1/services/org.kestrine.Kestrine1.service)
  if ! grep -qx "Exec=/usr/bin/kestrine serve" <<<"$service"; then
    say "the service file does not start /usr/bin/kestrine:"
    echo "$service" >&2
    exit 1
  fi
  dpkg-deb -x "$deb" "$root"
else
  say "dpkg-deb is not installed; installing with DESTDIR instead"
  if ! DESTDIR=$root timeout 300 cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1; then
    cat "$work/install.log" >&2
    exit 1
  fi
fi

kestrine=$root/usr/bin/kestrine
if [ ! -x "$kestrine" ] || ! ls "$root"/usr/share/kestrine/Bin/ENU70000.DLL >/dev/null 2>&1; then
  say "the package lacks the executable or its texts"
  exit 1
fi
if ls "$root/usr/bin" | grep -qi '\.DLL$'; then
  say "text libraries beside the installed executable"
  exit 1
fi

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
mv "$root/usr/share/kestrine/Bin" "$root/usr/share/kestrine/Bin.away"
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
