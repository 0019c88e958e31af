#!/usr/bin/env bash
# The explorer against the project's own planted faults (explore/mutants/*.patch,
# each one plausible mistake in switch/ or port/). For each mutant: the patch
# applied to a copy of the tree (never the working tree), k716 and
# k716-explore built there (ccache when there is one), the explorer run on
# each seed until its first divergence, and that divergence's reproduction
# run against the mutant's k716 (it must fail) and the true k716 (it must
# hold). Prints a table, a row per mutant and seed: its class (the patch's
# "Class:" line), killed or not, time to kill, the kind of divergence, the
# shrunk length and reproduction rate, and the reproduction's verdicts; then
# the kill ratio over mutants (killed on every seed) and the longest time to
# kill. Exits 1 when a mutant survives or a reproduction does not tell the
# mutant from the true program.
#
#   explore/mutants/run.sh [--true-build DIR] [--work DIR] [--seeds "1 2"]
#                          [--seconds S] [--no-faults] [--only "04 16"]
#                          [--no-reproduction] [--explore-args "--replays 2"]
#                          [--jobs N]
#
# --true-build: a configured and built tree of this source (default
# build/default) whose k716, dravix-sim and k716-explore are the true ones.
# --work: where the copy and its build go (default build/mutants; reused).
# --jobs: compile jobs at once (default 2).
set -uo pipefail
export LC_ALL=C
cd "$(dirname "$0")/../.."
src=$PWD

true_build=build/default
work=build/mutants
seeds="1 2"
seconds=60
faults=--faults
only=""
reproduce=1
explore_args=""
jobs=2
while [ $# -gt 0 ]; do
    case "$1" in
        --true-build) true_build=$2; shift 2 ;;
        --work) work=$2; shift 2 ;;
        --seeds) seeds=$2; shift 2 ;;
        --seconds) seconds=$2; shift 2 ;;
        --no-faults) faults=""; shift ;;
        --only) only=$2; shift 2 ;;
        --no-reproduction) reproduce=0; shift ;;
        --explore-args) explore_args=$2; shift 2 ;;
        --jobs) jobs=$2; shift 2 ;;
        *) echo "usage: $0 [--true-build DIR] [--work DIR] [--seeds \"1 2\"] [--seconds S]" \
                "[--no-faults] [--only \"04 16\"] [--no-reproduction] [--explore-args ARGS] [--jobs N]" >&2
           exit 2 ;;
    esac
done
for f in k716 sim/dravix-sim explore/k716-explore; do
    [ -x "$true_build/$f" ] || { echo "mutants: no $true_build/$f (build the true tree first)" >&2; exit 2; }
done
true_build=$(cd "$true_build" && pwd)
mkdir -p "$work" || exit 2
work=$(cd "$work" && pwd)
tree=$work/tree
build=$tree/build/mutant
out=$work/results
mkdir -p "$tree" "$out" || exit 2

# The copy: every file git knows of or would add, as it is now in the working
# tree (uncommitted changes included). The build directory keeps the same
# depth below the copy as build/default below the tree, so that ccache finds
# what it compiled for the true tree.
git ls-files -z --cached --others --exclude-standard >"$work/files" || exit 2
tar --null -T "$work/files" -cf - | tar -xf - -C "$tree" || exit 2
# A file the copy kept from an earlier run but the tree no longer has goes.
(cd "$tree" && find . -path ./build -prune -o -type f -print0 | sed -z 's,^\./,,') |
    sort -z | comm -z -23 - <(sort -z "$work/files") | (cd "$tree" && xargs -0 -r rm -f)
