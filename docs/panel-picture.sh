#!/usr/bin/env bash
# Takes the panel document's picture of the card's front panel from a real run: the
# browser test (tests/panel/browser_test.py) drives Debian's Chromium,
# headless, through a call on the real k716 beside dravix-sim --panel, and
# saves the page during the call to docs/panel.png.
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
for p in chromium chromium-driver python3-selenium python3-numpy; do
  dpkg -s "$p" >/dev/null 2>&1 || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -q && $sudo apt-get install -y -q --no-install-recommends "${need[@]}"
fi

cmake --preset default >/dev/null
cmake --build --preset default --target k716 dravix-sim
# Debian's own python3: the one with python3-selenium and numpy.
/usr/bin/python3 tests/panel/browser_test.py --sim build/default/sim/dravix-sim \
  --k716 build/default/k716 --screenshot docs/panel.png
echo "docs/panel.png taken during a call on the panel"
