#!/usr/bin/env bash
# Runs a Windows program under Wine, without a display, in the Wine prefix
# PREFIX (made on first use). The Windows build's test launcher.
#
#   run.sh PREFIX PROGRAM [ARG...]   the program's exit status; 124 on time-out
#   run.sh --stop PREFIX             ends the prefix's Wine server
#
# Every Wine call is limited to K716_WINE_TIMEOUT seconds (default 300).
set -u

if [ $# -lt 2 ]; then
  echo "usage: $0 PREFIX PROGRAM [ARG...] | $0 --stop PREFIX" >&2
  exit 2
fi

limit=${K716_WINE_TIMEOUT:-300}
export WINEDEBUG=-all
# No Mono or Gecko: nothing asks to download them.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

# Wine wants an absolute prefix.
absolute() {
  case $1 in
    /*) printf '%s\n' "$1" ;;
    *) printf '%s\n' "$PWD/$1" ;;
  esac
}

if [ "$1" = --stop ]; then
  WINEPREFIX=$(absolute "$2")
  export WINEPREFIX
  [ -d "$WINEPREFIX" ] && timeout -k 5 30 wineserver -k 2>/dev/null
  exit 0
fi

WINEPREFIX=$(absolute "$1")
export WINEPREFIX
shift

if command -v wine64 >/dev/null 2>&1; then
  wine=wine64
elif command -v wine >/dev/null 2>&1; then
  wine=wine
else
  echo "run.sh: Wine is not installed" >&2
  exit 127
fi

# Make the prefix once, whoever comes first; others wait for it.
mkdir -p "$(dirname "$WINEPREFIX")"
(
  flock 9
  if [ ! -f "$WINEPREFIX/.ready" ]; then
    timeout -k 10 "$limit" wineboot --init </dev/null >/dev/null 2>&1
    rc=$?
    if [ $rc -ne 0 ]; then
      echo "run.sh: wineboot failed (status $rc)" >&2
      exit 1
    fi
    touch "$WINEPREFIX/.ready"
  fi
) 9>"$WINEPREFIX.lock" || exit 1

# Wine's console wants a standard input; give it an empty one when there is none.
[ -e /dev/fd/0 ] || exec </dev/null
exec timeout -k 10 "$limit" "$wine" "$@"
