#!/usr/bin/env bash
# The tree's style, checked by tools: clang-format (.clang-format) over every
# C++ file, and clang-tidy's brace and naming checks (.clang-tidy) over the
# program and the emulator (app/, port/, switch/, platform/, sim/). Exit 0
# when both pass. clang-tidy reads the compile commands of a configured build:
#
#   cmake --preset default && tools/check-style.sh [BUILD_DIR]   # build/default
set -uo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/default}
format=$(command -v clang-format-14 || command -v clang-format) || {
    echo "check-style: clang-format not found"
    exit 2
}
tidy=$(command -v clang-tidy-14 || command -v clang-tidy) || {
    echo "check-style: clang-tidy not found"
    exit 2
}
if [ ! -f "$build/compile_commands.json" ]; then
    echo "check-style: no $build/compile_commands.json (configure the build first)"
    exit 2
fi

status=0
echo "== clang-format"
git ls-files -z '*.cpp' '*.h' | xargs -0 "$format" --dry-run --Werror || status=1

echo "== clang-tidy (braces, naming)"
# Only the sources this build compiles (the Windows platform source is not).
sources=()
while IFS= read -r f; do
    if grep -q "\"file\": \"$PWD/$f\"" "$build/compile_commands.json"; then
        sources+=("$f")
    fi
done < <(git ls-files 'app/*.cpp' 'port/*.cpp' 'switch/*.cpp' 'platform/*.cpp' 'sim/*.cpp')
header_filter="^$PWD/(app|port|switch|platform|sim)/"
printf '%s\0' "${sources[@]}" |
    xargs -0 -n 4 -P 2 "$tidy" -p "$build" --quiet --header-filter="$header_filter" 2>/dev/null ||
    status=1

if [ $status -eq 0 ]; then
    echo "== style: ok (${#sources[@]} sources checked by clang-tidy)"
else
    echo "== style: FAILED"
fi
exit $status
