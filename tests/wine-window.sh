#!/usr/bin/env bash
# The Windows program started as a user starts it, under Wine with the Chinese code page on a
# virtual screen (Xvfb): its window comes up with its title, and it makes "prototypes" beside
# itself, wherever it was unpacked. PLORIN_SCREENSHOT=FILE also saves a picture of the window
# (ImageMagick's import).
#   wine-window.sh PLORIN_SERVER_EXE
set -euo pipefail
exe=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
xvfb="" app=""
cleanup() {
  [ -n "$app" ] && { kill -9 "$app" 2>/dev/null; wait "$app" 2>/dev/null; } || true
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir "$work/已解压"
cp "$exe" "$work/已解压/Plorin_Server.exe"
# The display that the test run gives every Wine process (one wineserver, one desktop), or a
# virtual screen of its own when run alone.
if [ -z "${DISPLAY:-}" ]; then
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
  xvfb=$!
  for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  export DISPLAY=":$(cat "$work/display")"
fi

"$here/wine-run.sh" "$work/已解压/Plorin_Server.exe" >"$work/out.txt" 2>&1 &
app=$!
title=""
# A new Wine prefix, or new fonts, cost a minute or more the first time.
for _ in $(seq 1 360); do
  title=$(xwininfo -root -tree 2>/dev/null | grep -o '"产品原型服务器"' || true)
  [ -n "$title" ] && break
  kill -0 "$app" 2>/dev/null || break
  sleep 0.5
done
if [ -z "$title" ]; then
  echo "FAILED: no window titled 产品原型服务器 within 180 s"; cat "$work/out.txt"; exit 1
fi
geometry=$(xwininfo -name "产品原型服务器" | grep -E 'Width|Height' | tr -s ' ' | tr '\n' ' ')
echo "window: $title,$geometry"
if [ ! -d "$work/已解压/prototypes" ]; then
  echo "FAILED: no prototypes folder beside the program"; ls -la "$work/已解压"; exit 1
fi
if [ -n "${PLORIN_SCREENSHOT:-}" ]; then
  sleep 2 # let it finish drawing
  import -window "$(xwininfo -name "产品原型服务器" | sed -n 's/.*Window id: \(0x[0-9a-f]*\).*/\1/p')" "$PLORIN_SCREENSHOT"
  echo "screenshot: $PLORIN_SCREENSHOT"
fi
echo "PASSED: the window came up and made its prototypes folder"