# tar gives the files their times in the working tree: a file a patch changes
# would look older than the object a mutant of an earlier run left, which the
# build would then keep. Those files are compiled afresh.
sed -n 's,^+++ b/,,p' "$src"/explore/mutants/*.patch | sort -u | (cd "$tree" && xargs touch) || exit 2
if command -v ccache >/dev/null; then
    export CMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_BASEDIR=$(dirname "$src") CCACHE_NOHASHDIR=1
fi
cmake -S "$tree" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DK716_WERROR=OFF \
    >"$out/configure.log" 2>&1 || { echo "mutants: configure failed (see $out/configure.log)"; exit 2; }

# Patches name their files from the tree's top; git apply there, told that the
# copy is no repository (it may lie inside one).
apply() {
    (cd "$tree" && GIT_CEILING_DIRECTORIES=$(dirname "$tree") git apply "$@")
}
restore() {
    # Fresh modification times, so that the build compiles the true files again.
    for f in $(sed -n 's,^+++ b/,,p' "$1"); do
        cp "$src/$f" "$tree/$f"
    done
}

status=0
table=$out/table.txt
row="%-33s %-42s %-4s %-6s %-8s %-13s %-6s %-6s %-13s %-5s\n"
printf "$row" mutant class seed killed "kill (s)" kind shrunk rate "repro: mutant" true | tee "$table"
: >"$out/table.tsv"
for patch in "$src"/explore/mutants/*.patch; do
    name=$(basename "$patch" .patch)
    class=$(sed -n 's/^Class: //p' "$patch" | head -1)
    if [ -n "$only" ] && ! grep -qw "${name%%-*}" <<<"$only"; then
        continue
    fi
    if ! apply --check "$patch" || ! apply "$patch"; then
        echo "mutants: $name does not apply" >&2
        status=1
        continue
    fi
    if ! cmake --build "$build" -j "$jobs" --target k716 k716-explore >"$out/$name.build.log" 2>&1; then
        echo "mutants: $name does not build (see $out/$name.build.log)" >&2
        restore "$patch"
        status=1
        continue
    fi
    for seed in $seeds; do
        dir=$out/$name-seed$seed
        rm -rf "$dir" && mkdir -p "$dir"
        "$build/explore/k716-explore" --seed "$seed" --seconds "$seconds" $faults --divergences 1 \
            --scenarios "$dir" $explore_args >"$dir/explore.log" 2>&1
        code=$?
        kill_s=$(sed -n 's/^DIVERGENCE .* \([0-9.]*\) s into the run).*/\1/p' "$dir/explore.log" | head -1)
        shrunk=$(sed -n 's/^shrunk to \([0-9]*\) actions.*/\1/p' "$dir/explore.log" | head -1)
        rate=$(sed -n 's/^shrunk to .* diverging in \([0-9]*\) of \([0-9]*\) replays.*/\1\/\2/p' "$dir/explore.log" | head -1)
        repro=$(ls "$dir"/explore-*.dvs 2>/dev/null | head -1)
        on_mutant=-; on_true=-
        if [ "$code" = 1 ] && [ -n "$kill_s" ]; then
            killed=yes
            if [ "$reproduce" = 1 ] && [ -n "$repro" ]; then
                "$true_build/explore/k716-explore" --check "$repro" --k716 "$build/k716" \
                    --dravix-sim "$true_build/sim/dravix-sim" >"$dir/check-mutant.log" 2>&1
                [ $? = 1 ] && on_mutant=fails || { on_mutant=HOLDS; status=1; }
                "$true_build/explore/k716-explore" --check "$repro" --k716 "$true_build/k716" \
                    --dravix-sim "$true_build/sim/dravix-sim" >"$dir/check-true.log" 2>&1
                [ $? = 0 ] && on_true=holds || { on_true=FAILS; status=1; }
            fi
        else
            killed=NO; kill_s=-; status=1
        fi
        kind=$(grep -o '^kind: .*' "$dir/explore.log" | head -1 | cut -c7-)
        printf "$row" "$name" "${class:--}" "$seed" "$killed" "$kill_s" "${kind:--}" "${shrunk:--}" \
            "${rate:--}" "$on_mutant" "$on_true" | tee -a "$table"
        printf "%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n" "$name" "${class:--}" "$seed" "$killed" \
            "$kill_s" "${kind:--}" "${shrunk:--}" "${rate:--}" "$on_mutant" "$on_true" >>"$out/table.tsv"
    done
    restore "$patch"
done
awk -F '\t' '{ runs[$1]++; if ($4 == "yes") { kills[$1]++; if ($5 + 0 > longest) longest = $5 + 0 } }
     END { n = 0; k = 0; for (m in runs) { n++; if (kills[m] == runs[m]) k++ }
           printf "killed %d of %d mutants on every seed; longest time to kill %.1f s\n", k, n, longest }' \
    "$out/table.tsv" | tee "$out/summary.txt"
echo "details in $out"
exit $status
