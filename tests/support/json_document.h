// JSON documents the programs under test write, read through this class, whose code is compiled
// once, in json_document.cpp: nlohmann::json's templates took about 3 s to compile in every test
// source that read a document. A member or element the document lacks, or a value of another
// type than the one asked for, throws: the test fails rather than reading a null or a zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

class JsonValue {
  public:
    JsonValue();  // null, until a document is assigned

    JsonValue operator[](const std::string& key) const;  // an object's member
    JsonValue operator[](std::size_t index) const;       // an array's element
    std::vector<JsonValue> elements() const;             // an array's elements
    std::size_t size() const;                            // an array's or an object's

    bool is_null() const;
    bool is_number() const;
    bool boolean() const;
    uint64_t unsigned_number() const;
    double number() const;     // any number's
    std::string text() const;  // a string's
    // The value written out, the same for equal values (an object's members in key order).
    std::string dump() const;

  private:
    friend JsonValue parse_json(const std::string& text);
    JsonValue(std::shared_ptr<const nlohmann::json> document, const nlohmann::json& value);

    std::shared_ptr<const nlohmann::json> document_;  // keeps `value_` alive
    const nlohmann::json* value_;
};

// `text` parsed; throws nlohmann::json::parse_error when it is not JSON.
JsonValue parse_json(const std::string& text);

// `document` with the JSON text `value` at JSON pointer `pointer`, in place of what was there or
// added: a document a program wrote, forged.
std::string with_value(const std::string& document, const std::string& pointer,
                       const std::string& value);
