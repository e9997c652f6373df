// An image's DWARF debug information, read with libdw: the source line of each address (inlined
// code at its own lines) and the functions whose code the image holds, inlined copies included.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <elfutils/libdw.h>

#include "elf_image.h"

namespace f303sim {

// The rows of a line table as address ranges.
struct SourceRange {
    uint32_t begin;
    uint32_t end;
    std::string file;
    unsigned line;
};

// A function's code: an out-of-line function or one inlined copy of a function.
struct FunctionCode {
    std::string name;  // the linkage name where there is one
    std::string file;  // where it is declared
    unsigned line;
    uint32_t entry;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;  // [begin, end)
};

class DwarfFile {
  public:
    // Reads the image's file as it was loaded. A file without debug information gives an empty
    // reader.
    explicit DwarfFile(const ElfImage& image);
    ~DwarfFile();
    DwarfFile(const DwarfFile&) = delete;
    DwarfFile& operator=(const DwarfFile&) = delete;

    // Null when the file has no debug information.
    Dwarf* get() const { return dwarf_; }

    std::vector<SourceRange> source_ranges() const;
    std::vector<FunctionCode> functions() const;
    // The main source file of each compilation unit, as an absolute path.
    std::vector<std::string> unit_sources() const;

  private:
    std::vector<char> file_;  // libelf's own copy, which it may write to as it reads
    Elf* elf_ = nullptr;
    Dwarf* dwarf_ = nullptr;
};

}  // namespace f303sim
