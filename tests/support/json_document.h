// JSON documents the programs under test write, parsed in one source: nlohmann::json's parser
// took 3 s to compile in every test source that parsed one, in the sanitizer build.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

// `text` parsed; throws nlohmann::json::parse_error when it is not JSON.
nlohmann::json parse_json(const std::string& text);
