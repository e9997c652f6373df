/*
 * Hands out parts of a parsed JSON document as small handles, each a pointer to one value plus a
 * share in the ownership of the whole tree. `parse_json` makes the root handle, and indexing or
 * listing elements passes the same share on, so a handle stays usable after the one it came from
 * is gone. Readers check the value's type before taking it. `with_value` works on text and a tree
 * of its own, so it changes no handle.
 */
#include "json_document.h"

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

namespace {

// Compares the exact stored type and returns the same reference, so a check and a read can be
// chained without copying the value.
const nlohmann::json& of_type(const nlohmann::json& value, nlohmann::json::value_t type,
                              const char* wanted) {
    if (value.type() != type) {
        throw std::runtime_error(std::string("not ") + wanted + ": " + value.dump());
    }
    return value;
}

}  // namespace

// Points at a real JSON null rather than at nothing, so a default handle can be queried like any
// other.
JsonValue::JsonValue() : JsonValue(parse_json("null")) {}

JsonValue::JsonValue(std::shared_ptr<const nlohmann::json> document, const nlohmann::json& value)
    : document_(std::move(document)), value_(&value) {}

JsonValue JsonValue::operator[](const std::string& key) const {
    const nlohmann::json& object = of_type(*value_, nlohmann::json::value_t::object, "an object");
    const auto member = object.find(key);
    // The lookup uses `find` because a const nlohmann::json must not be indexed with a key it
    // lacks.
    if (member == object.end()) {
        throw std::out_of_range("no member \"" + key + "\" in " + object.dump());
    }
    return {document_, *member};
}

JsonValue JsonValue::operator[](std::size_t index) const {
    const nlohmann::json& array = of_type(*value_, nlohmann::json::value_t::array, "an array");
    if (index >= array.size()) {
        throw std::out_of_range("no element " + std::to_string(index) + " in " + array.dump());
    }
    return {document_, array[index]};
}

std::vector<JsonValue> JsonValue::elements() const {
    std::vector<JsonValue> elements;
    for (const nlohmann::json& element :
         of_type(*value_, nlohmann::json::value_t::array, "an array")) {
        elements.push_back({document_, element});
    }
    return elements;
}

std::size_t JsonValue::size() const {
    if (!value_->is_array() && !value_->is_object()) {
        throw std::runtime_error("not an array or an object: " + value_->dump());
    }
    return value_->size();
}

bool JsonValue::is_null() const {
    return value_->is_null();
}

bool JsonValue::is_number() const {
    return value_->is_number();
}

bool JsonValue::boolean() const {
    return of_type(*value_, nlohmann::json::value_t::boolean, "true or false").get<bool>();
}

// -1 is stored as a signed number and 3.0 as a floating-point one, so both throw here.
uint64_t JsonValue::unsigned_number() const {
    // The parser keeps every whole number from 0 up as unsigned.
    return of_type(*value_, nlohmann::json::value_t::number_unsigned, "a whole number from 0")
        .get<uint64_t>();
}

double JsonValue::number() const {
    if (!value_->is_number()) {
        throw std::runtime_error("not a number: " + value_->dump());
    }
    return value_->get<double>();
}

std::string JsonValue::text() const {
    return of_type(*value_, nlohmann::json::value_t::string, "a string").get<std::string>();
}

std::string JsonValue::dump() const {
    return value_->dump();
}

JsonValue parse_json(const std::string& text) {
    auto document = std::make_shared<const nlohmann::json>(nlohmann::json::parse(text));
    // The reference is taken before `document` is moved from; the move hands over ownership and
    // leaves the tree where it is.
    const nlohmann::json& root = *document;
    return {std::move(document), root};
}

std::string with_value(const std::string& document, const std::string& pointer,
                       const std::string& value) {
    nlohmann::json forged = nlohmann::json::parse(document);
    // Members missing along the pointer are created. `value` is parsed as JSON, so a string needs
    // its own quotes.
    forged[nlohmann::json::json_pointer(pointer)] = nlohmann::json::parse(value);
    return forged.dump();
}
