#!/bin/sh
# Static checks, run as tests by make lint: formatting of every source, clang-tidy and cppcheck
# over the firmware (as built for the target) and the simulator, libraries and tools (as built for
# the host). clang-tidy's verdicts are kept in TIDY_VERDICTS, by default
# ~/.cache/crc-selftest/tidy-verdicts.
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

# clang-tidy's verdicts, kept outside the clone by what they were given, so that a clean build or
# another clone of the same sources reuses them.
verdicts=${TIDY_VERDICTS:-${XDG_CACHE_HOME:-$HOME/.cache}/crc-selftest/tidy-verdicts}

# clang-tidy on each source given, with the clang-tidy arguments ARGS, except on a source whose
# check passed before on exactly the inputs it would read now: the source and every file it
# included, as clang itself listed them (-H), the names in every directory of its include search
# path, where a new header could be found first (-v), its compile command, every .clang-tidy,
# clang-tidy's version and ARGS. Paths in the clone and in BUILD are written relative to them,
# which makes the verdicts of one clone good for another.
# usage: tidy_each BUILD ARGS SOURCE...
tidy_each() {
    build=$(cd "$1" && pwd) arguments=$2
    shift 2
    mkdir -p "$verdicts/inputs" "$verdicts/passed"
    # Verdicts unused for a month are of sources long gone.
    find "$verdicts" -type f -mtime +30 -delete
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    setting=$({
        clang-tidy --version
        echo "$arguments"
        find . -name .clang-tidy -not -path '*/build/*' | sort | xargs sha256sum
    } | sha256sum)
    failed=0
    for source in "$@"; do
        # A source that no compile command names is checked with one clang-tidy guesses from
        # another source's: it is checked every time.
        command=$(jq -r --arg file "$root/$source" \
            '.[] | select(.file == $file) | .directory, .command' "$build/compile_commands.json" |
            relative)
        inputs=$verdicts/inputs/$({ echo "$setting $source $command"; cat "$source"; } | digest)
        if [ -n "$command" ] && [ -f "$inputs" ]; then
            passed=$verdicts/passed/$(inputs_key "$inputs")
            if [ -f "$passed" ]; then
                touch "$inputs" "$passed"
                continue
            fi
        fi
        touch "$scratch/started"
        # shellcheck disable=SC2086
        if clang-tidy --quiet -p "$build" $arguments --extra-arg=-v --extra-arg=-H "$source" \
            2>"$scratch/log"; then
            included_inputs "$source" <"$scratch/log" | relative >"$scratch/inputs"
            # An input edited while clang-tidy read it may not be what it checked.
            # shellcheck disable=SC2016
            if [ -n "$command" ] && [ -z "$(sed -n 's/^file //p' "$scratch/inputs" | absolute |
                tr '\n' '\0' | xargs -0 sh -c 'find "$@" -maxdepth 0 -newer "$0"' "$scratch/started")" ]; then
                # Renamed into place: another run may be reading the same verdicts.
                mv "$scratch/inputs" "$inputs.$$" && mv "$inputs.$$" "$inputs"
                touch "$verdicts/passed/$(inputs_key "$inputs")"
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
    echo "file $root/$1"
    sed -n -e 's/^\.\.* \//file \//p' -e 's/^ \(\/.*\)$/directory \1/p' \
        -e 's/^ignoring nonexistent directory "\(.*\)"$/directory \1/p' | sort -u
}

# Paths on standard input in BUILD and in the clone written as <build>/... and <root>/..., and back.
relative() {
    sed -e "s|$(pattern "$build")|<build>|g" -e "s|$(pattern "$root")|<root>|g"
}
absolute() {
    sed -e "s|^<build>|$(replacement "$build")|" -e "s|^<root>|$(replacement "$root")|"
}
pattern() {
    printf '%s' "$1" | sed 's/[][\\.*^$|]/\\&/g'
}
replacement() {
    printf '%s' "$1" | sed 's/[\\&|]/\\&/g'
}

# A digest of the current state of the inputs listed in file $1, whose name is the digest of the
# setting, the compile command and the source. A file that is gone leaves its line out.
inputs_key() {
    {
        basename "$1"
        sed -n 's/^file //p' "$1" | absolute | tr '\n' '\0' | xargs -0 sha256sum 2>/dev/null || true
        sed -n 's/^directory //p' "$1" | absolute | while read -r directory; do
            directory_listing "$directory"
        done
    } | relative | digest
}

digest() {
    sha256sum | cut -c1-64
}

# A digest of the names under directory $1, computed once per run: the search path is much the
# same for every source.
directory_listing() {
    listing=$scratch/listing-$(echo "$1" | sha256sum | cut -c1-16)
    if [ ! -f "$listing" ]; then
        { echo "$1"; find "$1" 2>/dev/null | sort; } | relative | sha256sum >"$listing"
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
        -I sim/run -I sim/trace -I sim/debug -I lib/selftest -I lib/stack_bound \
        -I lib/status_monitor sim lib tools
    ;;
*)
    echo "usage: lint.sh format | tidy-firmware BUILD | host-sources | tidy-host BUILD [SOURCE...] |" \
        "cppcheck" >&2
    exit 2
    ;;
esac
