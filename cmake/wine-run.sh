#!/usr/bin/env bash
# Runs a Windows program under Wine with a private prefix:
#     wine-run.sh PREFIX PROGRAM [ARGS...]
# The prefix is made on first use, under a lock, so that programs started in
# parallel never race to create it. No display is needed: without one, Wine's
# message boxes return at once.
set -euo pipefail
prefix=$1
shift

export WINEPREFIX=$prefix
export WINEDEBUG=-all
export WINEARCH=win32
# No Mono or Gecko installers, no menu entries; what Wine writes for the
# desktop stays inside the prefix.
export WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe=d"
export XDG_CONFIG_HOME=$prefix/xdg-config XDG_DATA_HOME=$prefix/xdg-data

# No post-mortem debugger: an unhandled exception ends the process with its
# code (an access violation shows as exit status 5), at once. With Wine's
# default debugger the status depends on whether the process ever had a
# second thread, and is 0 when it had.
ready=$prefix/.ready
init='[ -f "$WINEPREFIX/.ready" ] && exit 0
wineboot --init
wine reg add "HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug" /v Debugger /t REG_SZ /d "" /f
wineserver --wait
touch "$WINEPREFIX/.ready"'
if [ ! -f "$ready" ]; then
    mkdir -p "$(dirname "$prefix")"
    flock "$prefix.lock" bash -c "$init" >"$prefix.log" 2>&1 || { cat "$prefix.log" >&2; exit 1; }
fi
# The server outlives the program (until its last client has gone). Started
# here it holds none of the program's descriptors, so it does not keep the
# program's output open after the program has ended. (Wine's services and
# desktop, started by whichever program first needs them, still do.)
wineserver </dev/null >/dev/null 2>&1 || true
exec wine "$@"
