#!/usr/bin/env bash
# Builds the switch and the card emulator, then plays one internal call on the
# emulated card: the emulator's timeline is shown as [card], the switch's own
# console as [k716]. The demo presses 's' during the call and 'q' at the end.
# The emulator records what every port hears and says (eight WAV files) and
# draws the call (an SVG picture) in build/demo/, or in $DEMO_OUT.
#
# ./demo.sh --panel: the card's front panel instead of the scripted call. The
# emulator serves the card and its panel (on 127.0.0.1; port $DEMO_PANEL_PORT,
# any free one by default) and prints the URL to open, secret token included;
# k716 runs beside it, its console shown here and on the page, its keys typed
# here ('s' state, 'q' quits and ends the demo; Ctrl-C ends it too).
set -euo pipefail
cd "$(dirname "$0")"

panel=0
case "${1:-}" in
  --panel) panel=1 ;;
  "") ;;
  *) echo "usage: $0 [--panel]" >&2; exit 2 ;;
esac

# What a fresh Debian machine lacks for the build: the tools, GoogleTest (the
# default preset builds the tests), the emulator's audio libraries and its
# panel's (Boost.Beast, nlohmann-json).
if command -v dpkg >/dev/null; then
  need=()
  for p in cmake ninja-build g++ libgtest-dev libgmock-dev libspandsp-dev libsndfile1-dev \
    libboost-dev nlohmann-json3-dev; do
    dpkg -s "$p" >/dev/null 2>&1 || need+=("$p")
  done
  if [ ${#need[@]} -gt 0 ]; then
    echo "demo: installing ${need[*]}"
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update -q && $sudo apt-get install -y -q --no-install-recommends "${need[@]}"
  fi
fi

out=${DEMO_OUT:-$PWD/build/demo}
# dravix-sim records only into a directory nobody else may write: made 0700
# (whatever the umask), as dravix-sim itself makes one.
mkdir -p -m 0700 "$out"
rm -f "$out"/IF?-hears.wav "$out"/IF?-says.wav "$out"/call.svg

cmake --preset default >/dev/null
cmake --build --preset default --target k716 dravix-sim

dir=$(mktemp -d)
keys="$dir/keys"
mkfifo "$keys"
cleanup() {
  exec 3>&- 2>/dev/null || true
  kill "${sim_pid:-}" "${k716_pid:-}" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
export DRAVIX_DEVICE_DIR="$dir/devices"

if [ -t 1 ]; then card_tag=$'\e[36m[card]\e[0m'; k716_tag=$'\e[33m[k716]\e[0m'; else card_tag='[card]'; k716_tag='[k716]'; fi

wait_for_devices() {
  for _ in $(seq 100); do [ -S "$DRAVIX_DEVICE_DIR/DRAVIX1_IF3" ] && return 0; sleep 0.1; done
  echo "demo: the emulator's devices did not appear" >&2
  return 1
}

if [ "$panel" = 1 ]; then
  # The emulator with its panel (its own log on the page, its timeline
  # here); the switch's console reaches the page through a FIFO only this
  # user may write.
  console="$dir/console"
  mkfifo -m 600 "$console"
  build/default/sim/dravix-sim --quiet --panel "127.0.0.1:${DEMO_PANEL_PORT:-0}" \
    --panel-console "$console" --record "$out" > >(
      while IFS= read -r line; do
        printf '%s %s\n' "$card_tag" "$line"
        case "$line" in
          *"panel at http"*)
            printf '\n  Open the card'"'"'s front panel in a browser on this machine:\n  %s\n' \
              "${line##*panel at }"
            printf '  Lift IF0, dial 3, lift IF1 and talk (Talk: the microphone; Listen: the\n'
            printf '  loudspeaker). Keys for k716 here: s (state), q (quit the demo).\n\n' ;;
        esac
      done
    ) 2>&1 &
  sim_pid=$!
  wait_for_devices
  exec 3>"$console"  # the page's copy of the console
  # k716 in the foreground, its keys from this terminal.
  build/default/k716 | while IFS= read -r line; do
    printf '%s %s\n' "$k716_tag" "$line"
    printf '%s\n' "$line" >&3 2>/dev/null || true
  done
  kill "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
  echo
  echo "What every port heard and said: $out/IF0-hears.wav .. $out/IF3-says.wav (8 kHz mono)"
  exit 0
fi

# The emulator serves the card and plays the call; its "say" lines tell the
# demo when to press the switch's keys.
build/default/sim/dravix-sim --quiet --record "$out" --plot "$out/call.svg" \
  --script examples/demo_call.dvs 2>&1 |
  while IFS= read -r line; do
    printf '%s %s\n' "$card_tag" "$line"
    case "$line" in
      *"show state"*) printf 's' >"$keys" ;;
      *"call over"*) printf 'q' >"$keys" ;;
    esac
  done &
sim_pid=$!

# Wait for the card's devices, then start the switch with its keys on the fifo.
wait_for_devices || true
build/default/k716 <"$keys" | while IFS= read -r line; do printf '%s %s\n' "$k716_tag" "$line"; done &
k716_pid=$!
exec 3>"$keys"  # keeps the fifo open between key presses
wait "$k716_pid"
status=0
wait "$sim_pid" || status=$?
echo
echo "What every port heard and said: $out/IF0-hears.wav .. $out/IF3-says.wav (8 kHz mono)"
echo "The call as a picture:          $out/call.svg"
exit $status
