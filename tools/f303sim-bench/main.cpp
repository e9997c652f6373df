// How fast the simulator runs the firmware's normal operation: virtual seconds simulated per
// wall-clock second, with idle-loop skipping, with coverage recorded as well and, for
// comparison, without skipping (--exact), where every simulated instruction is executed and
// the emulator's speed shows as instructions per second, and what a run costs before and after
// simulating anything (f303sim's start-up). And what the firmware's own work costs in instructions
// (one per core clock on the simulated core): the self-test battery, the CRC-32 of its flash image
// per byte, and the time from reset to the first status line.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "exit_status.h"
#include "memory_map.h"
#include "simulation.h"

namespace {

using f303sim::CoreRegister;
using f303sim::Cpu;

// The streaming front end's one-shot CRC-32, Crc32_Bytes(bytes, length), as the compiler names
// it; the image CRC is its call on the flash base.
constexpr const char* ONE_SHOT_CRC = "_ZN12_GLOBAL__N_111Crc32_BytesEPKhm";
// Far more than the firmware needs from reset to its first line.
constexpr f303sim::Picoseconds FIRST_LINE_LIMIT = f303sim::milliseconds(5000);

struct Measure {
    double wall_seconds;
    double cpu_seconds;  // of this process, which runs the simulation on one thread
    f303sim::RunSummary summary;
};

double process_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

enum class Coverage { Off, Recorded };

Measure measure(const f303sim::ElfImage& image, double seconds, bool skip_idle,
                Coverage coverage = Coverage::Off) {
    f303sim::Simulation simulation(image, f303sim::FaultPlan{});
    simulation.cpu().set_idle_skipping(skip_idle);
    if (coverage == Coverage::Recorded) {
        simulation.record_coverage();
    }
    f303sim::RunLimits limits;
    limits.duration = static_cast<f303sim::Picoseconds>(
        seconds * static_cast<double>(f303sim::PICOSECONDS_PER_SECOND));
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = process_cpu_seconds();
    f303sim::RunSummary summary = simulation.run(limits);
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    return {wall.count(), process_cpu_seconds() - cpu_start, std::move(summary)};
}

void print(const char* label, double seconds, const Measure& run) {
    std::printf(
        "%-22s %6.2f virtual s in %7.3f wall s: %8.1f virtual seconds per second "
        "(%zu status lines)\n",
        label, seconds, run.wall_seconds, seconds / run.wall_seconds, run.summary.lines.size());
}

// Only where no loop is skipped is every core cycle an instruction the emulator executed: its
// rate per second of wall-clock time and, steadier on a shared machine, of processor time.
void print_with_instruction_rate(const char* label, double seconds, const Measure& run) {
    const auto instructions = static_cast<double>(run.summary.cycles);
    std::printf(
        "%-22s %6.2f virtual s in %7.3f wall s: %8.1f virtual seconds per second, %.0f MIPS "
        "(%.0f per CPU s; %zu status lines)\n",
        label, seconds, run.wall_seconds, seconds / run.wall_seconds,
        instructions / run.wall_seconds / 1e6, instructions / run.cpu_seconds / 1e6,
        run.summary.lines.size());
}

struct FirmwareCosts {
    uint64_t battery_instructions;    // from the return of MX_CRC_Init to the image CRC
    uint64_t image_crc_instructions;  // from the entry of the image CRC to its return
    uint32_t image_bytes;
    f303sim::Picoseconds first_line;  // from reset to the first character of the first line
};

// Stops the core before the next block at `address`; other stops set earlier are passed.
void run_to(Cpu& cpu, uint32_t address, const char* what) {
    cpu.stop_on_reaching(address);
    for (;;) {
        const Cpu::Stop stop = cpu.run_until(FIRST_LINE_LIMIT);
        if (stop != Cpu::Stop::Reached) {
            throw std::runtime_error(std::string("the firmware never reached ") + what);
        }
        if (cpu.read_register(CoreRegister::PC) == address) {
            return;
        }
    }
}

// The address a function that has just been entered returns to.
uint32_t return_address(const Cpu& cpu) {
    return cpu.read_register(CoreRegister::LR) & ~1U;
}

FirmwareCosts measure_firmware(const f303sim::ElfImage& image) {
    f303sim::Simulation simulation(image, f303sim::FaultPlan{});
    Cpu& cpu = simulation.cpu();
    const auto code = [&image](const char* function) {
        return image.require_symbol(function).value & ~1U;  // without the Thumb bit
    };
    run_to(cpu, code("MX_CRC_Init"), "MX_CRC_Init");
    run_to(cpu, return_address(cpu), "the return of MX_CRC_Init");
    const uint64_t battery_start = cpu.cycles();
    do {
        run_to(cpu, code(ONE_SHOT_CRC), "the image CRC");
    } while (cpu.read_register(CoreRegister::R0) != f303sim::FLASH_BASE);
    FirmwareCosts costs{};
    costs.battery_instructions = cpu.cycles() - battery_start;
    costs.image_bytes = cpu.read_register(CoreRegister::R1);
    const uint64_t crc_start = cpu.cycles();
    run_to(cpu, return_address(cpu), "the return of the image CRC");
    costs.image_crc_instructions = cpu.cycles() - crc_start;
    const f303sim::RunSummary summary = simulation.run({FIRST_LINE_LIMIT - cpu.now(), uint64_t{1}});
    if (summary.lines.empty()) {
        throw std::runtime_error("the firmware sent no status line");
    }
    costs.first_line = summary.lines.front().time;
    return costs;
}

void print(const FirmwareCosts& costs) {
    std::printf("%-22s %10llu instructions\n", "self-test battery",
                static_cast<unsigned long long>(costs.battery_instructions));
    std::printf("%-22s %10llu instructions for %u bytes: %.2f instructions per byte\n", "image CRC",
                static_cast<unsigned long long>(costs.image_crc_instructions), costs.image_bytes,
                static_cast<double>(costs.image_crc_instructions) / costs.image_bytes);
    std::printf("%-22s %10.3f virtual ms\n", "reset to first line",
                static_cast<double>(costs.first_line) / 1e9);
}

// A run of f303sim short enough to simulate next to nothing: what it takes is loading the
// program and the image, setting up the core and the board, and judging the run at its end.
constexpr const char* START_UP_RUN_SECONDS = "0.000001";
// Runs of a few milliseconds on a shared machine: the median of many.
constexpr size_t START_UP_RUNS = 21;

struct StartUp {
    double wall_ms;  // from starting the process to its exit
    double cpu_ms;   // user and system time of the process
};

double milliseconds_of(const timeval& time) {
    return static_cast<double>(time.tv_sec) * 1e3 + static_cast<double>(time.tv_usec) / 1e3;
}

StartUp run_briefly(const std::filesystem::path& simulator, const std::string& elf) {
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&quiet, STDOUT_FILENO, STDERR_FILENO);
    std::string program = simulator.string();
    std::string image = elf;
    std::string option = "--seconds";
    std::string seconds = START_UP_RUN_SECONDS;
    char* const arguments[] = {program.data(), image.data(), option.data(), seconds.data(),
                               nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t child = 0;
    const int error = posix_spawn(&child, program.c_str(), &quiet, nullptr, arguments, environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (error != 0) {
        throw std::runtime_error("cannot run " + program + ": " + std::strerror(error));
    }
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    const std::chrono::duration<double, std::milli> wall = std::chrono::steady_clock::now() - start;
    // Such a run ends before the self-test has finished, which f303sim's exit status says.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != f303sim::EXIT_NO_VERDICT) {
        throw std::runtime_error(program + " did not end its run of " + START_UP_RUN_SECONDS +
                                 " s as one without a verdict");
    }
    return {wall.count(), milliseconds_of(usage.ru_utime) + milliseconds_of(usage.ru_stime)};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

StartUp measure_start_up(const std::filesystem::path& simulator, const std::string& elf) {
    std::vector<double> wall;
    std::vector<double> cpu;
    for (size_t i = 0; i < START_UP_RUNS; ++i) {
        const StartUp run = run_briefly(simulator, elf);
        wall.push_back(run.wall_ms);
        cpu.push_back(run.cpu_ms);
    }
    return {median(wall), median(cpu)};
}

// The f303sim of the same build: its folder is beside this program's. Found from where this
// program is rather than built in, so that its compiled code is the same in every clone.
std::filesystem::path simulator_of_this_build() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "f303sim" /
           "f303sim";
}

void print(const StartUp& start_up) {
    std::printf("%-22s %10.1f wall ms, %.1f ms of CPU (median of %zu runs of f303sim for %s s)\n",
                "simulator start-up", start_up.wall_ms, start_up.cpu_ms, START_UP_RUNS,
                START_UP_RUN_SECONDS);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: f303sim-bench FIRMWARE.elf [VIRTUAL_SECONDS]\n"
                     "f303sim, whose start-up is measured, is the one built with "
                     "f303sim-bench\n");
        return 2;
    }
    try {
        const double seconds = argc > 2 ? std::strtod(argv[2], nullptr) : 20.0;
        const f303sim::ElfImage image = f303sim::ElfImage::load(argv[1]);
        print(measure_firmware(image));
        const Measure skipping = measure(image, seconds, true);
        print("idle loops skipped", seconds, skipping);
        print("coverage recorded", seconds, measure(image, seconds, true, Coverage::Recorded));
        const double short_run = seconds / 4;
        const Measure stepping = measure(image, short_run, false);
        print_with_instruction_rate("every loop executed", short_run, stepping);
        print(measure_start_up(simulator_of_this_build(), argv[1]));
        // A run that sent nothing measured nothing worth knowing.
        return skipping.summary.lines.empty() ? 1 : 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "f303sim-bench: %s\n", error.what());
        return 2;
    }
}
