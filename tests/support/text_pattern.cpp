/*
 * Compiles the pattern on each call, searches the text and returns the groups as strings of their
 * own; a malformed pattern throws std::regex_error.
 */
#include "text_pattern.h"

#include <regex>

namespace {

TextMatch groups_of(const std::smatch& match) {
    // An smatch holds only iterators into the searched text, so the groups are copied out.
    return {match.begin(), match.end()};
}

}  // namespace

std::optional<TextMatch> first_match(const std::string& text, const std::string& pattern) {
    std::smatch match;
    if (!std::regex_search(text, match, std::regex(pattern))) {
        return std::nullopt;
    }
    return groups_of(match);
}

std::optional<TextMatch> whole_match(const std::string& text, const std::string& pattern) {
    std::smatch match;
    if (!std::regex_match(text, match, std::regex(pattern))) {
        return std::nullopt;
    }
    return groups_of(match);
}

std::vector<TextMatch> all_matches(const std::string& text, const std::string& pattern) {
    // Needs a name, since the iterators keep a pointer to it.
    const std::regex expression(pattern);
    std::vector<TextMatch> matches;
    for (auto match = std::sregex_iterator(text.begin(), text.end(), expression);
         match != std::sregex_iterator(); ++match) {
        matches.push_back(groups_of(*match));
    }
    return matches;
}
