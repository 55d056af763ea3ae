#!/usr/bin/env bash
# Review remarks end to end in headless Chromium (tests/chromium_review.py), in a network
# namespace with only loopback.
#   chromium-review.sh PROGRAM
set -uo pipefail
program=$1
. "$(dirname "$0")/chromium-support.sh" "$0" "$@"
python3 "$(dirname "$0")/chromium_review.py" "$program" "$work"
