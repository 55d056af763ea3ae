#!/usr/bin/env bash
# Review inside a player export, end to end in headless Chromium (tests/chromium_player.py), in a
# network namespace with only loopback; its browsers and worker go at the end whatever happens.
#   chromium-player.sh PROGRAM
set -uo pipefail
program=$1
. "$(dirname "$0")/chromium-support.sh" "$0" "$@"
setsid python3 "$(dirname "$0")/chromium_player.py" "$program" "$work" &
browser_groups+=($!)
wait $!
