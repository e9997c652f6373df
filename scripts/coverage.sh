#!/bin/bash
# make coverage: the firmware's tests on the simulated board (the image's normal run, each fault,
# the probe images' edge cases), each board recording which code ran; their tracefiles merged
# with lcov into build/coverage/all.info and build/coverage/index.html. Prints the line, function
# and branch totals, the firmware lines no test executed, and the deepest the stack went in any of
# them. The probe images' own test code is left out of the tracefile and the report: they show
# the firmware's sources alone, in directories named from the repository root.
# usage: coverage.sh HOST_BUILD_DIR COVERAGE_DIR
#        coverage.sh report RUNS_DIR COVERAGE_DIR   (the tracefile and report alone, from the
#                                                   runs' tracefiles already in RUNS_DIR)
set -euo pipefail

root=$(realpath "$(dirname "$0")/..")
branches=(--rc lcov_branch_coverage=1)

# The tracefiles in directory $1 merged into $2/all.info without the probe images' test code,
# and the HTML report of it in $2. genhtml is given the prefix: left to itself, it strips the
# one that shortens the names most, which depends on the checkout's own path.
report() {
    local runs=$1 coverage=$2 tracefile
    local tracefiles=()
    mkdir -p "$coverage"
    for tracefile in "$runs"/*.info; do
        tracefiles+=(-a "$tracefile")
    done
    lcov -q "${branches[@]}" "${tracefiles[@]}" -o "$coverage/with-test-code.info"
    lcov -q "${branches[@]}" --remove "$coverage/with-test-code.info" "$root/tests/*" \
        -o "$coverage/all.info"
    rm "$coverage/with-test-code.info"
    genhtml -q "${branches[@]}" --demangle-cpp --prefix "$root" \
        --title "crc-selftest on the simulated board" -o "$coverage" "$coverage/all.info"
}

if [ "${1-}" = report ]; then
    report "$(realpath "$2")" "$(realpath -m "$3")"
    exit 0
fi

host_build=$1
coverage=$(realpath -m "$2")
runs=$coverage/runs

rm -rf "$coverage"
mkdir -p "$runs"
echo "coverage: the firmware tests on the simulated board, recording what runs" >&2
F303SIM_COVERAGE_DIR=$runs ctest --test-dir "$host_build" -R '^firmware\.' -j 2 \
    --output-on-failure >&2
report "$runs" "$coverage"

echo "coverage of the firmware's sources by its tests on the simulated board:"
lcov "${branches[@]}" --summary "$coverage/all.info" 2>&1 | grep -E '^ +(lines|functions|branches)'
echo "report: $(realpath --relative-to="$PWD" "$coverage/index.html")"
# The merged file keeps a record per test; a line is never executed when it ran in none.
echo "lines never executed:"
awk -v root="$root/" '
    /^SF:/ { file = substr($0, 4); if (index(file, root) == 1) file = substr(file, length(root) + 1) }
    /^DA:/ { split(substr($0, 4), field, ","); runs[file ":" field[1]] += field[2] }
    END { for (line in runs) if (runs[line] == 0) print "  " line }
' "$coverage/all.info" | sort -t: -k1,1 -k2,2n
# Each .stack file holds the bytes used and those reserved.
deepest=$(for figure in "$runs"/*.stack; do
    echo "$(cat "$figure") $(basename "$figure" .stack)"
done | sort -n -k1,1 | tail -n 1)
read -r used reserved test <<<"$deepest"
echo "stack: at most $used of $reserved bytes used (${test%.*})"
