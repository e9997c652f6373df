/*
 * Carries one run from its options to an exit status. run_firmware parses the faults, loads the
 * image, builds the simulation with its observer, prepares the board and runs it, either directly
 * or through a live session. The finished board then goes to report, which reads the results
 * record out of it, judges it, prints the summary, finishes the output files and picks the status.
 */
#include "firmware_run.h"

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "console_output.h"
#include "exit_status.h"
#include "firmware_setup.h"
#include "live_session.h"
#include "record_verdict.h"
#include "report.h"
#include "results_record.h"
#include "run_outputs.h"
#include "tcp_endpoint.h"

namespace f303sim {
namespace {

std::optional<LiveSession> open_live_session(const std::optional<LiveOptions>& options,
                                             SimulationObserver& output) {
    if (!options) {
        return std::nullopt;
    }
    std::optional<LiveSession> session(std::in_place, *options, output);
    // Told before the run starts, so that a terminal can be connected in time: a pty's name is not
    // known until the system has given it. Without a place to tell, the line is left out.
    if (const auto where = session->uart_where()) {
        std::fprintf(stderr, "f303sim: USART1 on %s\n", where->c_str());
    }
    return session;
}

// A run's name in its coverage tracefile: the firmware and the faults injected.
std::string test_name(const std::string& firmware, const std::vector<std::string>& faults) {
    // For "build/crc.elf" with the faults "a" and "b=1" this gives "crc_a_b=1": directory and
    // extension are dropped, and the faults keep the order they were given in.
    std::string name = std::filesystem::path(firmware).stem().string();
    for (const std::string& fault : faults) {
        name += "_" + fault;
    }
    return name;
}

// Used when neither an unwritten file nor a stop by the firmware has already settled the status.
int exit_status(selftest::RecordVerdict::Outcome outcome) {
    switch (outcome) {
        case selftest::RecordVerdict::Outcome::Pass:
            return EXIT_PASS;
        case selftest::RecordVerdict::Outcome::Fail:
            return EXIT_FAIL;
        case selftest::RecordVerdict::Outcome::None:
            break;
    }
    return EXIT_NO_VERDICT;
}

// The summary with the record's verdict on standard error and in the output files; the exit
// status they give.
int report(const RunSummary& summary, const Simulation& simulation, const ElfImage& image,
           RunOutputs& files) {
    const std::vector<selftest::MemberValue> record =
        selftest::read_record(simulation.board(), image);
    const selftest::RecordVerdict verdict = selftest::judge_record(record, summary, image);
    // Printed before the files are finished, so the verdict is seen even when a file cannot be
    // written.
    std::fprintf(stderr, "f303sim: %s%s", summary_text(summary).c_str(),
                 selftest::record_text(record, verdict).c_str());
    nlohmann::json document = summary_json(summary, image.path());
    // Puts the record's keys beside the summary's at the top level; a key present in both would
    // take the record's value.
    document.update(selftest::record_json(record, verdict));
    const std::vector<std::string> unwritten = files.finish(summary, document);
    for (const std::string& problem : unwritten) {
        std::fprintf(stderr, "f303sim: %s\n", problem.c_str());
    }
    // The order of these checks sets which status wins. A board that halted while its JSON file
    // could not be written gives 2, not 3, and a halted board gives 3 even if its record would
    // pass.
    if (!unwritten.empty()) {
        return EXIT_BAD_INPUT;
    }
    if (Simulation::stopped_by_firmware(summary.end)) {
        return EXIT_HALTED;
    }
    return exit_status(verdict.outcome);
}

}  // namespace

int run_firmware(const Options& options, StopRequests& requests) {
    try {
        // Parsed first, so a bad fault is refused before the image is read or a port opened.
        const selftest::Faults faults = selftest::parse_faults(options.faults);
        const ElfImage image = ElfImage::load(options.firmware);
        // The order of these declarations matters: locals are destroyed in reverse, so the output
        // and the session outlive the simulation that is handed a pointer to one of them.
        ConsoleOutput output(options.timestamps, requests);
        std::optional<LiveSession> session = open_live_session(options.live, output);
        // With a live session the simulation reports to the session, which was itself given the
        // output; otherwise it reports to the output directly. The cast gives both branches one
        // pointer type.
        Simulation simulation(image, faults.plan,
                              session ? &*session : static_cast<SimulationObserver*>(&output));
        selftest::set_up(simulation, image, faults);
        simulation.cpu().set_idle_skipping(!options.exact);
        RunOutputs files(options.outputs, image, simulation,
                         test_name(options.firmware, options.faults));
        const RunSummary summary = session
                                       ? session->run(simulation, image, options.limits, &requests)
                                       : simulation.run(options.limits, &requests);
        output.finish();
        return report(summary, simulation, image, files);
    } catch (const InputError& error) {
        std::fprintf(stderr, "f303sim: %s\n", error.what());
        return EXIT_BAD_INPUT;
    } catch (const ListenError& error) {
        std::fprintf(stderr, "f303sim: --gdb: %s\n", error.what());
        return EXIT_BAD_INPUT;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "f303sim: internal error: %s\n", error.what());
        return EXIT_INTERNAL;
    }
}

}  // namespace f303sim
