// A firmware image as the linker wrote it: what it programs into memory, its sections and its
// symbols. Read once from an ARM ELF file; every error is one line of text.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "input_error.h"

namespace f303sim {

class ElfError : public InputError {
  public:
    using InputError::InputError;
};

// One loadable segment with file bytes: placed at physical_address by a programmer, seen by
// the program at virtual_address.
struct Segment {
    uint32_t physical_address;
    uint32_t virtual_address;
    uint32_t memory_size;
    std::vector<uint8_t> bytes;
};

struct Section {
    std::string name;
    uint32_t address;
    uint32_t size;
    uint32_t alignment;
    bool has_file_bytes;  // false for zero-initialised sections
};

struct Symbol {
    uint32_t value;
    uint32_t size;
};

class ElfImage {
  public:
    // Throws ElfError for a missing, unreadable, truncated or non-ARM file.
    static ElfImage load(const std::string& path);

    uint32_t entry() const { return entry_; }
    const std::string& path() const { return path_; }
    // The whole file as it was read: what a later reader of its debug information reads, since
    // the file on disk may have been replaced or overwritten since.
    const std::vector<char>& file_bytes() const { return *file_; }
    const std::vector<Segment>& segments() const { return segments_; }
    // In the order of their headers, which is the link order.
    const std::vector<Section>& sections() const { return sections_; }

    std::optional<Symbol> symbol(std::string_view name) const;
    // The name of the function whose code contains `address`, preferring a global name to a
    // weak alias and a weak alias to a local name.
    std::optional<std::string> function_at(uint32_t address) const;
    // Throws ElfError when the image has no such symbol.
    Symbol require_symbol(std::string_view name) const;

    // The bytes a programmer writes to [address, address + size). Throws ElfError when any of
    // them is not programmed by the image.
    std::vector<uint8_t> programmed_bytes(uint32_t address, uint32_t size) const;

  private:
    friend class ElfReader;

    std::string path_;
    std::shared_ptr<const std::vector<char>> file_;  // shared by copies of the image
    uint32_t entry_ = 0;
    std::vector<Segment> segments_;
    std::vector<Section> sections_;
    std::map<std::string, Symbol, std::less<>> symbols_;
    struct Function {
        std::string name;
        uint32_t start;  // without the Thumb bit
        uint32_t size;
        int rank;  // lower is preferred
    };
    std::vector<Function> functions_;
};

}  // namespace f303sim
