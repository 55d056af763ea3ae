#!/usr/bin/env bash
# Makes SQLite's amalgamation (sqlite3.c and sqlite3.h) from Debian bookworm's own sqlite3 SOURCE
# package, for the Windows build to compile in statically with MinGW-w64, as the SDK's other
# libraries come from Debian's sources. Needs root (apt) and tclsh; about a minute.
#   build-sqlite.sh OUT
set -euo pipefail
out=${1:?usage: build-sqlite.sh OUT}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

here=$(cd "$(dirname "$0")" && pwd)
. "$here/debian-source.sh"
cd "$work"
unpack_debian_source sqlite3 sqlite3-source
cd sqlite3-source
mkdir build && cd build
# The amalgamation is made by the host's tools; the MinGW compiler only ever sees its one file.
../configure --disable-tcl >/dev/null
make sqlite3.c >/dev/null
mkdir -p "$out"
cp sqlite3.c sqlite3.h "$out/"
echo "SQLite $(sed -n 's/^#define SQLITE_VERSION *"\(.*\)"/\1/p' sqlite3.h) amalgamation in $out"
