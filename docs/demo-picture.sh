#!/usr/bin/env bash
# Draws the README's picture of the demo call from a real run: plays the demo
# (./demo.sh), then renders the SVG the emulator drew to docs/demo-call.png
# with rsvg-convert (Debian: librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v rsvg-convert >/dev/null; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -q && $sudo apt-get install -y -q --no-install-recommends librsvg2-bin
fi

DEMO_OUT="$PWD/build/demo" ./demo.sh
rsvg-convert --background-color=white -o docs/demo-call.png build/demo/call.svg
echo "docs/demo-call.png drawn from build/demo/call.svg"
