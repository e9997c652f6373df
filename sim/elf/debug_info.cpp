/*
 * Turns libdw's view of the debug data into plain vectors. DwarfFile opens its own copy of an
 * image's bytes, and each query walks the compilation units afresh through for_each_unit, keeping
 * no results between calls. Relative paths are resolved against the unit they come from, so a file
 * named by several units gets comparable names. Without debug information the handle stays null
 * and the queries return empty vectors.
 */
#include "debug_info.h"

#include <dwarf.h>
#include <libelf.h>

#include <filesystem>
#include <functional>

namespace f303sim {
namespace {

// Calls `visit` with the root DIE of every compilation unit.
void for_each_unit(Dwarf* dwarf, const std::function<void(Dwarf_Die&)>& visit) {
    // A unit's root DIE lies just past its header, hence offset + header_size below. dwarf_nextcu
    // gives nonzero both after the last unit and on an error, so either ends the walk.
    Dwarf_Off offset = 0;
    Dwarf_Off next = 0;
    size_t header_size = 0;
    while (dwarf != nullptr &&
           dwarf_nextcu(dwarf, offset, &next, &header_size, nullptr, nullptr, nullptr) == 0) {
        Dwarf_Die unit;
        if (dwarf_offdie(dwarf, offset + header_size, &unit) != nullptr) {
            visit(unit);
        }
        offset = next;
    }
}

// Depth first, each DIE before its children; the parent itself is not visited. The full descent is
// needed because functions may sit inside namespaces, and inlined copies inside the functions that
// hold them.
void for_each_descendant(Dwarf_Die& parent, const std::function<void(Dwarf_Die&)>& visit) {
    Dwarf_Die child;
    if (dwarf_child(&parent, &child) != 0) {
        return;
    }
    do {
        visit(child);
        for_each_descendant(child, visit);
    } while (dwarf_siblingof(&child, &child) == 0);
}

// A file name made absolute against the unit's compilation directory, with `.` and `..` gone.
std::string absolute_source(Dwarf_Die& unit, const char* name) {
    // With the directory /work/fw, ../lib/a.c becomes /work/lib/a.c. The normalising is purely
    // textual: symbolic links are not followed and the file need not exist. Without a directory a
    // relative name stays relative.
    std::filesystem::path path(name);
    if (path.is_relative()) {
        Dwarf_Attribute attribute;
        const char* directory = dwarf_formstring(dwarf_attr(&unit, DW_AT_comp_dir, &attribute));
        path = std::filesystem::path(directory != nullptr ? directory : "") / path;
    }
    return path.lexically_normal().string();
}

// Linkage names are tried first because C++ overloads share a plain name but not a linkage name.
std::string function_name(Dwarf_Die& die) {
    Dwarf_Attribute attribute;
    // Inlined copies and out-of-line instances name their function through their origin.
    for (const int kind : {DW_AT_linkage_name, DW_AT_MIPS_linkage_name, DW_AT_name}) {
        if (const char* name = dwarf_formstring(dwarf_attr_integrate(&die, kind, &attribute))) {
            return name;
        }
    }
    return "";
}

}  // namespace

DwarfFile::DwarfFile(const ElfImage& image)
    : file_(image.file_bytes()), elf_(elf_memory(file_.data(), file_.size())) {
    if (elf_ != nullptr) {
        dwarf_ = dwarf_begin_elf(elf_, DWARF_C_READ, nullptr);
    }
}

// The Dwarf handle reads through elf_ and does not own it, so it must end first. file_, which both
// read, is freed after this body.
DwarfFile::~DwarfFile() {
    if (dwarf_ != nullptr) {
        dwarf_end(dwarf_);
    }
    if (elf_ != nullptr) {
        elf_end(elf_);
    }
}

std::vector<SourceRange> DwarfFile::source_ranges() const {
    std::vector<SourceRange> ranges;
    for_each_unit(dwarf_, [&ranges](Dwarf_Die& unit) {
        Dwarf_Lines* lines = nullptr;
        size_t count = 0;
        if (dwarf_getsrclines(&unit, &lines, &count) != 0) {
            return;
        }
        // Each row runs to the next row's address, unless it ends its sequence.
        for (size_t i = 0; i + 1 < count; ++i) {
            Dwarf_Line* row = dwarf_onesrcline(lines, i);
            Dwarf_Line* next = dwarf_onesrcline(lines, i + 1);
            bool ends_sequence = false;
            Dwarf_Addr begin = 0;
            Dwarf_Addr end = 0;
            int line = 0;
            dwarf_lineendsequence(row, &ends_sequence);
            dwarf_lineaddr(row, &begin);
            dwarf_lineaddr(next, &end);
            dwarf_lineno(row, &line);
            const char* file = dwarf_linesrc(row, nullptr, nullptr);
            if (ends_sequence || line <= 0 || file == nullptr || end <= begin) {
                continue;
            }
            ranges.push_back({static_cast<uint32_t>(begin), static_cast<uint32_t>(end),
                              absolute_source(unit, file), static_cast<unsigned>(line)});
        }
    });
    return ranges;
}

std::vector<FunctionCode> DwarfFile::functions() const {
    std::vector<FunctionCode> functions;
    for_each_unit(dwarf_, [&functions](Dwarf_Die& unit) {
        for_each_descendant(unit, [&unit, &functions](Dwarf_Die& die) {
            const int tag = dwarf_tag(&die);
            if (tag != DW_TAG_subprogram && tag != DW_TAG_inlined_subroutine) {
                return;
            }
            FunctionCode function{function_name(die), "", 0, 0, {}};
            Dwarf_Addr base = 0;
            Dwarf_Addr begin = 0;
            Dwarf_Addr end = 0;
            // One call yields one range, and the result is passed back in to get the next; 0 ends
            // the list and a negative value is an error. A function split into separate pieces has
            // several ranges.
            for (ptrdiff_t at = dwarf_ranges(&die, 0, &base, &begin, &end); at > 0;
                 at = dwarf_ranges(&die, at, &base, &begin, &end)) {
                function.ranges.emplace_back(static_cast<uint32_t>(begin),
                                             static_cast<uint32_t>(end));
            }
            const char* file = dwarf_decl_file(&die);
            int line = 0;
            dwarf_decl_line(&die, &line);
            if (function.ranges.empty() || function.name.empty() || file == nullptr) {
                return;  // no code, or nothing to name it by
            }
            function.file = absolute_source(unit, file);
            function.line = static_cast<unsigned>(std::max(line, 0));
            Dwarf_Addr entry = 0;
            // Without an entry address of its own, the function is taken to start at its first
            // range, which exists because empty lists returned above.
            function.entry = dwarf_entrypc(&die, &entry) == 0 ? static_cast<uint32_t>(entry)
                                                              : function.ranges.front().first;
            functions.push_back(std::move(function));
        });
    });
    return functions;
}

std::vector<std::string> DwarfFile::unit_sources() const {
    std::vector<std::string> sources;
    for_each_unit(dwarf_, [&sources](Dwarf_Die& unit) {
        if (const char* name = dwarf_diename(&unit)) {
            sources.push_back(absolute_source(unit, name));
        }
    });
    return sources;
}

}  // namespace f303sim
