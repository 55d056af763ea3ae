#!/usr/bin/env bash
# Builds Plorin Server, installing what is missing on Debian.
#   ./build.sh run    build and open the window
#   ./build.sh test   build and run every test
set -euo pipefail
cd "$(dirname "$0")"

BUILD_PACKAGES=(cmake g++ make pkgconf qt6-base-dev libgl-dev libboost-dev libqrencode-dev)
# iproute2: network namespaces for the address tests; zbar-tools: an independent QR decoder.
TEST_PACKAGES=(libgtest-dev libgmock-dev iproute2 zbar-tools)
# CJK and emoji fonts, so that the window's Chinese texts and emoji titles draw properly.
RUN_PACKAGES=(fonts-noto-cjk fonts-noto-color-emoji)

install_missing() {
  local missing=()
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "Installing: ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

build() {
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  cmake --build build -j"$(nproc)"
}

case "${1:-}" in
  run)
    install_missing "${BUILD_PACKAGES[@]}" "${RUN_PACKAGES[@]}"
    build -DPLORIN_BUILD_TESTS=OFF
    exec ./build/Plorin_Server
    ;;
  test)
    install_missing "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
    build -DPLORIN_BUILD_TESTS=ON
    cd build && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j"$(nproc)"
    ;;
  *)
    echo "usage: $0 run|test" >&2
    exit 2
    ;;
esac
