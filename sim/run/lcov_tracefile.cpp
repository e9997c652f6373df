/*
 * Turns the run counts of recorded code blocks into LCOV records. The blocks are decoded back into
 * instructions and their runs summed by address; the image's debug data then assigns those sums to
 * source lines, conditional branches and functions, grouped by file; last, each file is written
 * with its totals. Code counts only where the image holds its bytes, and a file only when it lies
 * under the common directory of the sources found on this machine. The test name has to be written
 * before the records, since it opens the tracefile.
 */
#include "lcov_tracefile.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "debug_info.h"
#include "thumb.h"

namespace f303sim {
namespace {

// The two directions may add up to less than `runs`: a successor that is neither the branch's
// target nor the next instruction is counted in neither.
struct BranchCounts {
    uint64_t runs = 0;  // of the block it ends
    uint64_t taken = 0;
    uint64_t not_taken = 0;
};

// What the recorded blocks tell, by instruction address.
struct Execution {
    std::map<uint32_t, uint64_t> instruction_runs;
    std::map<uint32_t, BranchCounts> branches;

    uint64_t runs_at(uint32_t address) const {
        const auto found = instruction_runs.find(address);
        return found == instruction_runs.end() ? 0 : found->second;
    }
    // The most any instruction in [begin, end) ran, and the least of those that ran at all.
    std::pair<uint64_t, uint64_t> runs_within(uint32_t begin, uint32_t end) const {
        // Zero in `least` means that no run has been seen yet. Instructions run 5, 3 and 8 times
        // give {8, 3}; a range with no recorded instruction gives {0, 0}.
        uint64_t most = 0;
        uint64_t least = 0;
        // The bounds need not be recorded addresses: the walk starts at the first recorded
        // instruction at or after `begin`.
        for (auto at = instruction_runs.lower_bound(begin);
             at != instruction_runs.end() && at->first < end; ++at) {
            most = std::max(most, at->second);
            least = least == 0 ? at->second : std::min(least, at->second);
        }
        return {most, least};
    }
};

struct Instruction {
    uint32_t address;
    uint16_t first;
    uint16_t second;
    uint32_t size;
};

// Calls `visit` with each instruction of `code`, placed at `address`, until it returns false.
template <typename Visit>
void for_each_instruction(uint32_t address, const std::vector<uint8_t>& code, Visit visit) {
    // Halfwords are little-endian, so the bytes 0x10 0xBD read as 0xBD10. Past the end of the code
    // the result is zero, which lets a wide instruction cut off by the end still be visited, with
    // a zero second half.
    const auto halfword = [&code](size_t at) {
        return at + 2 <= code.size() ? static_cast<uint16_t>(code[at] | (code[at + 1] << 8))
                                     : uint16_t{0};
    };
    // Decoding has to start on an instruction boundary, as each step depends on the size of the
    // instruction before it. A single odd byte at the end is ignored.
    for (size_t at = 0; at + 2 <= code.size();) {
        const uint16_t first = halfword(at);
        const uint32_t size = thumb::is_wide(first) ? 4 : 2;
        if (!visit(
                Instruction{address + static_cast<uint32_t>(at), first, halfword(at + 2), size})) {
            return;
        }
        at += size;
    }
}

std::optional<std::vector<uint8_t>> code_at(const ElfImage& image, uint32_t address,
                                            uint32_t size) {
    try {
        return image.programmed_bytes(address, size);
    } catch (const ElfError&) {
        return std::nullopt;  // code the image does not program, copied to RAM or the like
    }
}

// Blocks may overlap, so runs are added per instruction: one covered by a block run 3 times and by
// another run twice has 5 runs. A block whose code the image does not hold contributes nothing.
Execution execution_of(const ElfImage& image, const CoverageRecorder& recorder) {
    Execution execution;
    for (const CoverageRecorder::Block& block : recorder.blocks()) {
        const auto code = code_at(image, block.address, block.size);
        if (!code) {
            continue;
        }
        // Only the instruction that ends a block can send control elsewhere, so it alone is
        // examined as a branch. It stays empty when the block has less than one halfword of code.
        std::optional<Instruction> last;
        for_each_instruction(block.address, *code, [&](const Instruction& instruction) {
            execution.instruction_runs[instruction.address] += block.runs;
            last = instruction;
            return true;
        });
        const auto branch =
            last ? thumb::branch(last->address, last->first, last->second) : std::nullopt;
        if (!branch || !branch->conditional()) {
            continue;
        }
        // Keyed by the branch's address, so blocks that start at different places but end in the
        // same branch share one set of counts.
        BranchCounts& counts = execution.branches[last->address];
        counts.runs += block.runs;
        for (const auto& [successor, times] : block.successors) {
            // The target is tested first: a branch whose target is also the next instruction
            // counts as taken.
            if (successor == branch->target) {
                counts.taken += times;
            } else if (successor == branch->next) {
                counts.not_taken += times;
            }
        }
    }
    return execution;
}

// Whether an instruction ends the straight-line code it is in: after an unconditional branch
// or a return may come data (a literal pool, a jump table) rather than instructions.
bool ends_straight_code(const Instruction& instruction) {
    const uint16_t first = instruction.first;
    const uint16_t second = instruction.second;
    const auto branch = thumb::branch(instruction.address, first, second);
    if (branch && branch->kind == thumb::Branch::Kind::Always) {
        return true;
    }
    if (instruction.size == 2) {
        // The mask keeps bit 7, which tells BX from BLX: BX LR, 0x4770, gives 0x4700 and matches.
        const bool exchange = (first & 0xFF80U) == 0x4700U;  // BX; BLX returns
        const bool pop_pc = (first & 0xFF00U) == 0xBD00U;
        // The destination register is split between bit 7 and bits 0 to 2; all four set means PC.
        // MOV PC, LR is 0x46F7 and masks to 0x4687.
        const bool mov_pc = (first & 0xFF87U) == 0x4687U;
        return exchange || pop_pc || mov_pc;
    }
    // TBB or TBH, which differ in bit 4 of the second halfword, left out by the mask. Their jump
    // table usually follows directly.
    const bool table_branch = (first & 0xFFF0U) == 0xE8D0U && (second & 0xFFE0U) == 0xF000U;
    // Bit 15 of the register list is PC. The first mask drops the write-back bit, so POP.W,
    // 0xE8BD, matches as 0xE890.
    const bool load_multiple_pc = (first & 0xFFD0U) == 0xE890U && (second & 0x8000U) != 0;
    const bool load_pc =
        ((first & 0xFFF0U) == 0xF8D0U || (first & 0xFFF0U) == 0xF850U) && (second >> 12) == 0xFU;
    return table_branch || load_multiple_pc || load_pc;
}

struct LineRecord {
    uint64_t runs = 0;
    std::vector<std::optional<BranchCounts>> branches;  // in address order; empty: not reached
};

// One record gathers all counted copies of a name within a file: their entries add up, and the
// line is that of the last copy.
struct FunctionRecord {
    unsigned line = 0;
    uint64_t entries = 0;
};

struct FileRecord {
    std::map<unsigned, LineRecord> lines;
    std::map<std::string, FunctionRecord> functions;
};

// The directory that holds the main sources of the image's own compilation units: those whose
// source file is on this machine.
std::filesystem::path source_root(const DwarfFile& dwarf) {
    // Starts as the first directory found and shrinks to what it shares with each later one:
    // /w/fw/src and /w/fw/lib leave /w/fw. It stays empty when no unit's source is here, and then
    // no file is listed.
    std::optional<std::filesystem::path> root;
    for (const std::string& source : dwarf.unit_sources()) {
        // With an error code passed in, a path that cannot be examined counts as not a file
        // instead of throwing.
        std::error_code error;
        if (!std::filesystem::is_regular_file(source, error)) {
            continue;
        }
        const std::filesystem::path directory = std::filesystem::path(source).parent_path();
        if (!root) {
            root = directory;
            continue;
        }
        // Compared by whole path components, so /w/ab and /w/abc share /w and not /w/ab.
        std::filesystem::path common;
        auto mine = root->begin();
        for (auto theirs = directory.begin();
             mine != root->end() && theirs != directory.end() && *mine == *theirs;
             ++mine, ++theirs) {
            common /= *mine;
        }
        root = common;
    }
    return root.value_or(std::filesystem::path());
}

bool under(const std::filesystem::path& root, const std::string& file) {
    if (root.empty()) {
        return false;
    }
    // The closing slash keeps /w/fw from matching /w/fw2/main.c. The test is on text alone, so
    // both paths must be spelled the same way.
    const std::string prefix = root.string() + (root.string().ends_with('/') ? "" : "/");
    return file.starts_with(prefix);
}

std::string lcov_test_name(const std::string& name) {
    std::string clean = name;
    std::replace_if(
        clean.begin(), clean.end(),
        [](char c) { return std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '_'; }, '_');
    return clean;
}

std::map<std::string, FileRecord> files_of(const ElfImage& image, const Execution& execution) {
    const DwarfFile dwarf(image);
    const std::filesystem::path root = source_root(dwarf);
    std::map<std::string, FileRecord> files;
    // Shared by all ranges, so that a branch covered by more than one goes to the first line that
    // claims it and is not reported twice.
    std::set<uint32_t> branches_placed;
    for (const SourceRange& range : dwarf.source_ranges()) {
        const auto code = code_at(image, range.begin, range.end - range.begin);
        if (!under(root, range.file) || !code) {
            continue;
        }
        // The line is entered even if nothing in it ran, which is how unexecuted lines come to be
        // listed with zero runs.
        LineRecord& line = files[range.file].lines[range.line];
        // A line may own several ranges. Taking the largest count rather than the sum keeps one
        // pass through two ranges from counting as two: 5 and 5 give 5.
        line.runs = std::max(line.runs, execution.runs_within(range.begin, range.end).first);
        // The branches that ran, and those the code shows where it can be read as code.
        std::set<uint32_t> branches;
        // Branches that ran are taken from the recording as well, since the decoding below stops
        // at the first instruction that ends straight code and may miss those behind it.
        for (auto ran = execution.branches.lower_bound(range.begin);
             ran != execution.branches.end() && ran->first < range.end; ++ran) {
            branches.insert(ran->first);
        }
        for_each_instruction(range.begin, *code, [&branches](const Instruction& instruction) {
            const auto branch =
                thumb::branch(instruction.address, instruction.first, instruction.second);
            if (branch && branch->conditional()) {
                branches.insert(instruction.address);
            }
            return !ends_straight_code(instruction);
        });
        for (const uint32_t address : branches) {
            if (branches_placed.insert(address).second) {
                const auto counts = execution.branches.find(address);
                // A branch found only by decoding has no counts, and gets an empty entry to mark
                // it as never reached.
                line.branches.push_back(counts == execution.branches.end()
                                            ? std::nullopt
                                            : std::optional<BranchCounts>(counts->second));
            }
        }
    }
    // Link-time optimisation may describe code of a function a second time as a copy inlined
    // within its own code, even at the same entry: entering that is no second entry. Copies
    // come outermost first.
    std::map<std::string, std::vector<const FunctionCode*>> counted_copies;
    const auto within_counted = [&counted_copies](const FunctionCode& function) {
        const auto& copies = counted_copies[function.name];
        return std::any_of(copies.begin(), copies.end(), [&function](const FunctionCode* copy) {
            return std::any_of(copy->ranges.begin(), copy->ranges.end(), [&function](auto range) {
                return function.entry >= range.first && function.entry < range.second;
            });
        });
    };
    // `counted_copies` holds pointers into this vector, so it must stay unchanged while the loop
    // runs.
    const std::vector<FunctionCode> functions = dwarf.functions();
    for (const FunctionCode& function : functions) {
        if (!under(root, function.file) || !code_at(image, function.entry, 2) ||
            within_counted(function)) {
            continue;
        }
        // Recorded only after the check above, or the copy would find its own entry within its own
        // ranges and be skipped.
        counted_copies[function.name].push_back(&function);
        FunctionRecord& record = files[function.file].functions[function.name];
        record.line = function.line;
        // Times entered: the runs of its entry instruction; an inlined copy whose first
        // instruction was scheduled elsewhere is entered at least as often as its least run one.
        uint64_t entries = execution.runs_at(function.entry);
        // Fixed before the loop, because `entries` changes inside it. If the entry ran 7 times, 7
        // stands; if it never ran and the ranges' least counts are 4 and 2, the result is 2.
        const bool entry_ran = entries != 0;
        for (const auto& [begin, end] : function.ranges) {
            const uint64_t least = execution.runs_within(begin, end).second;
            if (!entry_ran && least != 0 && (entries == 0 || least < entries)) {
                entries = least;
            }
        }
        record.entries += entries;
    }
    return files;
}

// The maps are ordered, so functions come out by name and lines by number. The totals are summed
// while the entries are written and follow them.
void write_file(std::ostream& out, const std::string& path, const FileRecord& file) {
    out << "SF:" << path << "\n";
    size_t functions_hit = 0;
    for (const auto& [name, function] : file.functions) {
        out << "FN:" << function.line << "," << name << "\n";
    }
    for (const auto& [name, function] : file.functions) {
        out << "FNDA:" << function.entries << "," << name << "\n";
        functions_hit += function.entries != 0 ? 1 : 0;
    }
    out << "FNF:" << file.functions.size() << "\nFNH:" << functions_hit << "\n";
    size_t branches = 0;
    size_t branches_hit = 0;
    for (const auto& [number, line] : file.lines) {
        for (size_t block = 0; block < line.branches.size(); ++block) {
            const auto& counts = line.branches[block];
            const bool reached = counts && counts->runs != 0;
            const uint64_t directions[] = {reached ? counts->taken : 0,
                                           reached ? counts->not_taken : 0};
            for (size_t direction = 0; direction < 2; ++direction) {
                out << "BRDA:" << number << "," << block << "," << direction << ",";
                if (reached) {
                    out << directions[direction] << "\n";
                } else {
                    out << "-\n";
                }
                ++branches;
                branches_hit += directions[direction] != 0 ? 1 : 0;
            }
        }
    }
    out << "BRF:" << branches << "\nBRH:" << branches_hit << "\n";
    size_t lines_hit = 0;
    for (const auto& [number, line] : file.lines) {
        out << "DA:" << number << "," << line.runs << "\n";
        lines_hit += line.runs != 0 ? 1 : 0;
    }
    out << "LF:" << file.lines.size() << "\nLH:" << lines_hit << "\nend_of_record\n";
}

}  // namespace

void require_line_table(const ElfImage& image) {
    if (DwarfFile(image).source_ranges().empty()) {
        throw ElfError(image.path() +
                       ": the image has no debug line table, which coverage needs to map code to "
                       "source lines (build it with -g)");
    }
}

void start_lcov(std::ostream& out, const std::string& test_name) {
    out << "TN:" << lcov_test_name(test_name) << "\n";
}

void write_lcov_records(std::ostream& out, const ElfImage& image,
                        const CoverageRecorder& recorder) {
    // The execution is summed once for the whole image; files then follow in path order, and one
    // with no line or function of its own never appears.
    const Execution execution = execution_of(image, recorder);
    for (const auto& [path, file] : files_of(image, execution)) {
        write_file(out, path, file);
    }
}

}  // namespace f303sim
