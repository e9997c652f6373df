#include "compiler_stack_usage.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <optional>

namespace compiler_stack_usage {
namespace {

// The quoted value following `key` on a node line, without its quotes.
std::string_view quoted(std::string_view line, std::string_view key) {
    const size_t start = line.find(key);
    if (start == std::string_view::npos) {
        return {};
    }
    const size_t begin = start + key.size();
    const size_t end = line.find('"', begin);
    return end == std::string_view::npos ? std::string_view{} : line.substr(begin, end - begin);
}

// The frame a node's label ends with, "160 bytes (static)" on the label's last line after a "\n"
// written as two characters; none when the label has no such line. A figure too large for a
// 32-bit address space is no frame of this chip's and refuses the file.
std::optional<Frame> frame_of(std::string_view title, std::string_view label) {
    const size_t line = label.rfind("\\n");
    if (line == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view usage = label.substr(line + 2);
    uint32_t bytes = 0;
    const auto [digits_end, error] =
        std::from_chars(usage.data(), usage.data() + usage.size(), bytes);
    if (digits_end == usage.data()) {
        return std::nullopt;
    }
    if (error == std::errc::result_out_of_range) {
        throw CallGraphError(std::string(title) + ": a frame of " +
                             std::string(usage.substr(0, usage.find(' '))) +
                             " bytes is beyond a 32-bit address space");
    }
    const std::string_view kind = usage.substr(static_cast<size_t>(digits_end - usage.data()));
    if (kind == " bytes (static)" || kind == " bytes (dynamic,bounded)") {
        return Frame{bytes, true};
    }
    if (kind == " bytes (dynamic)") {
        return Frame{bytes, false};
    }
    return std::nullopt;
}

}  // namespace

std::map<std::string, Frame> parse_call_graph(std::string_view text) {
    std::map<std::string, Frame> frames;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (!line.starts_with("node: {")) {
            continue;
        }
        // A local function's title is prefixed with its unit's object file and a colon.
        std::string_view title = quoted(line, "title: \"");
        title = title.substr(title.rfind(':') + 1);
        if (title.empty()) {
            continue;
        }
        if (const std::optional<Frame> frame = frame_of(title, quoted(line, "label: \""))) {
            frames[std::string(title)] = *frame;
        }
    }
    return frames;
}

std::map<std::string, Frame> read_call_graph_directory(const std::filesystem::path& directory) {
    std::error_code error;
    if (!std::filesystem::is_directory(directory, error)) {
        throw CallGraphError(directory.string() + ": no such directory");
    }
    std::map<std::string, Frame> frames;
    bool found = false;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        if (entry.path().extension() != ".ci") {
            continue;
        }
        std::ifstream file(entry.path());
        if (!file) {
            throw CallGraphError(entry.path().string() + ": cannot be read");
        }
        const std::string text{std::istreambuf_iterator<char>(file),
                               std::istreambuf_iterator<char>()};
        try {
            frames.merge(parse_call_graph(text));
        } catch (const CallGraphError& refusal) {
            throw CallGraphError(entry.path().string() + ": " + refusal.what());
        }
        found = true;
    }
    if (!found) {
        throw CallGraphError(directory.string() +
                             ": no call-graph file (.ci) from the compiler's -fcallgraph-info");
    }
    return frames;
}

}  // namespace compiler_stack_usage
