#!/usr/bin/env bash
# Installs what the build and the tests need from Debian's packages. Idempotent: it says nothing
# and changes nothing when everything is already there. With --wine, installs instead what the
# Wine run of scripts/wine-service.sh needs: Debian's 32-bit Wine (about 1.7 GB).
set -euo pipefail

packages=(
  cmake ninja-build g++ g++-multilib
  libgtest-dev:i386 libgmock-dev:i386 libbenchmark-dev:i386 libyaml-cpp-dev:i386
  nlohmann-json3-dev
  binutils-mingw-w64-i686 gcc-mingw-w64-i686 g++-mingw-w64-i686-win32 mingw-w64-i686-dev
  pciutils graphviz
  valgrind libc6-dbg:i386
  clang-14 libclang-rt-14-dev
  chromium
)
if [ "${1:-}" = "--wine" ]; then
  packages=(wine wine32:i386 python3)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

# apt-get must not stop to ask; sudo would drop the setting from the environment, so it is
# given to sudo (or env) as an argument.
if [ "$(id -u)" -eq 0 ]; then
  as_root=(env DEBIAN_FRONTEND=noninteractive)
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo DEBIAN_FRONTEND=noninteractive)
else
  {
    echo "setup: these Debian packages are missing: ${missing[*]}"
    echo "setup: installing them needs root, and this user is not root and has no sudo. Either run"
    echo "setup:   su -c $0"
    echo "setup: or have an administrator run, as root:"
    echo "setup:   dpkg --add-architecture i386 && apt-get update && apt-get install --no-install-recommends ${missing[*]}"
  } >&2
  exit 1
fi

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${as_root[@]}" dpkg --add-architecture i386
fi
echo "setup: installing ${missing[*]}" >&2
"${as_root[@]}" apt-get update -qq >/dev/null
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
