# Entry points. Each target installs the Debian packages it needs when they are missing.
BUILD ?= build
FIRMWARE_BUILD := $(BUILD)/firmware
HOST_BUILD := $(BUILD)/host
ELF := $(FIRMWARE_BUILD)/crc-selftest.elf
SECONDS ?= 5
# The 8 MHz HSE input: crystal, or bypass for an external clock into OSC_IN.
HSE ?= crystal
MONITOR := $(HOST_BUILD)/tools/crc-monitor/crc-monitor
# OpenOCD's configuration of the adapter and the chip: the STM32F3DISCOVERY's own ST-LINK by
# default; for any ST-LINK on an STM32F303xC:
# OPENOCD_CONFIG="-f interface/stlink.cfg -f target/stm32f3x.cfg"
OPENOCD_CONFIG ?= -f board/stm32f3discovery.cfg
# The board's serial port for make monitor: the only USB-serial port there is, unless named.
PORT ?= $(wildcard /dev/ttyUSB* /dev/ttyACM*)

# Host code at -O2 without debug information: the simulator stays fast and the build takes a
# third less time.
CMAKE_HOST = cmake -S . -B $(HOST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	-DFIRMWARE_BUILD_DIR=$(abspath $(FIRMWARE_BUILD))

.PHONY: all deps firmware host run verify flash monitor bench test debug format clean

all: test

deps:
	@tools/install-deps.sh

# The image, its size report with the worst-case stack depth, and the image length and CRC-32 a
# board will report. HSE=bypass builds it for an external 8 MHz clock on OSC_IN instead of a
# crystal.
firmware: deps
	@cmake -S firmware -B $(FIRMWARE_BUILD) -G Ninja -DHSE_MODE=$(HSE) \
		-DCMAKE_TOOLCHAIN_FILE=$(abspath cmake/arm-none-eabi.cmake) >/dev/null
	@cmake --build $(FIRMWARE_BUILD)
	@$(CMAKE_HOST) >/dev/null
	@cmake --build $(HOST_BUILD) --target image-report
	@$(HOST_BUILD)/tools/image-report $(ELF) $(FIRMWARE_BUILD)/crc-selftest.callgraph

host: firmware
	@cmake --build $(HOST_BUILD)

# The firmware on the board simulator for SECONDS virtual seconds: status lines on standard
# output, LED changes and the summary on standard error.
run: firmware
	@cmake --build $(HOST_BUILD) --target f303sim
	@$(HOST_BUILD)/sim/f303sim $(ELF) --seconds $(SECONDS)

# The firmware on the simulated board, judged by crc-monitor as a real board on a serial port is:
# PASS, FAIL or NO SIGNAL, with crc-monitor's exit status. FAULT=NAME[=VALUE] injects a fault.
verify: firmware
	@cmake --build $(HOST_BUILD) --target f303sim crc-monitor >/dev/null
	@$(HOST_BUILD)/sim/f303sim $(ELF) --seconds 5 --timestamps $(if $(FAULT),--fault $(FAULT)) \
		2>$(BUILD)/verify-simulator.log | $(MONITOR) --elf $(ELF) - || \
		{ status=$$?; echo "the simulator's own report: $(BUILD)/verify-simulator.log"; exit $$status; }

# A real board: write the image into its flash with OpenOCD, verify it and start it.
flash: firmware
	@tools/install-deps.sh openocd
	@tools/flash.sh $(ELF) $(OPENOCD_CONFIG)

# A real board's status lines on its serial port, judged by crc-monitor against the build.
monitor: firmware
	@cmake --build $(HOST_BUILD) --target crc-monitor >/dev/null
	@if [ -z "$(PORT)" ]; then \
		echo "monitor: no serial port found (no /dev/ttyUSB* or /dev/ttyACM*): plug in the" \
			"USB-serial adapter, or name its port: make monitor PORT=/dev/ttyUSB0" >&2; exit 2; fi
	@if [ $(words $(PORT)) -gt 1 ]; then \
		echo "monitor: several serial ports ($(PORT)): name the board's, as in" \
			"make monitor PORT=$(firstword $(PORT))" >&2; exit 2; fi
	@$(MONITOR) --elf $(ELF) $(PORT)

# The firmware's costs on the simulated core (self-test battery, image CRC per byte, reset to
# first line), then virtual seconds simulated per wall-clock second for its normal run.
bench: firmware
	@cmake --build $(HOST_BUILD) --target f303sim-bench
	@$(HOST_BUILD)/sim/f303sim-bench $(ELF)

# The firmware on the simulator, stopped at the reset vector, with gdb-multiarch attached and
# `results` defined; USART1 on a pseudo-terminal whose path is printed, for picocom.
debug: firmware
	@cmake --build $(HOST_BUILD) --target f303sim
	@tools/debug-session.sh $(HOST_BUILD)/sim/f303sim $(ELF)

test: host
	@ctest --test-dir $(HOST_BUILD) --output-on-failure -j 2

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD)
