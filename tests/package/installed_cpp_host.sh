#!/usr/bin/env bash
# Installs Kestrine from a build folder into a scratch prefix, builds
# examples/cpp-host against that installation alone (find_package(Kestrine)),
# and runs it through its run script with the installed kestrine.
#
# usage: installed_cpp_host.sh BUILD_DIR SOURCE_DIR
# Exit status: 0 passed, 1 failed, 77 dbus-daemon missing (skipped).
set -uo pipefail

build=$1
source=$2
say() { echo "installed_cpp_host: $*" >&2; }

if ! command -v dbus-daemon >/dev/null 2>&1; then
  say "dbus-daemon is not installed; skipping"
  exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrine-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

if ! timeout 300 cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
  say "cmake --install failed:"
  cat "$work/install.log" >&2
  exit 1
fi
# The host must not see the source tree's headers: only the prefix.
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
if ! timeout 300 cmake -S "$source/examples/cpp-host" -B "$work/host" "${generator[@]}" \
     -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$work/configure.log" 2>&1; then
  say "configuring the example against $prefix failed:"
  cat "$work/configure.log" >&2
  exit 1
fi
if ! timeout 600 cmake --build "$work/host" >"$work/build.log" 2>&1; then
  say "building the example failed:"
  cat "$work/build.log" >&2
  exit 1
fi
if grep -q -- "$source/src" "$work/build.log" "$work/host/compile_commands.json" 2>/dev/null; then
  say "the example was compiled with the source tree's headers"
  exit 1
fi
HOST_TIMEOUT=${HOST_TIMEOUT:-60} bash "$source/examples/cpp-host/run" "$prefix/bin/kestrine" "$work/host/host"
