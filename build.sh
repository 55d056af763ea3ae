#!/usr/bin/env bash
# Builds Plorin Server, installing what is missing on Debian.
#   ./build.sh run      build and open the window
#   ./build.sh test     build and run every test (the Windows build under Wine too, where its SDK can be had)
#   ./build.sh windows  cross-build the Windows program into dist/Plorin_Server-windows-x64.zip
set -euo pipefail
cd "$(dirname "$0")"

# qt6-translations-l10n: Qt's own texts in Chinese, built into the program.
# libcurl: the group chats' robots (and other servers) over HTTPS.
BUILD_PACKAGES=(cmake g++ make pkgconf qt6-base-dev libgl-dev libboost-dev libqrencode-dev zlib1g-dev qt6-translations-l10n
  libsqlite3-dev nlohmann-json3-dev libcurl4-openssl-dev)
# iproute2: network namespaces for the address tests; zbar-tools: an independent QR decoder;
# locales: localedef, for a server-list file under a GBK locale; desktop-file-utils: the desktop
# entry's validator; chromium and python3: a real browser for live reload and review, end to end.
# xvfb, trayer: the tray on a real X server, with a tray host and without. Real servers for
# publishing: apache2 (mod_dav) and apache2-utils (htpasswd) for WebDAV; openssh-server for SFTP
# (openssh-client's ssh-keygen makes its keys, openssl the test user's password and a certificate
# that does not verify); ceph-mon, ceph-osd and radosgw for S3, read back with curl.
TEST_PACKAGES=(libgtest-dev libgmock-dev iproute2 zbar-tools locales desktop-file-utils chromium python3 xvfb xauth trayer
  apache2 apache2-utils openssh-server openssh-client openssl curl ceph-mon ceph-osd radosgw)
# CJK and emoji fonts, so that the window's Chinese texts and emoji titles draw properly.
RUN_PACKAGES=(fonts-noto-cjk fonts-noto-color-emoji)
# MinGW-w64 with posix threads and its zlib, Qt's host tools of the same version (6.4.2) for the cross build
# (and qt6-base-dev, whose Qt6HostInfo package the cross build's Qt looks for on the host),
# Wine to run what it builds; Python's zipfile for the package, which marks the read-me's Chinese
# name as UTF-8 (Info-ZIP does not, and Windows would show it garbled).
# tcl, make, patch, gcc and libc6-dev: SQLite's amalgamation, made from Debian's sqlite3 source by the host's own
# tools (windows/build-sqlite.sh);
# libcurl, libssh2 and OpenSSL's libcrypto are built from Debian's sources too (windows/build-curl.sh; perl configures OpenSSL).
WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  mingw-w64-x86-64-dev libz-mingw-w64-dev cmake ninja-build pkgconf qt6-base-dev-tools qt6-base-dev qt6-translations-l10n libboost-dev xz-utils
  python3-minimal wine wine64 nlohmann-json3-dev tcl make patch gcc libc6-dev perl)
# The window under Wine on a virtual screen, with fonts for its Chinese texts.
WINDOWS_TEST_PACKAGES=(xvfb xauth x11-utils iproute2 fonts-noto-cjk)

CACHE="${XDG_CACHE_HOME:-$HOME/.cache}/plorin"
SHARED_SDK_DIR=../shared/toolchains/windows
export WINEPREFIX="${WINEPREFIX:-$CACHE/wine}" WINEDEBUG="${WINEDEBUG:--all}"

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
  # Servers the tests start themselves (Apache for publishing) are not started as services: the
  # installation is told that no service may start, then the rule goes.
  local no_services=/usr/sbin/policy-rc.d placed=""
  if [ ! -e "$no_services" ]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee "$no_services" >/dev/null && "${sudo[@]}" chmod +x "$no_services" && placed=1
  fi
  local installed=0
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null || installed=$?
  [ -n "$placed" ] && "${sudo[@]}" rm -f "$no_services"
  return $installed
}

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

build() {
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  cmake --build build -j"$(nproc)"
}

# Wine takes the Windows code page from the Unix locale: zh_CN.UTF-8 gives code page 936, as on
# Chinese Windows. Installing locales may upgrade libc, so this comes before any build.
chinese_locale() {
  install_missing locales
  if ! locale -a 2>/dev/null | grep -qi '^zh_CN\.utf-\?8$'; then
    as_root sed -i 's/^# *\(zh_CN\.UTF-8 UTF-8\)/\1/' /etc/locale.gen
    grep -q '^zh_CN\.UTF-8 UTF-8' /etc/locale.gen || echo 'zh_CN.UTF-8 UTF-8' | as_root tee -a /etc/locale.gen >/dev/null
    as_root locale-gen >/dev/null
  fi
}

