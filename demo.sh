#!/usr/bin/env bash
# Builds the switch and the card emulator, then plays one internal call on the
# emulated card: the emulator's timeline is shown as [card], the switch's own
# console as [k716]. The demo presses 's' during the call and 'q' at the end.
set -euo pipefail
cd "$(dirname "$0")"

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

# The emulator serves the card and plays the call; its "say" lines tell the
# demo when to press the switch's keys.
build/default/sim/dravix-sim --quiet --script examples/demo_call.dvs 2>&1 |
  while IFS= read -r line; do
    printf '%s %s\n' "$card_tag" "$line"
    case "$line" in
      *"show state"*) printf 's' >"$keys" ;;
      *"call over"*) printf 'q' >"$keys" ;;
    esac
  done &
sim_pid=$!

# Wait for the card's devices, then start the switch with its keys on the fifo.
for _ in $(seq 100); do [ -S "$DRAVIX_DEVICE_DIR/DRAVIX1_IF3" ] && break; sleep 0.1; done
build/default/k716 <"$keys" | while IFS= read -r line; do printf '%s %s\n' "$k716_tag" "$line"; done &
k716_pid=$!
exec 3>"$keys"  # keeps the fifo open between key presses
wait "$k716_pid"
wait "$sim_pid"
