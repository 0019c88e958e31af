#!/usr/bin/env bash
# Runs one fuzz target for a while: its seeds first, then new inputs.
#   run.sh FUZZER SEED_DIR SECONDS MAX_LEN
# New inputs go to a scratch corpus, never into the seeds. A finding is saved
# beside the fuzzer as crash-*, leak-*, timeout-* (reproduce: FUZZER FILE) and
# makes the run fail.
set -euo pipefail
fuzzer=$1
seeds=$2
seconds=$3
max_len=$4

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
artifacts=$(dirname "$fuzzer")/artifacts
mkdir -p "$artifacts"

"$fuzzer" -max_total_time="$seconds" -max_len="$max_len" -timeout=30 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$scratch" "$seeds"