# Where the Windows SDK (static Qt, libqrencode, GoogleTest for MinGW) comes from, the one place
# that looks: PLORIN_WINDOWS_SDK (a folder, or a prebuilt .tar.xz), else the prebuilt copy in
# shared/, else one built here earlier. Prints nothing when there is none.
windows_sdk_source() {
  if [ -n "${PLORIN_WINDOWS_SDK:-}" ]; then
    echo "$PLORIN_WINDOWS_SDK"
  elif ls "$SHARED_SDK_DIR"/sdk-*.tar.xz >/dev/null 2>&1; then
    ls "$SHARED_SDK_DIR"/sdk-*.tar.xz | head -n 1
  elif [ -f "$CACHE/sdk-built/.built" ]; then
    echo "$CACHE/sdk-built"
  fi
}

# Prints the folder of the SDK from $1: a folder as it is, an archive unpacked once into the cache.
windows_sdk_folder() {
  local source=$1
  if [ -d "$source" ]; then
    (cd "$source" && pwd)
    return 0
  fi
  local target
  target="$CACHE/sdk-$(sha256sum "$source" | cut -c1-16)"
  if [ ! -f "$target/.unpacked" ]; then
    rm -rf "$target" && mkdir -p "$target"
    tar -xJf "$source" -C "$target" >&2
    touch "$target/.unpacked"
  fi
  echo "$target/$(ls "$target" | head -n 1)"
}

# Builds the SDK once (about 40 minutes on two cores) when there is none to be had.
build_windows_sdk() {
  echo "No prebuilt Windows SDK: building it once into $CACHE/sdk-built (about 40 minutes)..." >&2
  as_root ./windows/build-sdk.sh "$CACHE/sdk-built" "$CACHE/sdk-work" >&2
  touch "$CACHE/sdk-built/.built"
}

# libcurl (Schannel, libssh2) for the Windows build, made once from Debian's curl and libssh2 sources.
windows_curl() {
  # (Called in $(…), where a failure does not end the script by itself.) Made again when the
  # script that makes it changed.
  local made_by
  made_by=$(sha256sum windows/build-curl.sh | cut -d' ' -f1)
  if [ ! -f "$CACHE/curl/lib/libcurl.a" ] || [ "$(cat "$CACHE/curl/made-by" 2>/dev/null)" != "$made_by" ]; then
    rm -rf "$CACHE/curl"
    as_root ./windows/build-curl.sh "$CACHE/curl" >&2 || return 1
    echo "$made_by" > "$CACHE/curl/made-by"
  fi
  echo "$CACHE/curl"
}

# SQLite's amalgamation for the Windows build, made once from Debian's sqlite3 source.
windows_sqlite() {
  if [ ! -f "$CACHE/sqlite/sqlite3.c" ]; then
    as_root ./windows/build-sqlite.sh "$CACHE/sqlite" >&2 || return 1
  fi
  echo "$CACHE/sqlite"
}

# Cross-builds into build-windows with the SDK in $1; $2 is ON to build the tests too.
build_windows() {
  local sdk=$1 sqlite curl
  sqlite=$(windows_sqlite)
  curl=$(windows_curl)
  # Only Boost's and nlohmann/json's headers, through a folder that holds nothing else:
  # /usr/include itself must never be on a MinGW include path.
  mkdir -p "$CACHE/boost-include"
  ln -sfn /usr/include/boost "$CACHE/boost-include/boost"
  ln -sfn /usr/include/nlohmann "$CACHE/boost-include/nlohmann"
  PKG_CONFIG_LIBDIR="$sdk/qrencode/lib/pkgconfig" PKG_CONFIG_PATH="" cmake -G Ninja -S . -B build-windows \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$PWD/windows/mingw-w64-x86_64.cmake" \
    -DPLORIN_WINDOWS_SDK="$sdk" -DCMAKE_PREFIX_PATH="$sdk/qt6;$sdk/gtest;$curl" -DPLORIN_CURL="$curl" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DBoost_NO_BOOST_CMAKE=ON -DBoost_INCLUDE_DIR="$CACHE/boost-include" -DPLORIN_HOST_HEADERS="$CACHE/boost-include" \
    -DPLORIN_SQLITE_SOURCE="$sqlite" \
    -DCMAKE_CROSSCOMPILING_EMULATOR="$PWD/tests/wine-run.sh" -DPLORIN_BUILD_TESTS="$2" >/dev/null
  cmake --build build-windows -j"$(nproc)"
}

