#include "run_outputs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "board_wiring.h"
#include "lcov_tracefile.h"

namespace f303sim {
namespace {

namespace fs = std::filesystem;

// Links followed at most to where a file would be created, as the kernel follows them.
constexpr int MAX_LINKS = 40;

// After a write or an open failed, which leaves the reason in errno.
std::string cannot_write(const std::string& path) {
    return "cannot write " + path + ": " + std::strerror(errno);
}

// What a path names, as text to compare: the file itself (its device and inode) when it exists,
// so that a link or another spelling of its path compares equal; otherwise where it would be
// created, links followed.
std::string file_identity(const fs::path& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) == 0) {
        return "file " + std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
    }
    fs::path created = path;
    std::error_code error;
    for (int links = 0; links < MAX_LINKS && fs::is_symlink(created, error); ++links) {
        const fs::path target = fs::read_symlink(created, error);
        created = target.is_absolute() ? target : created.parent_path() / target;
    }
    const fs::path absolute = fs::absolute(created, error);
    const fs::path resolved = fs::weakly_canonical(absolute, error);
    return "path " + (error ? absolute.lexically_normal() : resolved).string();
}

// A file written by two outputs would hold neither whole; one written over the firmware would
// destroy the image being run.
void refuse_shared_files(const ElfImage& image, const OutputPaths& paths) {
    const std::string firmware = file_identity(image.path());
    struct Output {
        std::string given;  // the option and its path, as the messages name it
        std::string identity;
    };
    std::vector<Output> outputs;
    for (const auto& [option, path] :
         {std::pair{"--json", &paths.json}, std::pair{"--vcd", &paths.vcd},
          std::pair{"--coverage", &paths.coverage},
          std::pair{"--trace-regs", &paths.register_trace}}) {
        if (path->empty()) {
            continue;
        }
        const Output output{std::string(option) + " " + *path, file_identity(*path)};
        if (output.identity == firmware) {
            throw OutputError(std::string(option) + ": " + *path + " is the firmware file " +
                              image.path() + ", which the run would overwrite");
        }
        const auto earlier = std::find_if(
            outputs.begin(), outputs.end(),
            [&output](const Output& other) { return other.identity == output.identity; });
        if (earlier != outputs.end()) {
            throw OutputError(earlier->given + " and " + output.given + " name the same file");
        }
        outputs.push_back(output);
    }
}

}  // namespace

OutputFile::OutputFile(std::string path)
    : path_(std::move(path)), stream_(path_, std::ios::binary) {
    if (!stream_) {
        throw OutputError(cannot_write(path_));
    }
}

OutputFile::~OutputFile() {
    if (!completed_) {
        remove_if_regular();
    }
}

void OutputFile::flush() {
    stream_.flush();
    if (!stream_) {
        throw OutputError(cannot_write(path_));
    }
}

std::optional<std::string> OutputFile::complete() {
    stream_.close();
    if (stream_) {
        completed_ = true;
        return std::nullopt;
    }
    return abandon(cannot_write(path_));
}

std::string OutputFile::abandon(const std::string& problem) {
    completed_ = true;
    return remove_if_regular() ? problem + " (the file is removed)" : problem;
}

// A device or a pipe holds no file to leave cut short.
bool OutputFile::remove_if_regular() {
    std::error_code error;
    return fs::is_regular_file(path_, error) && fs::remove(path_, error);
}

RunOutputs::RunOutputs(const OutputPaths& paths, const ElfImage& image, Simulation& simulation,
                       const std::string& test_name)
    : image_(image) {
    refuse_shared_files(image, paths);
    if (!paths.coverage.empty()) {
        require_line_table(image);
    }
    if (!paths.vcd.empty()) {
        vcd_.emplace(paths.vcd);
        try {
            trace_.emplace(simulation.board(), vcd_->stream(),
                           std::vector<WiredPin>{{selftest::LED, "LED", std::nullopt}});
        } catch (const PinTraceError& error) {
            throw OutputError(paths.vcd + ": " + error.what());
        }
        vcd_->flush();
    }
    // The summary is a JSON object: its opening brace goes out now.
    if (!paths.json.empty()) {
        json_.emplace(paths.json);
        json_->stream() << '{';
        json_->flush();
    }
    if (!paths.register_trace.empty()) {
        register_file_.emplace(paths.register_trace);
        try {
            register_trace_.emplace(simulation.board(), register_file_->stream(),
                                    paths.traced_peripherals);
        } catch (const RegisterTraceError& error) {
            throw OutputError("--trace-regs: " + std::string(error.what()));
        }
    }
    if (!paths.coverage.empty()) {
        coverage_.emplace(paths.coverage);
        start_lcov(coverage_->stream(), test_name);
        coverage_->flush();
        recorder_ = &simulation.record_coverage();
    }
}

std::vector<std::string> RunOutputs::finish(const RunSummary& summary,
                                            const nlohmann::json& document) {
    std::vector<std::string> problems;
    const auto complete = [&problems](OutputFile& file) {
        if (std::optional<std::string> problem = file.complete()) {
            problems.push_back(*problem);
        }
    };
    if (vcd_) {
        try {
            trace_->finish(summary.virtual_time);
            complete(*vcd_);
        } catch (const PinTraceError& error) {
            problems.push_back(vcd_->abandon(vcd_->path() + ": " + error.what()));
        }
    }
    if (coverage_) {
        write_lcov_records(coverage_->stream(), image_, *recorder_);
        complete(*coverage_);
    }
    if (register_file_) {
        complete(*register_file_);
    }
    if (json_) {
        const std::string text = document.dump(2);
        json_->stream() << std::string_view(text).substr(1) << "\n";  // after the opening brace
        complete(*json_);
    }
    return problems;
}

}  // namespace f303sim
