#!/usr/bin/env bash
# Builds the Debian packages with scripts/package (dpkg-buildpackage, then
# lintian, which must find no error or warning that is not overridden),
# checks what each package holds, unpacks kestrine and the library packages
# into a scratch root, runs the installed demo from there
# (installed_demo.sh) and builds and runs a host against the unpacked
# development package with pkg-config alone and with CMake (link_host.sh).
#
# The packages are built in OUTPUT_DIR (kept between runs, so that ccache
# finds the same build folder and its earlier compilations).
#
# usage: debian_package.sh SOURCE_DIR OUTPUT_DIR
# Exit status: 0 passed, 1 failed, 77 Debian's packaging tools are not
# installed (skipped; scripts/setup installs them).
set -uo pipefail
# Under pipefail a grep -q that stops reading early can fail its pipeline
# (the writer before it gets SIGPIPE): the checks below read to the end.

source=$1
output=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
say() { echo "debian_package: $*" >&2; }

for tool in dpkg-buildpackage dh lintian pkg-config; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    say "skipped: $tool is not installed (bash scripts/setup installs Debian's packaging tools)"
    exit 77
  fi
done

if ! timeout 3000 bash "$source/scripts/package" --no-setup --output "$output" >&2; then
  say "scripts/package failed"
  exit 1
fi

arch=$(dpkg-architecture -qDEB_HOST_ARCH)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
version=$(cd "$source" && dpkg-parsechangelog -SVersion)
deb() { echo "$output/$1_${version}_$2.deb"; }
status=0
fail() { say "$*"; status=1; }

for package in kestrine:$arch libkestrine-client0:$arch libkestrine-client-dev:$arch python3-kestrine:all; do
  [ -f "$(deb "${package%%:*}" "${package#*:}")" ] || fail "no package ${package%%:*} ($(deb "${package%%:*}" "${package#*:}"))"
done
[ "$status" -eq 0 ] || exit 1

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrine-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT
# has PACKAGE ARCH PATH...: the package holds each path.
has() {
  local file
  file=$(deb "$1" "$2")
  shift 2
  dpkg-deb --contents "$file" | awk '{ print $6 }' | sed 's|^\./|/|; s| ->.*||' >"$work/list"
  for path in "$@"; do
    grep -qx "$path" "$work/list" || fail "$(basename "$file") lacks $path"
  done
}
# control PACKAGE ARCH FILE: the package's control file FILE on stdout.
control() {
  dpkg-deb --ctrl-tarfile "$(deb "$1" "$2")" | tar -xOf - "./$3" 2>/dev/null
}

# kestrine: the command, its data, a compressed manual page, the bus
# service file that starts it, completions, documents; its binary stripped.
has kestrine "$arch" /usr/bin/kestrine /usr/share/kestrine/Bin/ENU70000.DLL /usr/share/man/man1/kestrine.1.gz \
  /usr/share/dbus-1/services/org.kestrine.Kestrine1.service /usr/lib/systemd/user/kestrine.service \
  /usr/share/bash-completion/completions/kestrine /usr/share/zsh/vendor-completions/_kestrine \
  /usr/share/doc/kestrine/copyright /usr/share/doc/kestrine/changelog.gz
depends=$(dpkg-deb --field "$(deb kestrine "$arch")" Depends)
for needed in dbus libqt6core6 libsystemd0 libsqlite3; do
  grep -q "$needed" <<<"$depends" || fail "kestrine's Depends lacks $needed: $depends"
done

# libkestrine-client0: the library in the multiarch folder, its symbols
# file, shlibs and the ldconfig trigger.
lib=/usr/lib/$multiarch
has libkestrine-client0 "$arch" "$lib/libkestrine-client.so.0"
control libkestrine-client0 "$arch" triggers | grep -x 'activate-noawait ldconfig' >/dev/null \
  || fail "libkestrine-client0 has no ldconfig trigger"
control libkestrine-client0 "$arch" shlibs | grep '^libkestrine-client 0 libkestrine-client0' >/dev/null \
  || fail "libkestrine-client0 has no shlibs entry"
control libkestrine-client0 "$arch" symbols | grep '^libkestrine-client.so.0 libkestrine-client0' >/dev/null \
  || fail "libkestrine-client0 has no symbols file"

# libkestrine-client-dev: headers below include/kestrine, the link, the
# pkg-config and CMake files, all in the multiarch folder.
has libkestrine-client-dev "$arch" /usr/include/kestrine/client/Session.h /usr/include/kestrine/automation/Variant.h \
  "$lib/libkestrine-client.so" "$lib/pkgconfig/kestrine-client.pc" "$lib/cmake/Kestrine/KestrineConfig.cmake"
if grep '^/usr/lib/.' "$work/list" | grep -v "^$lib/" | grep -vx "$lib/\?" >/dev/null; then
  fail "libkestrine-client-dev has files in /usr/lib outside the multiarch folder $lib"
fi

# python3-kestrine: the module, the bus binding it talks through and the
# GLib main loop it waits in.
has python3-kestrine all /usr/lib/python3/dist-packages/kestrine/__init__.py
for needed in python3-dbus python3-gi; do
  dpkg-deb --field "$(deb python3-kestrine all)" Depends | grep "$needed" >/dev/null \
    || fail "python3-kestrine does not depend on $needed"
done
[ "$status" -eq 0 ] || exit 1

root=$work/root
for package in kestrine libkestrine-client0 libkestrine-client-dev; do
  dpkg-deb -x "$(deb "$package" "$arch")" "$root"
done
# Stripped: no debug sections left in the shipped binaries (they went to
# the -dbgsym packages).
for binary in "$root/usr/bin/kestrine" "$root$lib"/libkestrine-client.so.0.*; do
  if readelf -S "$binary" | grep '\.debug_info' >/dev/null; then
    fail "$binary is not stripped"
  fi
done
soname=$(readelf -d "$root$lib/libkestrine-client.so.0" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libkestrine-client.so.0 ] || fail "the library's SONAME is '$soname'"
[ "$status" -eq 0 ] || exit 1

bash "$here/installed_demo.sh" "$root" || exit 1
bash "$here/link_host.sh" --cmake "$root" || exit 1
for package in "$output"/*.deb; do
  say "$(basename "$package"): $(( ($(stat -c %s "$package") + 1023) / 1024 )) KiB, installed $(dpkg-deb --field "$package" Installed-Size) KiB"
done
say "ok"
exit 0