# A Wine prefix of the project's own, made once, and a wineserver kept up while the tests run,
# with one virtual screen for all of them: Wine processes of one wineserver share one desktop,
# which lives on the X display that the first of them brought, so they must all bring the same.
wine_up() {
  wineserver -k 2>/dev/null || true
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "Making the Wine prefix $WINEPREFIX..."
    mkdir -p "$WINEPREFIX"
    wineboot -i >/dev/null 2>&1 || true
    wineserver -w
  fi
  local display_file
  display_file=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$display_file" >/dev/null 2>&1 &
  XVFB_PID=$!
  for _ in $(seq 1 100); do [ -s "$display_file" ] && break; sleep 0.1; done
  export DISPLAY=":$(cat "$display_file")"
  rm -f "$display_file"
  wineserver -p 2>/dev/null || true
  trap 'wineserver -k 2>/dev/null || true; kill "$XVFB_PID" 2>/dev/null || true' EXIT
  # The first Wine process starts the session's services and desktop, which live on and keep
  # whatever it was given as output open: that must not be a test's pipe, or its reader waits
  # for them. A worker that cannot start is the quickest first process.
  ./tests/wine-run.sh build-windows/Plorin_Server.exe --serve "" -1 </dev/null >/dev/null 2>&1 || true
}

package_windows() {
  local stage=dist/stage
  rm -rf "$stage" && mkdir -p "$stage"
  x86_64-w64-mingw32-strip -o "$stage/Plorin_Server.exe" build-windows/Plorin_Server.exe
  # Notepad on older Windows wants a byte-order mark and CR LF.
  { printf '\xef\xbb\xbf'; sed 's/$/\r/' windows/README-zh.txt; } > "$stage/使用说明.txt"
  rm -f dist/Plorin_Server-windows-x64.zip
  (cd "$stage" && python3 -c '
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED, compresslevel=9) as archive:
    for name in sys.argv[2:]:
        archive.write(name)
' ../Plorin_Server-windows-x64.zip Plorin_Server.exe 使用说明.txt)
  rm -rf "$stage"
  echo "Wrote dist/Plorin_Server-windows-x64.zip"
}

run_window() {
  install_missing "${BUILD_PACKAGES[@]}" "${RUN_PACKAGES[@]}"
  build -DPLORIN_BUILD_TESTS=OFF
  exec ./build/Plorin_Server
}

# The Windows build and its tests under Wine where an SDK can be had, then the Linux build and its
# tests (with the worker suites against the Windows worker too).
run_tests() {
  local source windows_args=(-UPLORIN_WINDOWS_EXE)
  source=$(windows_sdk_source)
  if [ -n "$source" ]; then
    chinese_locale
    install_missing "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${WINDOWS_PACKAGES[@]}" "${WINDOWS_TEST_PACKAGES[@]}"
    build_windows "$(windows_sdk_folder "$source")" ON
    windows_args=(-DPLORIN_WINDOWS_EXE="$PWD/build-windows/Plorin_Server.exe")
    wine_up
  else
    install_missing "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
    echo "NOT RUN: the Windows tests. No Windows SDK here: set PLORIN_WINDOWS_SDK, or run ./build.sh windows once to build one."
  fi
  build -DPLORIN_BUILD_TESTS=ON "${windows_args[@]}"
  # No test gets a second try: one that needs it has a fault to find.
  if [ -n "$source" ]; then
    echo "== Windows build, under Wine (code page 936) =="
    (cd build-windows && ctest --output-on-failure -j"$(nproc)")
    echo "== Linux build =="
  fi
  (cd build && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j"$(nproc)" -E '^wine-worker[.]')
  if [ -n "$source" ]; then
    echo "== The Linux build's worker suites against the Windows worker under Wine =="
    (cd build && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j"$(nproc)" -R '^wine-worker[.]')
  fi
}

build_windows_zip() {
  chinese_locale
  install_missing "${WINDOWS_PACKAGES[@]}"
  local source
  source=$(windows_sdk_source)
  if [ -z "$source" ]; then
    build_windows_sdk
    source=$(windows_sdk_source)
  fi
  build_windows "$(windows_sdk_folder "$source")" OFF
  package_windows
}

case "${1:-}" in
  run) run_window ;;
  test) run_tests ;;
  windows) build_windows_zip ;;
  *)
    echo "usage: $0 run|test|windows" >&2
    exit 2
    ;;
esac
