#!/bin/sh
# Static checks, run as tests by make lint: formatting of every source, clang-tidy and cppcheck
# over the firmware (as built for the target) and the simulator, libraries and tools (as built for
# the host). clang-tidy's verdicts are kept in TIDY_VERDICTS, by default
# ~/.cache/crc-selftest/tidy-verdicts.
# usage: lint.sh format | tidy-firmware FIRMWARE_BUILD | host-directories |
#        tidy-host HOST_BUILD [DIRECTORY...] | cppcheck
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# clang-tidy 22 checks a source in about two fifths of clang-tidy 14's time: it no longer matches
# its checks against the system headers' declarations (a cold make lint of one clone, back to
# back: 254 s of processor time with 14, 191 s with 22).
tidy=clang-tidy-22

sources() {
    find "$@" \( -name '*.cpp' -o -name '*.h' \) -not -path '*/build/*' | sort
}

# The simulator's, the libraries' and the tools' sources that clang-tidy checks as built for the
# host, and the directories that hold them.
host_sources() {
    sources sim lib tools | grep '\.cpp$'
}
host_directories() {
    host_sources | sed 's|/[^/]*$||' | sort -u
}

# The cross compiler's own include directories, so clang reads newlib and libstdc++ as gcc does.
target_includes() {
    echo | arm-none-eabi-g++ -mcpu=cortex-m4 -mthumb -mfpu=fpv4-sp-d16 -mfloat-abi=hard -x c++ -E -v - 2>&1 |
        sed -n '/#include <...> search starts/,/End of search/p' | grep '^ /' | sed 's/^ /--extra-arg=-isystem/'
}

# clang-tidy's verdicts, kept outside the clone by what they were given, so that a clean build or
# another clone of the same sources reuses them.
verdicts=${TIDY_VERDICTS:-${XDG_CACHE_HOME:-$HOME/.cache}/crc-selftest/tidy-verdicts}

