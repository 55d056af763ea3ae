#!/usr/bin/env bash
# `cmake --install` puts the program, its desktop entry and its icons where a Linux desktop finds
# them, and the entry passes desktop-file-validate.
#   install-check.sh BUILD_DIR
set -euo pipefail
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$1" --prefix "$prefix" >/dev/null
for file in bin/Plorin_Server share/applications/plorin-server.desktop \
            share/icons/hicolor/48x48/apps/plorin-server.png share/icons/hicolor/256x256/apps/plorin-server.png \
            share/icons/hicolor/scalable/apps/plorin-server.svg; do
  [ -e "$prefix/$file" ] || { echo "FAILED: not installed: $file"; exit 1; }
done
desktop-file-validate "$prefix/share/applications/plorin-server.desktop" || { echo "FAILED: desktop-file-validate"; exit 1; }
grep -q '^Exec=Plorin_Server$' "$prefix/share/applications/plorin-server.desktop"
echo "PASSED: installed, and the desktop entry is valid"
