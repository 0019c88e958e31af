#!/usr/bin/env bash
# The tree's style, checked by tools: clang-format (.clang-format) over every
# C++ file, the panel's page (sim/panel/page/*.js) through node's syntax check
# and Debian's eslint (tools/eslint.json, offline), and clang-tidy's brace
# and naming checks (.clang-tidy) over the
# program, the emulator and the tools around them (app/, base/, port/, switch/,
# platform/, sim/, tests/, bench/, fuzz/, explore/; the last four have a
# .clang-tidy of their own for what GoogleTest names its way). Exit 0 when
# both pass. clang-tidy reads the compile commands of configured builds: each
# source is checked with the first build that compiles it (the fuzz targets
# are compiled only by the fuzz preset's build).
#
#   cmake --preset default && tools/check-style.sh [BUILD_DIR...]   # build/default
set -uo pipefail
cd "$(dirname "$0")/.."

builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=(build/default)
format=$(command -v clang-format-14 || command -v clang-format) || {
    echo "check-style: clang-format not found"
    exit 2
}
tidy=$(command -v clang-tidy-14 || command -v clang-tidy) || {
    echo "check-style: clang-tidy not found"
    exit 2
}
node=$(command -v nodejs || command -v node) || {
    echo "check-style: node not found (Debian: nodejs)"
    exit 2
}
eslint=$(command -v eslint) || {
    echo "check-style: eslint not found (Debian: eslint)"
    exit 2
}
for build in "${builds[@]}"; do
    if [ ! -f "$build/compile_commands.json" ]; then
        echo "check-style: no $build/compile_commands.json (configure the build first)"
        exit 2
    fi
done

status=0
done_files=()
echo "== clang-format"
git ls-files -z '*.cpp' '*.h' | xargs -0 "$format" --dry-run --Werror || status=1

echo "== the panel's page (node --check, eslint)"
mapfile -t page_js < <(git ls-files 'sim/panel/page/*.js')
for f in "${page_js[@]}"; do
    "$node" --input-type=module --check <"$f" 2>&1 | sed "s|^\[stdin\]|$f|" || status=1
done
# Debian's eslint finds its modules where Debian's node looks (/usr/share/nodejs);
# NODE_PATH says so to a node from elsewhere. The unix format needs no more.
NODE_PATH="${NODE_PATH:+$NODE_PATH:}/usr/share/nodejs" "$eslint" --no-eslintrc -c tools/eslint.json \
    -f unix "${page_js[@]}" || status=1

echo "== clang-tidy (braces, naming)"
# Only the sources a build compiles (the Windows platform source and the
# Windows-only tests are not), each with the first build that does.
header_filter="^$PWD/(app|base|port|switch|platform|sim|tests|bench|fuzz|explore)/"
checked=0
for build in "${builds[@]}"; do
    sources=()
    while IFS= read -r f; do
        if grep -q "\"file\": \"$PWD/$f\"" "$build/compile_commands.json"; then
            sources+=("$f")
        fi
    done < <(git ls-files 'app/*.cpp' 'base/*.cpp' 'port/*.cpp' 'switch/*.cpp' 'platform/*.cpp' 'sim/*.cpp' \
        'tests/*.cpp' 'bench/*.cpp' 'fuzz/*.cpp' 'explore/*.cpp' | grep -v -x -F -f <(printf '%s\n' "${done_files[@]:-}"))
    [ ${#sources[@]} -gt 0 ] || continue
    done_files+=("${sources[@]}")
    checked=$((checked + ${#sources[@]}))
    printf '%s\0' "${sources[@]}" |
        xargs -0 -n 4 -P 2 "$tidy" -p "$build" --quiet --header-filter="$header_filter" 2>/dev/null ||
        status=1
done

if [ $status -eq 0 ]; then
    echo "== style: ok ($checked sources checked by clang-tidy)"
else
    echo "== style: FAILED"
fi
exit $status
