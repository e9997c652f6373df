# Entry points. Each target installs the Debian packages it needs when they are missing.
# What a target is for goes to standard output: the status lines of `make run`, the report of
# `make firmware`, the verdict of `make verify`, the figures of `make bench`. Build messages go to
# standard error.
SHELL := /bin/bash
.SHELLFLAGS := -o pipefail -c

BUILD ?= build
FIRMWARE_BUILD := $(BUILD)/firmware
HOST_BUILD := $(BUILD)/host
SANITIZE_BUILD := $(BUILD)/sanitize
ELF := $(FIRMWARE_BUILD)/crc-selftest.elf
SECONDS ?= 5
# The 8 MHz HSE input: crystal, or bypass for an external clock into OSC_IN.
HSE ?= crystal
MONITOR := $(HOST_BUILD)/tools/crc-monitor/crc-monitor
CAMPAIGN := $(HOST_BUILD)/tools/f303sim-campaign/f303sim-campaign
CAMPAIGN_DIR := $(BUILD)/campaign
# make campaign's draw from each flash class, and the seed that picks it.
CAMPAIGN_SAMPLE ?= 500
SEED ?= 1
# OpenOCD's configuration of the adapter and the chip: the STM32F3DISCOVERY's own ST-LINK by
# default; for any ST-LINK on an STM32F303xC:
# OPENOCD_CONFIG="-f interface/stlink.cfg -f target/stm32f3x.cfg"
OPENOCD_CONFIG ?= -f board/stm32f3discovery.cfg
# The boards' serial ports for make monitor: the only USB-serial port there is, unless named;
# several named, or all for every one there is.
USB_SERIAL_PORTS = $(wildcard /dev/ttyUSB* /dev/ttyACM*)
PORT ?= $(USB_SERIAL_PORTS)
MONITOR_PORTS = $(if $(filter all,$(PORT)),$(USB_SERIAL_PORTS),$(PORT))

HOST_OPTIONS = -G Ninja -DFIRMWARE_BUILD_DIR=$(abspath $(FIRMWARE_BUILD))
# The sanitizer build is clang's, without optimisation: make sanitize from a clean clone took 382 s
# of processor time against 457 s with GCC at -Og (measured back to back), its tests as fast (the
# emulation is Unicorn's, which is not instrumented), a second compiler's warnings on the host
# code, and clang warns of uninitialised uses without the optimiser, where GCC needs it. The
# sanitizers stop at the first report, so that a test sees it as a failure; line tables for the
# reports' stacks.
SANITIZE_COMPILERS = -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
SANITIZE_FLAGS = -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer \
	-O0 -g1
SANITIZE_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1
# A build with nothing to do says so in a line of its own, which tells nothing here.
BUILD_MESSAGES = | { grep --line-buffered -v '^ninja: no work to do\.$$' >&2 || true; }
# The targets that build the image first and say what they are for on standard output.
IMAGE_FIRST = @$(MAKE) --no-print-directory firmware >&2

.PHONY: all deps configure-firmware firmware images host run verify flash monitor bench campaign \
	test lint coverage sanitize debug format clean

all: test

deps:
	@scripts/install-deps.sh

# On every build, since HSE may differ from the last one; a moment once configured.
configure-firmware: deps
	@cmake -S firmware -B $(FIRMWARE_BUILD) -G Ninja -DHSE_MODE=$(HSE) \
		-DCMAKE_TOOLCHAIN_FILE=$(abspath cmake/arm-none-eabi.cmake) >/dev/null

# Host code optimised, without debug information (the simulator at -O2, the code around it at -Og:
# CMakeLists.txt): the simulator stays fast and the build takes a third less time. Configured once
# (about 2 s, measured); afterwards the build reconfigures itself when a CMake file changes.
$(HOST_BUILD)/build.ninja: | deps
	@echo "configuring the host build in $(HOST_BUILD) (a few seconds)" >&2
	@cmake -S . -B $(HOST_BUILD) $(HOST_OPTIONS) -DCMAKE_BUILD_TYPE=Release >&2

