// How fast the simulator runs the firmware's normal operation: virtual seconds simulated per
// wall-clock second, with idle-loop skipping and, for comparison, without it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "simulation.h"

namespace {

struct Measure {
    // Covers only the run itself, not the loading of the image or the building of the simulation.
    double wall_seconds;
    f303sim::RunSummary summary;
};

// Builds a simulation of its own on each call, so the two runs share no state and the second does
// not start where the first stopped.
Measure measure(const f303sim::ElfImage& image, double seconds, bool skip_idle) {
    f303sim::Simulation simulation(image, f303sim::FaultPlan{});
    simulation.cpu().set_idle_skipping(skip_idle);
    f303sim::RunLimits limits;
    limits.duration = static_cast<f303sim::Picoseconds>(
        seconds * static_cast<double>(f303sim::PICOSECONDS_PER_SECOND));
    const auto start = std::chrono::steady_clock::now();
    f303sim::RunSummary summary = simulation.run(limits);
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    return {wall.count(), std::move(summary)};
}

// The rate is virtual time over wall time: 20 virtual seconds in 0.5 wall seconds print as 40.0.
void print(const char* label, double seconds, const Measure& run) {
    std::printf(
        "%-22s %6.2f virtual s in %7.3f wall s: %8.1f virtual seconds per second "
        "(%zu status lines)\n",
        label, seconds, run.wall_seconds, seconds / run.wall_seconds, run.summary.lines.size());
}

}  // namespace

// Exit status 2 means a usage error or an exception, 1 a skipping run that gave no status lines, 0
// otherwise.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: f303sim-bench FIRMWARE.elf [VIRTUAL_SECONDS]\n");
        return 2;
    }
    try {
        const double seconds = argc > 2 ? std::strtod(argv[2], nullptr) : 20.0;
        const f303sim::ElfImage image = f303sim::ElfImage::load(argv[1]);
        const Measure skipping = measure(image, seconds, true);
        print("idle loops skipped", seconds, skipping);
        // A quarter of the time, 5 virtual seconds for the default 20; print() divides by each
        // run's own length, so the two rates still compare.
        const double short_run = seconds / 4;
        const Measure stepping = measure(image, short_run, false);
        print("every loop executed", short_run, stepping);
        // A run that sent nothing measured nothing worth knowing.
        return skipping.summary.lines.empty() ? 1 : 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "f303sim-bench: %s\n", error.what());
        return 2;
    }
}
