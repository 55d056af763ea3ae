#!/usr/bin/env bash
# Pins across real re-exports, end to end in headless Chromium (tests/chromium_reexport.py), in a
# network namespace with only loopback; its browsers and worker go at the end whatever happens.
#   chromium-reexport.sh PROGRAM
set -uo pipefail
program=$1
. "$(dirname "$0")/chromium-support.sh" "$0" "$@"
setsid python3 "$(dirname "$0")/chromium_reexport.py" "$program" "$work" &
browser_groups+=($!)
wait $!
