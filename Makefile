# Entry points. Each target installs the Debian packages it needs when they are missing.
BUILD ?= build
FIRMWARE_BUILD := $(BUILD)/firmware
HOST_BUILD := $(BUILD)/host
ELF := $(FIRMWARE_BUILD)/crc-selftest.elf
SECONDS ?= 5

CMAKE_HOST = cmake -S . -B $(HOST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	-DFIRMWARE_BUILD_DIR=$(abspath $(FIRMWARE_BUILD))

.PHONY: all deps firmware host run test debug format clean

all: test

deps:
	@tools/install-deps.sh

# The image, its size report and the image length and CRC-32 a board will report.
firmware: deps
	@cmake -S firmware -B $(FIRMWARE_BUILD) -G Ninja \
		-DCMAKE_TOOLCHAIN_FILE=$(abspath cmake/arm-none-eabi.cmake) >/dev/null
	@cmake --build $(FIRMWARE_BUILD)
	@$(CMAKE_HOST) >/dev/null
	@cmake --build $(HOST_BUILD) --target image-report
	@$(HOST_BUILD)/tools/image-report $(ELF)

host: firmware
	@cmake --build $(HOST_BUILD)

run: firmware
	@echo "The board simulator is not built yet: flash $(ELF) to a board to see the status line."

test: host
	@ctest --test-dir $(HOST_BUILD) --output-on-failure -j 2

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD)
