// Regular expressions (std::regex's ECMAScript grammar) over what the programs under test print
// and write. std::regex is instantiated here once: its templates took seconds to compile in every
// test source that used them, ten in the sanitizer build.
#pragma once

#include <optional>
#include <string>
#include <vector>

// The text a pattern matched, then each group's ("" for a group that took no part).
using TextMatch = std::vector<std::string>;

// The first match of `pattern` in `text`.
std::optional<TextMatch> first_match(const std::string& text, const std::string& pattern);
// The match of `pattern` with the whole of `text`.
std::optional<TextMatch> whole_match(const std::string& text, const std::string& pattern);
// Every match of `pattern` in `text`, in order, none overlapping.
std::vector<TextMatch> all_matches(const std::string& text, const std::string& pattern);
