// The files a run writes besides its standard output and its messages: the summary as JSON
// (--json), the pins as a Value Change Dump (--vcd), the coverage tracefile (--coverage) and the
// register traffic (--trace-regs).
//
// Before the run each is refused when it cannot be written, or when it would overwrite the
// firmware file or another output's file, by whatever name (a link, another spelling of the
// path). Each is begun then, so that a file that takes no bytes (/dev/full) is found out before
// anything is simulated, and completed after the run; one that cannot be completed (a disk that
// fills) is removed rather than left cut short, where a reader would take it for a result.
#pragma once

#include <fstream>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "coverage_recorder.h"
#include "elf_image.h"
#include "input_error.h"
#include "pin_trace.h"
#include "register_trace.h"
#include "simulation.h"

namespace f303sim {

class OutputError : public InputError {
  public:
    using InputError::InputError;
};

// The path of each output asked for; empty for one not asked for.
struct OutputPaths {
    std::string json;
    std::string vcd;
    std::string coverage;
    std::string register_trace;
    std::set<std::string> traced_peripherals;  // every modelled one when empty
};

// One file written for the run: created or emptied when opened, removed when it goes unless it
// was completed.
class OutputFile {
  public:
    // Throws OutputError when the file cannot be opened for writing.
    explicit OutputFile(std::string path);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    const std::string& path() const { return path_; }
    std::ostream& stream() { return stream_; }
    // Throws OutputError when what was written so far did not all reach the file.
    void flush();
    // Closes the file whole; otherwise removes it and says why, in one line.
    std::optional<std::string> complete();
    // Gives up the file for `problem`: removes it, and says so after the problem.
    std::string abandon(const std::string& problem);

  private:
    bool remove_if_regular();

    std::string path_;
    std::ofstream stream_;
    bool completed_ = false;
};

class RunOutputs {
  public:
    // Refuses outputs that share a file with the firmware or with each other, and coverage of
    // an image without a debug line table; then opens each output and writes its first bytes.
    // Throws OutputError or ElfError. Records the board's pins and coverage from now on.
    RunOutputs(const OutputPaths& paths, const ElfImage& image, Simulation& simulation,
               const std::string& test_name);

    // Completes every file, each whole or removed, the JSON file with `document`: one line for
    // each that could not be written.
    std::vector<std::string> finish(const RunSummary& summary, const nlohmann::json& document);

  private:
    const ElfImage& image_;
    std::optional<OutputFile> json_;
    std::optional<OutputFile> vcd_;
    std::optional<PinTrace> trace_;
    std::optional<OutputFile> coverage_;
    const CoverageRecorder* recorder_ = nullptr;
    std::optional<OutputFile> register_file_;
    std::optional<RegisterTrace> register_trace_;
};

}  // namespace f303sim
