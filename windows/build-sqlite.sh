#!/usr/bin/env bash
# Makes SQLite's amalgamation (sqlite3.c and sqlite3.h) from Debian bookworm's own sqlite3 SOURCE
# package, for the Windows build to compile in statically with MinGW-w64, as the SDK's other
# libraries come from Debian's sources. Needs root (apt) and tclsh; about a minute.
#   build-sqlite.sh OUT
set -euo pipefail
out=${1:?usage: build-sqlite.sh OUT}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export DEBIAN_FRONTEND=noninteractive

# deb-src entries for the same archive the machine already uses (read from its deb822 source file).
if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/; then
  sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources > /etc/apt/sources.list.d/plorin-src.sources
  apt-get update -qq
fi
cd "$work"
apt-get source -qq --download-only sqlite3 >/dev/null 2>&1 || { apt-get update -qq; apt-get source -qq --download-only sqlite3 >/dev/null 2>&1; }
tar xJf sqlite3_*.orig.tar.xz
cd sqlite3-*/
# Debian's patches, as its own packages are built.
if [ -d ../debian ] || tar xJf ../sqlite3_*.debian.tar.xz -C .. 2>/dev/null; then
  for patch in $(grep -v '^#' ../debian/patches/series 2>/dev/null); do
    patch -p1 -s < "../debian/patches/$patch" || true
  done
fi
mkdir build && cd build
# The amalgamation is made by the host's tools; the MinGW compiler only ever sees its one file.
../configure --disable-tcl >/dev/null
make sqlite3.c >/dev/null
mkdir -p "$out"
cp sqlite3.c sqlite3.h "$out/"
echo "SQLite $(sed -n 's/^#define SQLITE_VERSION *"\(.*\)"/\1/p' sqlite3.h) amalgamation in $out"
