// A parameterised test's name made from text that may hold any character: GoogleTest takes only
// letters, digits and underscores.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

inline std::string as_test_name(std::string_view text) {
    std::string name(text);
    for (char& c : name) {
        c = std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
    }
    return name;
}
