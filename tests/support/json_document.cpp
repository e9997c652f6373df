#include "json_document.h"

#include <nlohmann/json.hpp>

nlohmann::json parse_json(const std::string& text) {
    return nlohmann::json::parse(text);
}