# Afresh when this file changes, since its compilers and flags may have.
$(SANITIZE_BUILD)/build.ninja: Makefile | deps
	@scripts/install-deps.sh clang libclang-rt-dev
	@echo "configuring the sanitizer build in $(SANITIZE_BUILD) (a few seconds)" >&2
	@cmake --fresh -S . -B $(SANITIZE_BUILD) $(HOST_OPTIONS) $(SANITIZE_COMPILERS) \
		-DCMAKE_CXX_FLAGS="$(SANITIZE_FLAGS)" -DONE_TEST_PER_PROGRAM=ON >&2

# The image, its size report with the worst-case stack depth, and the image length and CRC-32 a
# board will report. HSE=bypass builds it for an external 8 MHz clock on OSC_IN instead of a
# crystal.
firmware: configure-firmware $(HOST_BUILD)/build.ninja
	@cmake --build $(FIRMWARE_BUILD) --target crc-selftest $(BUILD_MESSAGES)
	@cmake --build $(HOST_BUILD) --target image-report $(BUILD_MESSAGES)
	@$(HOST_BUILD)/tools/image-report/image-report $(ELF) $(FIRMWARE_BUILD)/crc-selftest.callgraph

# The image and the test images built from the same sources.
images: configure-firmware
	@cmake --build $(FIRMWARE_BUILD) $(BUILD_MESSAGES)

host: firmware images
	@cmake --build $(HOST_BUILD) $(BUILD_MESSAGES)

# The firmware on the board simulator for SECONDS virtual seconds: status lines on standard
# output, the build, the LED changes and the summary on standard error.
run:
	$(IMAGE_FIRST)
	@cmake --build $(HOST_BUILD) --target f303sim $(BUILD_MESSAGES)
	@$(HOST_BUILD)/tools/f303sim/f303sim $(ELF) --seconds $(SECONDS)

# The firmware on the simulated board, judged by crc-monitor as a real board on a serial port is:
# PASS, FAIL or NO SIGNAL, with crc-monitor's exit status (it may stop reading once it has its
# verdict, which ends the simulator). FAULT=NAME[=VALUE] injects a fault, FAULT="A B" two (a
# two-bit flip of the fault campaign); JUNIT=FILE writes the verdict as JUnit XML.
verify:
	$(IMAGE_FIRST)
	@cmake --build $(HOST_BUILD) --target f303sim crc-monitor $(BUILD_MESSAGES)
	@set +o pipefail; \
	$(HOST_BUILD)/tools/f303sim/f303sim $(ELF) --seconds 5 --timestamps $(foreach fault,$(FAULT),--fault $(fault)) \
		2>$(BUILD)/verify-simulator.log | \
		$(MONITOR) --elf $(ELF) --dut -=f303sim $(if $(JUNIT),--junit $(JUNIT)) - || \
		{ status=$$?; echo "the simulator's own report: $(BUILD)/verify-simulator.log"; exit $$status; }

# A real board: write the image into its flash with OpenOCD, verify it and start it.
flash:
	$(IMAGE_FIRST)
	@scripts/install-deps.sh openocd
	@scripts/flash.sh $(ELF) $(OPENOCD_CONFIG)

# Real boards' status lines on their serial ports, judged by crc-monitor against the build, all
# at once; JUNIT=FILE writes the verdicts as JUnit XML.
monitor:
	$(IMAGE_FIRST)
	@cmake --build $(HOST_BUILD) --target crc-monitor $(BUILD_MESSAGES)
	@if [ -z "$(MONITOR_PORTS)" ]; then \
		echo "monitor: no serial port found (no /dev/ttyUSB* or /dev/ttyACM*): plug in the" \
			"USB-serial adapter, or name its port: make monitor PORT=/dev/ttyUSB0" >&2; exit 2; fi
	@if [ "$(origin PORT)" = file ] && [ $(words $(PORT)) -gt 1 ]; then \
		echo "monitor: several serial ports ($(PORT)): name the board's, as in" \
			"make monitor PORT=$(firstword $(PORT)), or judge them all: make monitor PORT=all" >&2; \
		exit 2; fi
	@$(MONITOR) --elf $(ELF) $(if $(JUNIT),--junit $(JUNIT)) $(MONITOR_PORTS)

