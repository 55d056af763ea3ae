#!/usr/bin/env bash
# The tray on a real X server (Xvfb), once with a tray host (trayer, as a panel offers one) and
# once without: TheTrayKeepsTheProgramAtHandWhereThereIsOne of test_window, on Qt's xcb platform.
#   tray.sh TEST_WINDOW
set -uo pipefail
test_window=$1
run() { # WITH_HOST
  local display_file pids=()
  display_file=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$display_file" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 1 100); do [ -s "$display_file" ] && break; sleep 0.1; done
  export DISPLAY=":$(cat "$display_file")"
  rm -f "$display_file"
  if [ "$1" = 1 ]; then
    trayer --edge top --align right --widthtype request >/dev/null 2>&1 &
    pids+=($!)
    sleep 1
  fi
  PLORIN_TRAY_HOST=$1 QT_QPA_PLATFORM=xcb "$test_window" --gtest_filter='Window.TheTrayKeepsTheProgramAtHandWhereThereIsOne'
  local status=$?
  kill "${pids[@]}" 2>/dev/null
  wait 2>/dev/null
  return $status
}
run 1 || { echo "FAILED: with a tray host"; exit 1; }
run 0 || { echo "FAILED: without a tray host"; exit 1; }
echo "PASSED: with a tray host and without one"
