#include "compiler_stack_usage.h"

#include <fstream>
#include <iterator>
#include <regex>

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

}  // namespace

std::map<std::string, Frame> parse_call_graph(std::string_view text) {
    // The label's last line, after a "\n" written as two characters.
    static const std::regex stack_usage(R"(\\n(\d+) bytes \((static|dynamic|dynamic,bounded)\)$)");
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
        const std::string label(quoted(line, "label: \""));
        std::smatch match;
        if (title.empty() || !std::regex_search(label, match, stack_usage)) {
            continue;
        }
        frames[std::string(title)] = {static_cast<uint32_t>(std::stoul(match[1].str())),
                                      match[2].str() != "dynamic"};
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
        frames.merge(parse_call_graph(text));
        found = true;
    }
    if (!found) {
        throw CallGraphError(directory.string() +
                             ": no call-graph file (.ci) from the compiler's -fcallgraph-info");
    }
    return frames;
}

}  // namespace compiler_stack_usage
