#!/usr/bin/env bash
# Installs what the build and the tests need from Debian's packages. Idempotent: it says nothing
# and changes nothing when everything is already there.
set -euo pipefail

packages=(
  cmake ninja-build g++ g++-multilib
  libgtest-dev:i386 libgmock-dev:i386 libbenchmark-dev:i386 libyaml-cpp-dev:i386
  nlohmann-json3-dev
  binutils-mingw-w64-i686 gcc-mingw-w64-i686 mingw-w64-i686-dev
  pciutils graphviz
  valgrind libc6-dbg:i386
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
fi
echo "setup: installing ${missing[*]}" >&2
$sudo apt-get update -qq >/dev/null
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
