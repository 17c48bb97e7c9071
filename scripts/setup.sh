#!/usr/bin/env bash
# One-time (and repeatable) set-up of a Debian 12 machine for building, running and
# testing Tessmerel Desktop. Safe to run again: apt and npm skip what is already there.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"

packages=(
  build-essential cmake ninja-build pkg-config git
  libboost1.81-all-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  nlohmann-json3-dev libspdlog-dev libfmt-dev
  libcurl4-openssl-dev libsodium-dev libbrotli-dev brotli
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth webkit2gtk-driver xdotool imagemagick dbus dbus-x11
  openbox dunst x11-utils xclip
  openssh-server openssh-client minisign openssl curl
  python3 nodejs procps psmisc
  desktop-file-utils
  dpkg-dev file   # the .deb: CPack finds the program's libraries with dpkg-shlibdeps, its ELF files with file
)

# The fuzz targets (fuzz/README.md) need clang with libFuzzer; only on request.
if [ "${TESSMEREL_SETUP_FUZZ:-0}" = 1 ]; then
  packages+=(clang-14 libclang-rt-14-dev)
fi

# One question to dpkg for them all (it names each installed one; one it does not know is missing).
installed=" $({ dpkg-query -W -f='${Package}:${Status}\n' "${packages[@]}" 2>/dev/null || true; } \
  | sed -n 's/:install ok installed$//p' | tr '\n' ' ')"
missing=()
for p in "${packages[@]}"; do
  [[ "$installed" == *" $p "* ]] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# Page toolchain (Vite, TypeScript, Vitest) from the npm registry, pinned by the lock file; npm ci
# only when the lock file or the installed packages changed.
"$here/scripts/pages-toolchain.sh"
