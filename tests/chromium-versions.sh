#!/usr/bin/env bash
# Every export kept, end to end in headless Chromium (tests/chromium_versions.py), in a network
# namespace with only loopback; its browsers and workers go at the end whatever happens.
#   chromium-versions.sh PROGRAM
set -uo pipefail
program=$1
. "$(dirname "$0")/chromium-support.sh" "$0" "$@"
setsid python3 "$(dirname "$0")/chromium_versions.py" "$program" "$work" &
browser_groups+=($!)
wait $!
