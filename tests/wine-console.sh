#!/usr/bin/env bash
# The Windows program is a GUI program (a double click opens no console beside its window), and
# its console lines still arrive where its output is redirected: a file, a pipe, standard error.
#   wine-console.sh PLORIN_SERVER_EXE
set -euo pipefail
exe=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
worker=""
cleanup() {
  [ -n "$worker" ] && { kill -9 "$worker" 2>/dev/null; wait "$worker" 2>/dev/null; } || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/site"

subsystem=$(x86_64-w64-mingw32-objdump -p "$exe" | grep -E '^Subsystem' || true)
echo "$subsystem"
if ! grep -q '(Windows GUI)' <<<"$subsystem"; then
  echo "FAILED: not a Windows GUI program"; exit 1
fi

# A worker's address lines, into a file and through a pipe: it serves on loopback until killed.
serve_into() {
  local name=$1
  : >"$work/$name"
  if [ "$name" = pipe.txt ]; then
    "$here/wine-run.sh" "$exe" --serve "$work/site" 0 </dev/null 2>/dev/null > >(cat >"$work/$name") &
  else
    "$here/wine-run.sh" "$exe" --serve "$work/site" 0 </dev/null >"$work/$name" 2>/dev/null &
  fi
  worker=$!
  for _ in $(seq 1 300); do grep -q 'serving at: ' "$work/$name" && break; sleep 0.1; done
  kill -9 "$worker" 2>/dev/null || true
  wait "$worker" 2>/dev/null || true
  worker=""
  if ! grep -q 'serving at: ' "$work/$name"; then
    echo "FAILED: no address line in the $name"; cat "$work/$name"; exit 1
  fi
  echo "$name: $(grep 'serving at: ' "$work/$name" | head -n 1)"
}
serve_into file.txt
serve_into pipe.txt

# Standard error on its own: a worker that cannot start says why there.
status=0
"$here/wine-run.sh" "$exe" --serve "$work/site" not-a-port </dev/null >"$work/out.txt" 2>"$work/err.txt" || status=$?
if [ "$status" -eq 0 ] || ! grep -q 'cannot open port not-a-port: not a port number' "$work/err.txt"; then
  echo "FAILED: exit $status, standard error:"; cat "$work/err.txt"; exit 1
fi
echo "stderr: $(cat "$work/err.txt")"
# The role the window starts elevated to let colleagues in: it changes firewall rules only, and
# ends by itself. Wine's firewall keeps no rules, so there it can only fail, and it says so.
mkdir "$work/alone" && cp "$exe" "$work/alone/Plorin_Server.exe"
status=0
timeout 60 "$here/wine-run.sh" "$work/alone/Plorin_Server.exe" --allow-colleagues </dev/null >/dev/null 2>&1 || status=$?
if [ "$status" -ne 1 ] || [ -e "$work/alone/prototypes" ]; then
  echo "FAILED: --allow-colleagues ended with $status, beside it: $(ls "$work/alone")"; exit 1
fi
echo "--allow-colleagues: ended by itself with 1, nothing made beside it"
echo "PASSED: a GUI program whose console lines arrive where they are redirected"
