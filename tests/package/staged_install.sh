#!/usr/bin/env bash
# Installs a build folder with the prefix /usr into a scratch staging folder
# (DESTDIR), as a package build does, and checks what landed there: the
# files that name installed paths name /usr, not the staging folder; the
# headers include each other as <kestrine/...> only. Then runs the installed
# demo (installed_demo.sh) and builds and runs a host with pkg-config alone
# (link_host.sh) from the staging folder.
#
# usage: staged_install.sh BUILD_DIR
# Exit status: 0 passed, 1 failed.
set -uo pipefail

build=$1
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
say() { echo "staged_install: $*" >&2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrine-stage.XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/root
if ! DESTDIR=$root timeout 300 cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1; then
  say "cmake --install failed:"
  cat "$work/install.log" >&2
  exit 1
fi

status=0
check_line() {
  local file=$1 line=$2
  if ! grep -qxF "$line" "$root$file" 2>/dev/null; then
    say "$file lacks the line '$line':"
    cat "$root$file" >&2 2>/dev/null
    status=1
  fi
}
check_line /usr/share/dbus-1/services/org.kestrine.Kestrine1.service "Exec=/usr/bin/kestrine serve"
check_line /usr/lib/systemd/user/kestrine.service "ExecStart=/usr/bin/kestrine serve"
check_line /usr/lib/systemd/user/kestrine.service "Type=dbus"
check_line /usr/lib/systemd/user/kestrine.service "BusName=org.kestrine.Kestrine1"
if grep -rlF "$root" "$root/usr/share/dbus-1" "$root/usr/lib" --include='*.service' --include='*.pc' --include='*.cmake' >"$work/named" 2>/dev/null; then
  say "installed files name the staging folder: $(tr '\n' ' ' <"$work/named")"
  status=1
fi
headers=$root/usr/include/kestrine
for needed in client/Session.h automation/Variant.h automation/Dispatch.h; do
  [ -f "$headers/$needed" ] || { say "$headers/$needed is not installed"; status=1; }
done
if grep -rn '#[[:space:]]*include[[:space:]]*"' "$headers" >"$work/quoted"; then
  say "installed headers include others by quoted path (they need <kestrine/...>):"
  cat "$work/quoted" >&2
  status=1
fi
[ "$status" -eq 0 ] || exit 1

bash "$here/installed_demo.sh" "$root" || exit 1
bash "$here/link_host.sh" "$root" || exit 1
say "ok"
exit 0
