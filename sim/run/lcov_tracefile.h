// A run's coverage as an LCOV tracefile: which source lines of the image's own sources ran and
// how often, which functions were entered, and which way each conditional branch went, mapped
// from addresses with the image's DWARF line table (inlined code at its own source lines).
//
// Only the image's own sources are listed: files under the directory that holds the main source
// files of its compilation units. The C library and the toolchain's headers, whose sources are
// not on this machine or not the firmware's, are left out.
#pragma once

#include <ostream>
#include <string>

#include "coverage_recorder.h"
#include "elf_image.h"

namespace f303sim {

// Throws ElfError when the image has no debug line table, without which no address can be
// mapped to a source line: a tracefile would name nothing.
void require_line_table(const ElfImage& image);
// Starts a tracefile with the name of the run it records: `test_name`, in which any character
// other than letters, digits and underscores (all that lcov takes) is written as an underscore.
void start_lcov(std::ostream& out, const std::string& test_name);
// A record for each of the image's sources, with what `recorder` saw.
void write_lcov_records(std::ostream& out, const ElfImage& image, const CoverageRecorder& recorder);

}  // namespace f303sim
