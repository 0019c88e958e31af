#!/usr/bin/env bash
# The end-to-end tests (tests/e2e_test.cpp: every scenario of tests/e2e/ and a
# k716-diag run) on the Windows build's K716.EXE and k716-diag.exe, under Wine
# through the test driver, against dravix-sim built for this host.
#
#   tests/wine/e2e.sh [WINDOWS_BUILD [BUILD_DIR [PRESET]]]
#
# WINDOWS_BUILD is a finished build of the windows preset (default
# build/windows, with K716.EXE, k716-diag.exe, k716-driver-probe.exe and
# k716test.sys); BUILD_DIR is
# where the host's side is built with the configure preset PRESET (default
# build/wine-e2e with the default preset; an existing build of that preset
# works too and builds only the test program), only the targets these tests
# need. Extra ctest arguments can go
# in K716_WINE_CTEST_ARGS; K716_WINE_JOBS tests run at once (default 4: they
# mostly wait for the program's one-second pauses).
set -u
cd "$(dirname "$0")/../.."

windows=${1:-build/windows}
build=${2:-build/wine-e2e}
preset=${3:-default}
for f in K716.EXE k716-diag.exe k716-driver-probe.exe k716test.sys; do
  if [ ! -f "$windows/$f" ]; then
    echo "e2e.sh: $windows/$f is missing: build the windows preset first" >&2
    exit 2
  fi
done
windows=$(cd "$windows" && pwd)

cmake --preset "$preset" -B "$build" -DK716_WINDOWS_BUILD="$windows" >/dev/null &&
  cmake --build "$build" --target k716_wine_e2e_tests &&
  ctest --test-dir "$build" -L wine -j "${K716_WINE_JOBS:-4}" --output-on-failure \
    ${K716_WINE_CTEST_ARGS:-}
