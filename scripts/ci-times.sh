#!/bin/bash
# The times of make test and CI (docs/testing.md): the stages of .ci/run (make test, make lint,
# make sanitize, in its order) on a fresh clone of HEAD, first with empty caches (cold), then on a
# second fresh clone with the caches the first one filled (warm). Each stage's wall-clock and
# processor seconds and the load average as it starts; the caches are scratch ones, yours are
# left alone. About 8 minutes on 2 cores.
# usage: ci-times.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export CCACHE_DIR=$scratch/ccache TIDY_VERDICTS=$scratch/tidy-verdicts
TIMEFORMAT='%R %U %S'

sum() {
    awk -v a="$1" -v b="$2" 'BEGIN { print a + b }'
}

echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(git -C "$root" log -1 --format='%h %s'), $(nproc) cores:"
for run in cold warm; do
    git clone -q "$root" "$scratch/$run"
    total_wall=0 total_processor=0
    for stage in test lint sanitize; do
        load=$(cut -d' ' -f1 /proc/loadavg)
        if ! { time make -C "$scratch/$run" "$stage" >"$scratch/$run-$stage.log" 2>&1; } \
            2>"$scratch/time"; then
            tail -20 "$scratch/$run-$stage.log" >&2
            echo "ci-times: make $stage failed ($run)" >&2
            exit 1
        fi
        read -r wall user system <"$scratch/time"
        processor=$(sum "$user" "$system")
        printf '%s  make %-9s %4.0f s wall  %4.0f s processor  (load %s)\n' \
            "$run" "$stage" "$wall" "$processor" "$load"
        total_wall=$(sum "$total_wall" "$wall")
        total_processor=$(sum "$total_processor" "$processor")
    done
    printf '%s  .ci/run        %4.0f s wall  %4.0f s processor\n' "$run" "$total_wall" \
        "$total_processor"
done
