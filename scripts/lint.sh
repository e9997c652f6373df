#!/bin/sh
# Static checks, run as tests: formatting of every source, clang-tidy and cppcheck over the
# firmware (as built for the target) and the simulator, libraries and tools (as built for the host).
# usage: lint.sh format | tidy-firmware FIRMWARE_BUILD | host-sources |
#        tidy-host HOST_BUILD [SOURCE...] | cppcheck
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

sources() {
    find "$@" \( -name '*.cpp' -o -name '*.h' \) -not -path '*/build/*' | sort
}

# The simulator's, the libraries' and the tools' sources that clang-tidy checks as built for the
# host.
host_sources() {
    sources sim lib tools | grep '\.cpp$'
}

# The cross compiler's own include directories, so clang reads newlib and libstdc++ as gcc does.
target_includes() {
    echo | arm-none-eabi-g++ -mcpu=cortex-m4 -mthumb -mfpu=fpv4-sp-d16 -mfloat-abi=hard -x c++ -E -v - 2>&1 |
        sed -n '/#include <...> search starts/,/End of search/p' | grep '^ /' | sed 's/^ /--extra-arg=-isystem/'
}

# clang-tidy on each source given, with the clang-tidy arguments ARGS, except on a source whose
# last check passed on exactly the inputs it would read now: the source and every file it
# included, as clang itself listed them (-H), the names in every directory of its include search
# path, where a new header could be found first (-v), the compile commands, every .clang-tidy,
# clang-tidy's version and ARGS. Those verdicts are kept in BUILD/tidy-verdicts.
# usage: tidy_each BUILD ARGS SOURCE...
tidy_each() {
    build=$1 arguments=$2
    shift 2
    verdicts=$build/tidy-verdicts
    mkdir -p "$verdicts"
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    setting=$({
        clang-tidy --version
        echo "$arguments"
        find . -name .clang-tidy -not -path '*/build/*' | sort | xargs cat
        cat "$build/compile_commands.json"
    } | sha256sum)
    failed=0
    for source in "$@"; do
        verdict=$verdicts/$(echo "$source" | tr / %)
        if [ -f "$verdict.pass" ] && [ "$(inputs_key "$verdict.inputs")" = "$(cat "$verdict.pass")" ]; then
            continue
        fi
        rm -f "$verdict.pass"
        touch "$scratch/started"
        # shellcheck disable=SC2086
        if clang-tidy --quiet -p "$build" $arguments --extra-arg=-v --extra-arg=-H "$source" \
            2>"$scratch/log"; then
            included_inputs "$source" <"$scratch/log" >"$verdict.inputs"
            # An input edited while clang-tidy read it may not be what it checked.
            # shellcheck disable=SC2016
            if [ -z "$(sed -n 's/^file //p' "$verdict.inputs" | tr '\n' '\0' |
                xargs -0 sh -c 'find "$@" -maxdepth 0 -newer "$0"' "$scratch/started")" ]; then
                inputs_key "$verdict.inputs" >"$verdict.pass"
            fi
        else
            failed=1
            # Its own messages, without the include listing and search path asked for above.
            sed -e '/^\.\.* \//d' \
                -e '/clang version [0-9]\|^ignoring \(nonexistent\|duplicate\) directory/,/^End of search list\.$/d' \
                "$scratch/log" >&2
        fi
    done
    return $failed
}

# The inputs of a clang-tidy run on source $1 from its -v -H messages on standard input.
included_inputs() {
    echo "file $1"
    sed -n -e 's/^\.\.* \//file \//p' -e 's/^ \(\/.*\)$/directory \1/p' \
        -e 's/^ignoring nonexistent directory "\(.*\)"$/directory \1/p' | sort -u
}

# A digest of the setting and of the current state of the inputs listed in file $1. A file that
# is gone leaves its line out.
inputs_key() {
    {
        echo "$setting"
        sed -n 's/^file //p' "$1" | tr '\n' '\0' | xargs -0 sha256sum 2>/dev/null || true
        sed -n 's/^directory //p' "$1" | while read -r directory; do
            directory_listing "$directory"
        done
    } | sha256sum
}

# A digest of the names under directory $1, computed once per run: the search path is much the
# same for every source.
directory_listing() {
    listing=$scratch/listing-$(echo "$1" | sha256sum | cut -c1-16)
    if [ ! -f "$listing" ]; then
        { echo "$1"; find "$1" 2>/dev/null | sort; } | sha256sum >"$listing"
    fi
    cat "$listing"
}

case "${1:-}" in
format)
    # shellcheck disable=SC2046
    clang-format --dry-run --Werror $(sources firmware sim lib tools tests)
    ;;
tidy-firmware)
    # GCC builds the firmware and rejects attributes it does not know (-Werror); clang does not
    # know GCC's link-time ones (noipa, externally_visible), so it is not asked about them.
    # shellcheck disable=SC2046
    tidy_each "$2" "--extra-arg-before=--target=arm-none-eabi $(target_includes | tr '\n' ' ')
        --extra-arg=-Wno-unknown-attributes" $(sources firmware | grep '\.cpp$')
    ;;
host-sources)
    host_sources
    ;;
tidy-host)
    # The host sources pull in large library headers and take long: CTest runs one test per
    # source beside the other tests, each naming its source; with none named, all are checked.
    # The static analyzer runs in its shallow mode here, which keeps its path checks but cuts its
    # time on the simulator's core by three.
    build=$2
    shift 2
    if [ $# -eq 0 ]; then
        # shellcheck disable=SC2046
        set -- $(host_sources)
    fi
    tidy_each "$build" "--extra-arg=-Xclang --extra-arg=-analyzer-config --extra-arg=-Xclang
        --extra-arg=mode=shallow" "$@"
    ;;
cppcheck)
    common="--enable=warning,style,performance,portability --std=c++20 --language=c++
        --suppress=missingIncludeSystem --error-exitcode=1 --quiet"
    # shellcheck disable=SC2086
    cppcheck $common -I firmware/Core/Inc -I firmware/platform/Inc firmware
    # shellcheck disable=SC2086
    cppcheck $common -I sim/base -I sim/elf -I sim/thumb -I sim/models -I sim/cpu -I sim/board \
        -I sim/run -I sim/trace -I sim/debug -I lib/selftest -I lib/stack_bound sim lib tools
    ;;
*)
    echo "usage: lint.sh format | tidy-firmware BUILD | host-sources | tidy-host BUILD [SOURCE...] |" \
        "cppcheck" >&2
    exit 2
    ;;
esac
