#!/bin/sh
# Installs Debian packages, only when one is missing: those named, or without names those the
# build and the tests need. Everything it says goes to standard error, which is where build
# messages belong (`make run > file` keeps only the status lines).
# usage: install-deps.sh [PACKAGE...]
set -eu
exec >&2

build_and_tests="cmake ninja-build g++ make pkg-config
gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib
libunicorn-dev libelf-dev libdw-dev zlib1g-dev libcli11-dev nlohmann-json3-dev
googletest libgtest-dev clang-format clang-tidy-22 cppcheck jq ccache lld python3
gdb-multiarch picocom socat sigrok-cli lcov"
packages=${*:-$build_and_tests}

missing=""
for package in $packages; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed"; then
        missing="$missing $package"
    fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages and not root; run as root or install:$missing"
    exit 1
fi
echo "install-deps: installing:$missing"
export DEBIAN_FRONTEND=noninteractive
apt-get update
# apt's own lines show each package as it is fetched, unpacked and set up.
# shellcheck disable=SC2086
apt-get install -y --no-install-recommends $missing
