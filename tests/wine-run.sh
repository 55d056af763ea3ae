#!/bin/sh
# Runs a Windows program under Wine as this same process, so that whoever started it can end it
# by its pid, with the code page of Chinese Windows. The prefix is the project's own unless
# WINEPREFIX names another.
: "${WINEPREFIX:=${XDG_CACHE_HOME:-$HOME/.cache}/plorin/wine}"
export WINEPREFIX
export WINEDEBUG="${WINEDEBUG:--all}"
# Wine takes the Windows code page from the locale: the Chinese one (936) that most users have.
export LANG="${PLORIN_WINE_LANG:-zh_CN.UTF-8}"
unset LC_ALL LC_CTYPE
exec wine "$@"