# The firmware's costs on the simulated core (self-test battery, image CRC per byte, reset to
# first line), then virtual seconds simulated per wall-clock second for its normal run, with
# and without idle skipping, and the simulator's start-up time; then the fault campaign's runs per
# second on a fixed sample.
bench:
	$(IMAGE_FIRST)
	@cmake --build $(HOST_BUILD) --target f303sim f303sim-bench $(BUILD_MESSAGES)
	@$(HOST_BUILD)/tools/f303sim-bench/f303sim-bench $(ELF)
	@cmake --build $(HOST_BUILD) --target f303sim-campaign $(BUILD_MESSAGES)
	@echo "fault campaign, 200 single-bit flash faults (seed 1) on $(shell nproc) threads:"
	@$(CAMPAIGN) $(ELF) --classes flash-bit-flip --sample 200 -j $(shell nproc) 2>&1 >/dev/null | \
		grep 'runs per second'

# What the self-test catches: every fault of the CRC unit, and SEED's sample of CAMPAIGN_SAMPLE
# faults from each flash class (FULL=1: every single-bit flip and erased word, and a larger sample
# of two-bit flips), on one board per core. The table on standard output, every fault's outcome in
# build/campaign/campaign.json, the flash map in build/campaign/flash-map.svg. Exit status 1 when a
# fault was silent.
campaign:
	$(IMAGE_FIRST)
	@cmake --build $(HOST_BUILD) --target f303sim-campaign $(BUILD_MESSAGES)
	@mkdir -p $(CAMPAIGN_DIR)
	@$(CAMPAIGN) $(ELF) -j $(shell nproc) --seed $(SEED) $(if $(FULL),,--sample $(CAMPAIGN_SAMPLE)) \
		--json $(CAMPAIGN_DIR)/campaign.json --svg $(CAMPAIGN_DIR)/flash-map.svg

# The firmware on the simulator, stopped at the reset vector, with gdb-multiarch attached and
# `results` defined; USART1 on a pseudo-terminal whose path is printed, for picocom.
debug:
	$(IMAGE_FIRST)
	@cmake --build $(HOST_BUILD) --target f303sim gdb-commands-file $(BUILD_MESSAGES)
	@scripts/debug-session.sh $(HOST_BUILD)/tools/f303sim/f303sim $(ELF) \
		$(HOST_BUILD)/crc-selftest.gdb

# Every test but the static checks, four at a time on two cores: many of them spend much of their
# time waiting on a socket, a paced run or a time-out. CTest's JUnit report goes to
# build/host/test-results.xml for CI.
test: host
	@ctest --test-dir $(HOST_BUILD) --output-on-failure -j 4 -LE lint \
		--output-junit $(abspath $(HOST_BUILD))/test-results.xml

# The static checks (clang-format, clang-tidy, cppcheck), one per core. They read the sources and
# the compile commands, not what the build makes; the host build is configured again first if a
# source has appeared or gone, which gives it its clang-tidy check.
lint: configure-firmware $(HOST_BUILD)/build.ninja
	@cmake --build $(HOST_BUILD) --target build.ninja $(BUILD_MESSAGES)
	@ctest --test-dir $(HOST_BUILD) --output-on-failure -j $(shell nproc) -L lint

# The firmware tests on the simulated board with coverage recorded, merged into
# build/coverage/index.html; the totals, the lines never executed and the deepest stack.
coverage:
	@$(MAKE) --no-print-directory host >&2
	@scripts/install-deps.sh lcov
	@scripts/coverage.sh $(HOST_BUILD) $(BUILD)/coverage

# The host code built with AddressSanitizer and UndefinedBehaviorSanitizer in a build of its
# own, and make test's tests run with it, a test program at a time (tests/CMakeLists.txt), four
# at a time as make test runs them.
sanitize: images $(SANITIZE_BUILD)/build.ninja
	@cmake --build $(SANITIZE_BUILD) $(BUILD_MESSAGES)
	@$(SANITIZE_ENV) ctest --test-dir $(SANITIZE_BUILD) --output-on-failure -j 4 -LE lint

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD)
