#!/usr/bin/env bash
# Builds link-host/host.cpp against an installed client library (a DESTDIR
# staging folder or unpacked Debian packages, prefix /usr) with nothing but
# `pkg-config --cflags --libs kestrine-client`, and runs it with that
# library. The installed kestrine-client.pc must name the prefix /usr; the
# build reads a copy of it whose prefix is the staging root's /usr, so that
# it finds the staged headers and library rather than any installed ones.
# With --cmake, the host is also built with CMake's find_package(Kestrine)
# from the same root.
#
# usage: link_host.sh [--cmake] ROOT
# Exit status: 0 passed, 1 failed.
set -uo pipefail

cmake_too=0
if [ "${1:-}" = "--cmake" ]; then
  cmake_too=1
  shift
fi
root=$(cd "$1" && pwd)
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
say() { echo "link_host: $*" >&2; }

if ! command -v pkg-config >/dev/null 2>&1; then
  say "pkg-config is not installed"
  exit 1
fi
pc=$(find "$root/usr/lib" -path '*/pkgconfig/kestrine-client.pc' -print -quit)
if [ -z "$pc" ]; then
  say "no kestrine-client.pc below $root/usr/lib"
  exit 1
fi
if ! grep -qx 'prefix=/usr' "$pc"; then
  say "$pc does not name the prefix /usr:"
  cat "$pc" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrine-link.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/pc"
sed "s|^prefix=/usr\$|prefix=$root/usr|" "$pc" >"$work/pc/kestrine-client.pc"
export PKG_CONFIG_PATH=$work/pc
if ! flags=$(pkg-config --cflags --libs kestrine-client 2>"$work/pkg-config.err"); then
  say "pkg-config --cflags --libs kestrine-client failed:"
  cat "$work/pkg-config.err" >&2
  exit 1
fi
say "pkg-config: $flags"
libdir=$(pkg-config --variable=libdir kestrine-client)
# shellcheck disable=SC2086 # the flags are words
if ! timeout 300 c++ "$here/link-host/host.cpp" -o "$work/host" $flags >"$work/build.log" 2>&1; then
  say "building the host with those flags alone failed:"
  cat "$work/build.log" >&2
  exit 1
fi

run_host() {
  local exe=$1
  if ! LD_LIBRARY_PATH=$libdir QT_QPA_PLATFORM=offscreen timeout 60 "$exe" >"$work/run.txt" 2>&1; then
    say "$exe failed:"
    cat "$work/run.txt" >&2
    return 1
  fi
  # The library the host loaded is the staged one. (ldd's whole output
  # first: grep -q would stop reading early, and pipefail would count
  # ldd's broken pipe as a failure.)
  local libraries
  libraries=$(LD_LIBRARY_PATH=$libdir ldd "$exe")
  if ! grep -q "libkestrine-client.so.0 => $libdir/" <<<"$libraries"; then
    say "$exe does not load the library from $libdir:"
    echo "$libraries" >&2
    return 1
  fi
  say "$(cat "$work/run.txt")"
}
run_host "$work/host" || exit 1

if [ "$cmake_too" = 1 ]; then
  generator=()
  command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
  if ! timeout 300 cmake -S "$here/link-host" -B "$work/cmake" "${generator[@]}" \
       -DCMAKE_PREFIX_PATH="$root/usr" >"$work/configure.log" 2>&1 \
     || ! timeout 300 cmake --build "$work/cmake" >>"$work/configure.log" 2>&1; then
    say "building the host with find_package(Kestrine) failed:"
    cat "$work/configure.log" >&2
    exit 1
  fi
  run_host "$work/cmake/host" || exit 1
fi
say "ok"
exit 0
