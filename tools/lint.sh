#!/bin/sh
# Static checks, run as tests: formatting of every source, clang-tidy and cppcheck over the
# firmware (as built for the target) and the simulator and tools (as built for the host).
# usage: lint.sh format | tidy-firmware FIRMWARE_BUILD | tidy-host HOST_BUILD | cppcheck
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

sources() {
    find "$@" \( -name '*.cpp' -o -name '*.h' \) -not -path '*/build/*' | sort
}

# The cross compiler's own include directories, so clang reads newlib and libstdc++ as gcc does.
target_includes() {
    echo | arm-none-eabi-g++ -mcpu=cortex-m4 -mthumb -mfpu=fpv4-sp-d16 -mfloat-abi=hard -x c++ -E -v - 2>&1 |
        sed -n '/#include <...> search starts/,/End of search/p' | grep '^ /' | sed 's/^ /--extra-arg=-isystem/'
}

case "${1:-}" in
format)
    # shellcheck disable=SC2046
    clang-format --dry-run --Werror $(sources firmware sim tools tests)
    ;;
tidy-firmware)
    # GCC builds the firmware and rejects attributes it does not know (-Werror); clang does not
    # know GCC's link-time ones (noipa, externally_visible), so it is not asked about them.
    # shellcheck disable=SC2046
    clang-tidy --quiet -p "$2" --extra-arg-before=--target=arm-none-eabi $(target_includes) \
        --extra-arg=-Wno-unknown-attributes $(sources firmware | grep '\.cpp$')
    ;;
tidy-host)
    # One file per process, as many at once as there are cores: the host sources pull in large
    # library headers and take long one by one. The static analyzer runs in its shallow mode
    # here, which keeps its path checks but cuts its time on the simulator's core by three.
    sources sim tools | grep '\.cpp$' |
        xargs -P "$(nproc)" -n 1 clang-tidy --quiet -p "$2" \
            --extra-arg=-Xclang --extra-arg=-analyzer-config \
            --extra-arg=-Xclang --extra-arg=mode=shallow
    ;;
cppcheck)
    common="--enable=warning,style,performance,portability --std=c++20 --language=c++
        --suppress=missingIncludeSystem --error-exitcode=1 --quiet"
    # shellcheck disable=SC2086
    cppcheck $common -I firmware/Core/Inc -I firmware/platform/Inc firmware
    # shellcheck disable=SC2086
    cppcheck $common -I sim/base -I sim/elf -I sim/models -I sim/core -I sim/trace -I sim/debug \
        -I tools sim tools
    ;;
*)
    echo "usage: lint.sh format | tidy-firmware BUILD | tidy-host BUILD | cppcheck" >&2
    exit 2
    ;;
esac
