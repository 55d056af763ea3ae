#!/bin/sh
# Runs a Windows program under Wine as this same process, so that whoever started it can end it
# by its pid. The prefix is the project's own unless WINEPREFIX names another.
: "${WINEPREFIX:=${XDG_CACHE_HOME:-$HOME/.cache}/plorin/wine}"
export WINEPREFIX
export WINEDEBUG="${WINEDEBUG:--all}"
exec wine "$@"
