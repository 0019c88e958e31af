#!/usr/bin/env bash
# Builds both release packages into out/ and checks them:
#   out/k716_<version>_amd64.deb     k716, k716-diag, dravix-sim, manual pages, docs
#   out/K716-<version>-win64.zip     K716.EXE, k716-diag.exe, the operator's guide
# Needs, beside the build's own packages: scdoc (manual pages), dpkg-dev and
# file (the package's dependencies), and the mingw-w64 cross compiler.
set -euo pipefail
cd "$(dirname "$0")"

mkdir -p out
rm -f out/k716_*_amd64.deb out/K716-*-win64.zip
cmake --workflow --preset release
cmake --workflow --preset release-windows
rm -rf out/_CPack_Packages
tests/package/check_packages.sh out
