#!/usr/bin/env bash
# Runs a Windows program (K716.EXE, k716-diag.exe) under Wine with the test
# driver (k716test.sys) carrying its devices to dravix-sim over loopback TCP.
#
#   run_with_driver.sh PROGRAM.EXE [ARG...]
#
# Environment:
#   K716_SIM_TCP_PORT   the emulator's TCP port (dravix-sim --tcp); required
#   K716_SIM_BASE       the devices' base name (default DRAVIX1): any bytes, carried
#                       into the registry escaped (the driver serves printable
#                       ASCII names without a backslash, of up to 99 bytes)
#   K716_WINE_DRIVER    the driver (default: k716test.sys beside PROGRAM.EXE)
#   K716_WINE_DIR       where the Wine prefixes live (default: wine-driver
#                       beside PROGRAM.EXE)
#   K716_WINE_TIMEOUT   limit of every Wine call in seconds (default 300)
#
# Standard input and output are the program's; its exit status is this
# script's (124 when it timed out). A template prefix with the driver's service
# registered is made once (whoever comes first, the others wait); every run
# gets a prefix of its own cloned from it (the DLLs hard-linked), so that runs
# can go in parallel, and removed afterwards.
set -u

if [ $# -lt 1 ]; then
  echo "usage: $0 PROGRAM.EXE [ARG...]" >&2
  exit 2
fi
exe=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
shift
port=${K716_SIM_TCP_PORT:-}
base=${K716_SIM_BASE:-DRAVIX1}
driver=${K716_WINE_DRIVER:-$(dirname "$exe")/k716test.sys}
dir=${K716_WINE_DIR:-$(dirname "$exe")/wine-driver}
limit=${K716_WINE_TIMEOUT:-300}
service=k716test

case $port in
  '' | *[!0-9]*)
    echo "run_with_driver: K716_SIM_TCP_PORT must be the emulator's TCP port" >&2
    exit 2
    ;;
esac
if [ -z "$base" ]; then
  echo "run_with_driver: K716_SIM_BASE is empty" >&2
  exit 2
fi
for f in "$exe" "$driver"; do
  if [ ! -f "$f" ]; then
    echo "run_with_driver: no such file: $f" >&2
    exit 2
  fi
done
if ! command -v wine >/dev/null 2>&1; then
  echo "run_with_driver: Wine is not installed" >&2
  exit 127
fi

export WINEDEBUG=-all
# No Mono or Gecko: nothing asks to download them.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$dir"
template=$dir/template

# The template: a fresh prefix with the driver's service registered
# (demand start, kernel driver). services.exe reads its list when it starts,
# and each run starts a fresh one.
(
  flock 9
  if [ ! -f "$template/.ready" ]; then
    rm -rf "$template"
    export WINEPREFIX=$template
    key="HKLM\\System\\CurrentControlSet\\Services\\$service"
    timeout -k 10 "$limit" wineboot --init </dev/null >/dev/null 2>&1 &&
      timeout -k 10 "$limit" wine reg add "$key" /v Type /t REG_DWORD /d 1 /f </dev/null >/dev/null 2>&1 &&
      timeout -k 10 "$limit" wine reg add "$key" /v Start /t REG_DWORD /d 3 /f </dev/null >/dev/null 2>&1 &&
      timeout -k 10 "$limit" wine reg add "$key" /v ErrorControl /t REG_DWORD /d 1 /f </dev/null >/dev/null 2>&1 &&
      timeout -k 10 "$limit" wine reg add "$key" /v ImagePath /t REG_EXPAND_SZ \
        /d "C:\\windows\\system32\\drivers\\$service.sys" /f </dev/null >/dev/null 2>&1
    rc=$?
    timeout -k 5 30 wineserver -k >/dev/null 2>&1
    timeout -k 5 30 wineserver -w >/dev/null 2>&1
    if [ $rc -ne 0 ] || ! grep -q "Services\\\\\\\\$service\\]" "$template/system.reg"; then
      echo "run_with_driver: cannot make the template prefix (status $rc)" >&2
      exit 1
    fi
    touch "$template/.ready"
  fi
) 9>"$dir/template.lock" || exit 1

# This run's prefix: the system DLLs hard-linked (Wine only reads them),
# everything else copied.
prefix=$(mktemp -d "$dir/run.XXXXXX") || exit 1
export WINEPREFIX=$prefix
cleanup() {
  timeout -k 5 30 wineserver -k >/dev/null 2>&1
  timeout -k 5 30 wineserver -w >/dev/null 2>&1
  rm -rf "$prefix"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
# Killed outright (SIGKILL: a test that timed out), this script cannot clean
# up; a watcher does it once this script is gone, or the driver's service
# process would keep the Wine server, and the prefix, forever.
runner=$$
(
  while kill -0 "$runner" 2>/dev/null; do
    sleep 1
  done
  [ -d "$prefix" ] && cleanup
) </dev/null >/dev/null 2>&1 &
sys32=drive_c/windows/system32
tar -C "$template" --exclude="./$sys32" -cf - . | tar -C "$prefix" -xf - || exit 1
cp -al "$template/$sys32" "$prefix/$sys32" || exit 1
cp --remove-destination "$driver" "$prefix/$sys32/drivers/$service.sys" || exit 1
# The driver's own values, read when it starts: written into the registry
# file before the Wine server loads it. The base name goes in as a string of
# the registry file's own syntax, every byte but letters, digits and _ as a
# \xHHHH escape (the Wine server reads up to four hex digits after \x), so
# that no name can end the string or the line or be read as anything else.
reg_string() {
  local LC_ALL=C
  local s=$1 out='' c i
  for ((i = 0; i < ${#s}; i++)); do
    c=${s:i:1}
    case $c in
      [A-Za-z0-9_]) out+=$c ;;
      *)
        printf -v c '\\x%04x' "'$c"
        out+=$c
        ;;
    esac
  done
  printf '%s' "$out"
}
K716_REG_KEY="[System\\\\CurrentControlSet\\\\Services\\\\$service]" \
  K716_REG_VALUES="\"Port\"=dword:$(printf '%08x' "$port")
\"Base\"=\"$(reg_string "$base")\"" \
  awk '{ print } index($0, ENVIRON["K716_REG_KEY"]) == 1 { print ENVIRON["K716_REG_VALUES"] }' \
  "$prefix/system.reg" >"$prefix/system.reg.new" &&
  mv "$prefix/system.reg.new" "$prefix/system.reg" || exit 1

# The Wine server stays up between the calls below: the driver lives in a
# service process, which ends with it.
wineserver -p 5 || exit 1
if ! timeout -k 10 "$limit" wine net start "$service" </dev/null >/dev/null 2>"$prefix/net.err"; then
  echo "run_with_driver: the driver did not start:" >&2
  cat "$prefix/net.err" >&2
  exit 1
fi
[ -e /dev/fd/0 ] || exec </dev/null
timeout -k 10 "$limit" wine "$exe" "$@"
