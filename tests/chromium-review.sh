#!/usr/bin/env bash
# Review remarks end to end in headless Chromium (tests/chromium_review.py), in a network
# namespace with only loopback. The test, its browsers and its worker are one process group,
# which goes at the end whatever happens.
#   chromium-review.sh PROGRAM
set -uo pipefail
program=$1
. "$(dirname "$0")/chromium-support.sh" "$0" "$@"
setsid python3 "$(dirname "$0")/chromium_review.py" "$program" "$work" &
browser_groups+=($!)
wait $!
