#!/bin/sh
# clang-tidy's verdicts kept by lint.sh, on scratch clones of a folder of two sources, read as one
# unit, and the header one includes: a pass is reused, by another clone of the same content too,
# without running clang-tidy, while a finding planted in the header after the sources passed, or
# brought in by their compile flags or by the flags of the build's unit that compiles them both,
# or planted in the second source, is checked, fails and is named at its own source and line;
# sources without a compile command fail rather than pass.
# usage: tidy_verdict_cache_test.sh LINT_SH
set -eu
lint=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# clang-tidy's runs on a source are counted; asking for its version is not one.
real=$(command -v clang-tidy-22)
mkdir "$scratch/bin"
cat >"$scratch/bin/clang-tidy-22" <<EOF
#!/bin/sh
[ "\$1" = --version ] || echo run >>"$scratch/runs"
exec "$real" "\$@"
EOF
chmod +x "$scratch/bin/clang-tidy-22"
export PATH="$scratch/bin:$PATH" TIDY_VERDICTS="$scratch/verdicts"

# The header: a branch without braces, a finding, compiled in only with -DUNBRACED, or in any case
# once planted.
header() {
    opening=" {" closing="    }"
    if [ "${1:-}" = planted ]; then
        opening="" closing=""
    fi
    cat >"$clone/sim/sign.h" <<EOF
#pragma once
inline int sign(int x) {
#ifdef UNBRACED
    if (x < 0)
        return -1;
#else
    if (x < 0)$opening
        return -1;
$closing
#endif
    return x > 0 ? 1 : 0;
}
EOF
}

# The compile commands of the clone's sources, with the flags $1.
compile_command() {
    cat >"$clone/build/compile_commands.json" <<EOF
[{"directory": "$clone/build", "file": "$clone/sim/main.cpp",
  "command": "c++ $1 -std=c++20 -o main.o -c $clone/sim/main.cpp"},
 {"directory": "$clone/build", "file": "$clone/sim/sum.cpp",
  "command": "c++ $1 -std=c++20 -o sum.o -c $clone/sim/sum.cpp"}]
EOF
}

# The second source: a sum, or one that reads through a null pointer on a path the static
# analyzer follows.
second_source() {
    read_through=""
    if [ "${1:-}" = planted ]; then
        read_through="
    if (count == 0) {
        return *values;
    }"
    fi
    cat >"$clone/sim/sum.cpp" <<EOF
int sum(const int* values, int count) {
    int total = 0;
    if (count > 0) {
        for (int i = 0; i < count; ++i) {
            total += values[i];
        }
        return total;
    }
    values = nullptr;$read_through
    return total;
}
EOF
}

# A clone at $1: lint.sh, its .clang-tidy, the sources, the header and the build's compile
# commands.
make_clone() {
    clone=$scratch/$1
    mkdir -p "$clone/scripts" "$clone/sim" "$clone/build"
    cp "$lint" "$clone/scripts/lint.sh"
    cat >"$clone/.clang-tidy" <<EOF
Checks: '-*,readability-braces-around-statements,clang-analyzer-core.NullDereference'
WarningsAsErrors: '*'
HeaderFilterRegex: '.*'
EOF
    # Its last line without a line end, which the source after it in the unit must not run into.
    printf '#include "sign.h"\nint main(int argc, char**) { return sign(argc); }' >"$clone/sim/main.cpp"
    header
    second_source
    compile_command ""
}

# lint.sh's clang-tidy on the clone's folder: expects exit status $1 after $2 runs of clang-tidy,
# and a failure to name the finding, by default the one in the header; FINDING names another.
expect() {
    : >"$scratch/runs"
    status=0
    "$clone/scripts/lint.sh" tidy-host "$clone/build" sim >"$scratch/messages" 2>&1 ||
        status=$?
    runs=$(wc -l <"$scratch/runs")
    finding=${FINDING:-'sim/sign.h:.*readability-braces-around-statements'}
    if [ "$status" -ne "$1" ] || [ "$runs" -ne "$2" ] ||
        { [ "$status" -ne 0 ] && ! grep -q "$finding" "$scratch/messages"; }; then
        echo "FAIL: $3: exit status $status after $runs clang-tidy runs, expected $1 after $2" >&2
        cat "$scratch/messages" >&2
        exit 1
    fi
    echo "ok: $3"
}

make_clone first
expect 0 1 "clean sources are checked in one run"
expect 0 0 "checked again unchanged, its pass is reused"
make_clone second
expect 0 0 "another clone of the same content reuses the pass"
compile_command -DUNBRACED
expect 1 1 "compile flags that bring a finding in are checked"
compile_command ""
header planted
expect 1 1 "a finding planted in the header of a passed source is checked"
header
expect 0 0 "the header restored, its pass is reused"
second_source planted
FINDING="^$scratch/second/sim/sum.cpp:11:16: error: .*clang-analyzer-core.NullDereference" \
    expect 1 1 "a null read planted in the second source is found there"
second_source
# The build's own unit of the folder: its compile command, with the flags that bring the finding
# in, serves both sources.
cat >"$clone/build/compile_commands.json" <<EOF
[{"directory": "$clone/build", "file": "$clone/build/sim_unit.cpp",
  "command": "c++ -DUNBRACED -std=c++20 -I$clone/sim -o sim_unit.o -c $clone/build/sim_unit.cpp"}]
EOF
echo "{\"$clone/build/sim_unit.cpp\": [\"$clone/sim/main.cpp\", \"$clone/sim/sum.cpp\"]}" \
    >"$clone/build/compile_units.json"
expect 1 1 "sources the build compiles as one unit are checked with the unit's command"
rm "$clone/build/compile_units.json"
echo '[]' >"$clone/build/compile_commands.json"
FINDING="Compile command not found" \
    expect 1 2 "sources clang-tidy finds no compile command for are not passed unchecked"