# clang-tidy's runs, with the clang-tidy arguments ARGS, on sources of BUILD's compile commands.
# A run whose check passed before on exactly the inputs it would read now is not made again: the
# sources and every file they included, as clang itself listed them (-H), the names in every
# directory of the include search path, where a new header could be found first (-v), the compile
# command, every .clang-tidy, clang-tidy's version and ARGS. Paths in the clone and in BUILD are
# written relative to them, which makes the verdicts of one clone good for another.
# usage: tidy_start BUILD ARGS, then tidy_unit SOURCE... for each run; $failed tells the outcome.
tidy_start() {
    build=$(cd "$1" && pwd) arguments=$2
    mkdir -p "$verdicts/inputs" "$verdicts/passed"
    # Verdicts unused for a month are of sources long gone.
    find "$verdicts" -type f -mtime +30 -delete
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    # The build compiles the sources of a program or library as one unit, listed in its
    # compile_units.json: each source is checked with its unit's compile command.
    commands=$scratch/commands
    mkdir "$commands"
    if [ -f "$build/compile_units.json" ]; then
        jq --slurpfile units "$build/compile_units.json" '
            [.[] | . as $entry | ($units[0][$entry.file] // [$entry.file])[] | . as $source |
             $entry | .file = $source | .command |= (split($entry.file) | join($source))]' \
            "$build/compile_commands.json"
    else
        cat "$build/compile_commands.json"
    fi >"$commands/compile_commands.json"
    setting=$({
        "$tidy" --version
        echo "$arguments"
        find . -name .clang-tidy -not -path '*/build/*' | sort | xargs sha256sum
    } | sha256sum)
    failed=0
}

# One clang-tidy run on the sources given, compiled alike, read as one source: see write_unit.
tidy_unit() {
    # A source that no compile command names is checked with one clang-tidy guesses from another
    # source's: it is checked every time.
    command=$(jq -r --arg file "$root/$1" \
        '.[] | select(.file == $file) | .directory, .command' "$commands/compile_commands.json" |
        relative)
    inputs=$verdicts/inputs/$({ echo "$setting $* $command"; cat "$@"; } | digest)
    if [ -n "$command" ] && [ -f "$inputs" ]; then
        passed=$verdicts/passed/$(inputs_key "$inputs")
        if [ -f "$passed" ]; then
            touch "$inputs" "$passed"
            return
        fi
    fi
    touch "$scratch/started"
    if [ $# -eq 1 ]; then
        database=$commands main=$1
    else
        write_unit "$@"
    fi
    status=0
    # shellcheck disable=SC2086
    "$tidy" --quiet -p "$database" $arguments --extra-arg=-v --extra-arg=-H "$main" \
        >"$scratch/findings" 2>"$scratch/log" || status=$?
    # A source it found no compile command for, nor one to guess from, it skips and passes.
    if grep -q '^Skipping .*Compile command not found\.$' "$scratch/log"; then
        status=1
    fi
    if [ $# -eq 1 ]; then
        cat "$scratch/findings"
    else
        unit_lines "$main" "$database/starts" <"$scratch/findings"
    fi
    if [ $status -eq 0 ]; then
        included_inputs "$@" <"$scratch/log" | relative >"$scratch/inputs"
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
}

# The sources given written one after the other as one source in BUILD, each after a line
# directive that names it, with their compile command and their own directory searched for quoted
# includes: the headers they share are read and checked once for them all, and every function is
# in the main source, where the static analyzer follows its paths. Sets database and main; the
# first line of each source in the unit goes to the database's starts, for unit_lines.
write_unit() {
    database=$build/tidy-units/${1%.cpp}
    main=$database/unit.cpp
    mkdir -p "$database"
    : >"$main"
    for member; do
        echo "#line 1 \"$member\"" >>"$main"
        echo "$(($(wc -l <"$main") + 1)) $member"
        cat "$member" >>"$main"
        # A last line without its line end would run into the next directive.
        if [ -n "$(tail -c1 "$member")" ]; then
            echo >>"$main"
        fi
    done >"$database/starts"
    jq --arg source "$root/$1" --arg unit "$main" --arg quoted "$root/$(dirname "$1")" \
        '[.[] | select(.file == $source) | .file = $unit |
          .command |= (split($source) | join($unit) | sub(" -o "; " -iquote " + $quoted + " -o "))]' \
        "$commands/compile_commands.json" >"$database/compile_commands.json"
}

# Findings on standard input that name a line of unit $1 made to name the source of that line
# instead, by the starts in file $2.
unit_lines() {
    awk -v unit="$1" -v root="$root" '
        NR == FNR { start[++n] = $1; member[n] = $2; next }
        index($0, unit ":") == 1 {
            rest = substr($0, length(unit) + 2)
            line = rest + 0
            for (i = n; i > 1 && start[i] > line; i--);
            $0 = root "/" member[i] ":" (line - start[i] + 1) substr(rest, length(line "") + 1)
        }
        { print }' "$2" -
}

# The host sources of each directory given, as the units tidy_unit checks: those compiled alike
# are read as one. Checked on their own: a source that no compile command names, and one that
# includes <termios.h>, whose macros CR0 to CR3 would rename the USART's registers in the sources
# read after it.
host_units() {
    mkdir "$scratch/units"
    # Each source and its compile flags, read from the compile commands once.
    jq -r '.[] | .file + "\t" + (.command | split(" -o ")[0])' "$commands/compile_commands.json" \
        >"$scratch/flags"
    for directory; do
        host_sources | while read -r source; do
            [ "${source%/*}" = "$directory" ] || continue
            flags=$(file=$root/$source awk -F '\t' '$1 == ENVIRON["file"] { print $2 }' \
                "$scratch/flags")
            if [ -z "$flags" ] || grep -q '^#include <termios\.h>' "$source"; then
                flags=$source
            fi
            echo "$source" >>"$scratch/units/$(echo "$directory $flags" | digest)"
        done
    done
}

# The inputs of a clang-tidy run on the sources given from its -v -H messages on standard input.
included_inputs() {
    for source; do
        echo "file $root/$source"
    done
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
        sed -n 's/^directory //p' "$1" | absolute | directory_listings
    } | relative | digest
}

digest() {
    sha256sum | cut -c1-64
}

# For each directory named on standard input, in that order, a digest of the names under it.
# Each is computed once per run, since the search path is much the same for every source, and
# looked up with a few processes for all of a source's directories rather than a few for each.
directory_listings() {
    cat >"$scratch/wanted"
    touch "$scratch/listings"
    cut -f1 "$scratch/listings" | sort >"$scratch/known"
    sort -u "$scratch/wanted" | comm -23 - "$scratch/known" | while IFS= read -r directory; do
        printf '%s\t%s\n' "$directory" \
            "$({ echo "$directory"; find "$directory" 2>/dev/null | sort; } | relative | sha256sum)"
    done >>"$scratch/listings"
    awk -F '\t' 'NR == FNR { listing[$1] = $2; next } { print listing[$0] }' \
        "$scratch/listings" "$scratch/wanted"
}

case "${1:-}" in
format)
    # shellcheck disable=SC2046
    clang-format --dry-run --Werror $(sources firmware sim lib tools tests)
    ;;
tidy-firmware)
    # GCC builds the firmware and rejects attributes it does not know (-Werror); clang does not
    # know GCC's link-time ones (noipa, externally_visible), so it is not asked about them.
    tidy_start "$2" "--extra-arg-before=--target=arm-none-eabi $(target_includes | tr '\n' ' ')
        --extra-arg=-Wno-unknown-attributes"
    for source in $(sources firmware | grep '\.cpp$'); do
        tidy_unit "$source"
    done
    exit $failed
    ;;
host-directories)
    host_directories
    ;;
tidy-host)
    # The host sources pull in large library headers and take long: CTest runs one test per
    # directory beside the other tests, each naming its directory; with none named, all are
    # checked. The static analyzer runs in its shallow mode here, which keeps its path checks but
    # cuts its time on the simulator's core by three.
    tidy_start "$2" "--extra-arg=-Xclang --extra-arg=-analyzer-config --extra-arg=-Xclang
        --extra-arg=mode=shallow"
    shift 2
    if [ $# -eq 0 ]; then
        # shellcheck disable=SC2046
        set -- $(host_directories)
    fi
    host_units "$@"
    for unit in "$scratch"/units/*; do
        # shellcheck disable=SC2046
        tidy_unit $(cat "$unit")
    done
    exit $failed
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
    echo "usage: lint.sh format | tidy-firmware BUILD | host-directories | tidy-host BUILD [DIRECTORY...] |" \
        "cppcheck" >&2
    exit 2
    ;;
esac
