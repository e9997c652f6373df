/*
 * Loads a 32-bit ARM executable into an ElfImage and answers questions about it by symbol name,
 * code address and programmed address. ElfImage::load runs a short-lived ElfReader, which reads
 * the whole file into memory and then checks the header, the segments and the sections in that
 * order, since later steps rely on the earlier checks. What it refuses ends in an ElfError that
 * starts with the path. The image shares the file's bytes with the reader, so they outlive it.
 */
#include "elf_image.h"

#include "counted.h"
#include "hex.h"

#include <gelf.h>
#include <libelf.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

namespace f303sim {
namespace {

// One past the last 32-bit address, which needs 64 bits to hold. A range may end exactly here.
constexpr uint64_t ADDRESS_SPACE = uint64_t{1} << 32;

// Only a regular file can hold an image; anything else is named for what it is, before opening
// it (a FIFO would block, a device would never end).
std::vector<char> read_file(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    if (path.empty()) {
        throw ElfError("the firmware file name is empty");
    }
    const std::string name = path.string();
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    // Tested before the error code, which a missing file may set as well; it would then get the
    // general message below.
    if (status.type() == fs::file_type::not_found) {
        throw ElfError(name + ": no such file");
    }
    if (error) {
        throw ElfError(name + ": cannot be read: " + error.message());
    }
    // Only a regular file gets past this switch. fs::status follows symbolic links, so a link to a
    // regular file counts as one.
    switch (status.type()) {
        case fs::file_type::regular:
            break;
        case fs::file_type::directory:
            throw ElfError(name + ": is a directory, not an ELF file");
        case fs::file_type::fifo:
            throw ElfError(name + ": is a FIFO, not an ELF file");
        case fs::file_type::character:
        case fs::file_type::block:
            throw ElfError(name + ": is a device, not an ELF file");
        case fs::file_type::socket:
        case fs::file_type::symlink:
        case fs::file_type::unknown:
        case fs::file_type::none:
        case fs::file_type::not_found:
            throw ElfError(name + ": is not a regular file");
    }
    // In one read: a stream iterator takes a millisecond per quarter megabyte of debug
    // information, a noticeable part of a short run.
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    std::vector<char> bytes;
    if (file) {
        // The stream was opened at its end, so its position is the file's size. An empty file
        // gives an empty vector, which ElfReader::read then refuses as not an ELF file.
        bytes.resize(static_cast<size_t>(file.tellg()));
        file.seekg(0);
        file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    // Catches both a failed open and a short read, since either leaves the stream in a failed
    // state.
    if (!file) {
        throw ElfError(name + ": cannot be read: " + std::strerror(errno));
    }
    return bytes;
}

// Null means the type is accepted; otherwise the text completes the message that fail() begins
// with the file's name.
const char* file_type_problem(unsigned type) {
    switch (type) {
        case ET_EXEC:
            return nullptr;
        case ET_REL:
            return "a relocatable object file, not a linked executable";
        case ET_DYN:
            return "a shared object, not an executable for a bare board";
        case ET_CORE:
            return "a core dump, not an executable";
        default:
            return "not an executable ELF file";
    }
}

// Loadable segments may not claim the same bytes: a programmer would write one over the other.
void refuse_overlaps(const std::vector<Segment>& segments, const std::string& name) {
    for (size_t a = 0; a < segments.size(); ++a) {
        for (size_t b = a + 1; b < segments.size(); ++b) {
            const Segment& first = segments[a];
            const Segment& second = segments[b];
            // Compares the bytes held in the file at their physical addresses, not the sizes in
            // memory. Ends are exclusive and computed in 64 bits: 0x100 bytes at 0x08000000 end at
            // 0x08000100, so a segment starting there touches the first but does not overlap it.
            const uint64_t first_end = first.physical_address + uint64_t{first.bytes.size()};
            const uint64_t second_end = second.physical_address + uint64_t{second.bytes.size()};
            if (first.physical_address < second_end && second.physical_address < first_end) {
                throw ElfError(name + ": the loadable segments at " + hex(first.physical_address) +
                               " and " + hex(second.physical_address) + " overlap");
            }
        }
    }
}

}  // namespace

// Reads an ELF file into an image in steps, each refusing in one line what it cannot use: the
// file header, the loadable segments, the sections with the symbol table among them.
class ElfReader {
  public:
    explicit ElfReader(const std::filesystem::path& path)
        : name_(path.string()), bytes_(std::make_shared<std::vector<char>>(read_file(path))) {}

    ElfImage read() {
        // libelf asks for this call before its other functions are used.
        elf_version(EV_CURRENT);
        elf_.reset(elf_memory(bytes_->data(), bytes_->size()));
        // elf_memory also gives a handle for archives and for data it does not recognise, so the
        // kind must be checked too.
        if (!elf_ || elf_kind(elf_.get()) != ELF_K_ELF) {
            throw fail("not an ELF file");
        }
        const GElf_Ehdr header = read_header();
        ElfImage image;
        image.path_ = name_;
        image.file_ = bytes_;
        // Kept as the file has it: for Thumb code bit 0 is set, unlike in the function starts that
        // add_symbol stores.
        image.entry_ = static_cast<uint32_t>(header.e_entry);
        image.segments_ = read_segments(header);
        read_sections(image);
        return image;
    }

  private:
    GElf_Ehdr read_header() const {
        GElf_Ehdr header;
        if (gelf_getehdr(elf_.get(), &header) == nullptr) {
            throw fail("truncated ELF header");
        }
        // The gelf calls widen 32-bit fields to 64 bits. This check on the class is what makes the
        // later casts to uint32_t lossless and keeps the 64-bit sums from wrapping.
        if (header.e_ident[EI_CLASS] != ELFCLASS32 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
            header.e_machine != EM_ARM) {
            throw fail("not a 32-bit little-endian ARM ELF file");
        }
        if (const char* problem = file_type_problem(header.e_type)) {
            throw fail(problem);
        }
        // Two program headers of 32 bytes at offset 52 end at 52 + 64 = 116, so a file of 100
        // bytes is refused here.
        if (header.e_phoff + uint64_t{header.e_phnum} * header.e_phentsize > file_size() ||
            header.e_shoff + uint64_t{header.e_shnum} * header.e_shentsize > file_size()) {
            throw fail("truncated: its headers run past the end of the file");
        }
        return header;
    }

    std::vector<Segment> read_segments(const GElf_Ehdr& header) const {
        std::vector<Segment> segments;
        for (int index = 0; index < header.e_phnum; ++index) {
            GElf_Phdr program;
            if (gelf_getphdr(elf_.get(), index, &program) == nullptr) {
                throw fail("unreadable program header");
            }
            // Checked even when it has no bytes in the file, so that a memory-only segment past
            // the address space is refused too. Such a segment is then left out, as it has nothing
            // to program.
            if (program.p_type == PT_LOAD) {
                check_segment(program, "loadable segment " + std::to_string(index));
            }
            if (program.p_type != PT_LOAD || program.p_filesz == 0) {
                continue;
            }
            // check_segment has already shown that this range lies inside the file, so it must run
            // before these pointers are formed.
            const auto* begin = reinterpret_cast<const uint8_t*>(bytes_->data() + program.p_offset);
            segments.push_back({static_cast<uint32_t>(program.p_paddr),
                                static_cast<uint32_t>(program.p_vaddr),
                                static_cast<uint32_t>(program.p_memsz),
                                {begin, begin + program.p_filesz}});
        }
        // Also reached when there are loadable segments but none has bytes in the file.
        if (segments.empty()) {
            throw fail("no loadable segment");
        }
        refuse_overlaps(segments, name_);
        return segments;
    }

    void check_segment(const GElf_Phdr& program, const std::string& segment) const {
        if (program.p_memsz < program.p_filesz) {
            throw fail(segment + " is " + counted(program.p_filesz, "byte", "bytes") +
                       " in the file but only " + std::to_string(program.p_memsz) + " in memory");
        }
        // 0x100 bytes at 0xFFFFFF00 end exactly at the limit and pass; 0x101 bytes do not. Both
        // addresses are tested because a segment may be stored at one and run at the other.
        if (program.p_paddr + program.p_memsz > ADDRESS_SPACE ||
            program.p_vaddr + program.p_memsz > ADDRESS_SPACE) {
            throw fail(segment + " of " + counted(program.p_memsz, "byte", "bytes") + " at " +
                       hex(static_cast<uint32_t>(program.p_vaddr)) +
                       " runs past the end of the address space");
        }
        if (program.p_filesz != 0 && program.p_offset + program.p_filesz > file_size()) {
            throw fail("truncated: a segment runs past the end of the file");
        }
    }

    void read_sections(ElfImage& image) const {
        size_t string_section = 0;
        if (elf_getshdrstrndx(elf_.get(), &string_section) != 0) {
            throw fail("unreadable section names");
        }
        for (Elf_Scn* scn = elf_nextscn(elf_.get(), nullptr); scn != nullptr;
             scn = elf_nextscn(elf_.get(), scn)) {
            GElf_Shdr section;
            if (gelf_getshdr(scn, &section) == nullptr) {
                throw fail("unreadable section header");
            }
            // A section such as .bss has a size but takes no room in the file, so its size must
            // not be held against the file's end.
            const bool has_file_bytes = section.sh_type != SHT_NOBITS;
            if (has_file_bytes && section.sh_offset + section.sh_size > file_size()) {
                throw fail("truncated: a section runs past the end of the file");
            }
            const char* section_name = elf_strptr(elf_.get(), string_section, section.sh_name);
            // Only sections that occupy the target's memory are recorded. The symbol table usually
            // does not, so it is looked for separately; a stripped file has none and loads without
            // symbols.
            if ((section.sh_flags & SHF_ALLOC) != 0) {
                image.sections_.push_back(
                    {section_name != nullptr ? section_name : "",
                     static_cast<uint32_t>(section.sh_addr), static_cast<uint32_t>(section.sh_size),
                     static_cast<uint32_t>(section.sh_addralign), has_file_bytes});
            }
            if (section.sh_type == SHT_SYMTAB) {
                read_symbols(image, scn, section);
            }
        }
    }

    void read_symbols(ElfImage& image, Elf_Scn* scn, const GElf_Shdr& section) const {
        Elf_Data* data = elf_getdata(scn, nullptr);
        // The entry size is the divisor below, so zero has to be refused first.
        if (data == nullptr || section.sh_entsize == 0) {
            throw fail("unreadable symbol table");
        }
        const size_t count = section.sh_size / section.sh_entsize;
        for (size_t i = 0; i < count; ++i) {
            GElf_Sym raw_symbol;
            if (gelf_getsym(data, static_cast<int>(i), &raw_symbol) == nullptr) {
                throw fail("unreadable symbol table");
            }
            // Symbol names are in the string table that sh_link points to, not in the one used for
            // section names.
            const char* symbol_name = elf_strptr(elf_.get(), section.sh_link, raw_symbol.st_name);
            // Mapping symbols ($t, $d) mark code and data runs, they are not names.
            if (symbol_name != nullptr && *symbol_name != '\0' && *symbol_name != '$') {
                add_symbol(image, symbol_name, raw_symbol);
            }
        }
    }

    static void add_symbol(ElfImage& image, const char* name, const GElf_Sym& raw_symbol) {
        const int bind = GELF_ST_BIND(raw_symbol.st_info);
        if (GELF_ST_TYPE(raw_symbol.st_info) == STT_FUNC && raw_symbol.st_shndx != SHN_UNDEF) {
            // The lower rank is preferred when function_at finds several names for one address:
            // global, then weak, then the rest. Bit 0 of the value marks Thumb code and is not
            // part of the address, so 0x08000101 is stored as 0x08000100. Functions that share a
            // name are all kept here, unlike in symbols_.
            const int rank = bind == STB_GLOBAL ? 0 : bind == STB_WEAK ? 1 : 2;
            image.functions_.push_back({name, static_cast<uint32_t>(raw_symbol.st_value) & ~1U,
                                        static_cast<uint32_t>(raw_symbol.st_size), rank});
        }
        // A global definition wins over a local of the same name.
        const Symbol defined{static_cast<uint32_t>(raw_symbol.st_value),
                             static_cast<uint32_t>(raw_symbol.st_size)};
        // try_emplace leaves an existing entry alone. A local seen first is replaced by a later
        // global, a global seen first survives a later local, and of two locals the first stays.
        auto [known, inserted] = image.symbols_.try_emplace(name, defined);
        if (!inserted && bind != STB_LOCAL) {
            known->second = defined;
        }
    }

    uint64_t file_size() const { return bytes_->size(); }

    // Returns the error instead of throwing it, so that the throw stands visibly at each place
    // that refuses the file.
    ElfError fail(const std::string& what) const { return ElfError(name_ + ": " + what); }

    struct ElfCloser {
        void operator()(Elf* elf) const { elf_end(elf); }
    };

    const std::string name_;
    // Shared with the image that read() returns. elf_ points into these bytes, so it is declared
    // after them and thereby closed first.
    const std::shared_ptr<std::vector<char>> bytes_;
    std::unique_ptr<Elf, ElfCloser> elf_;
};

ElfImage ElfImage::load(const std::string& path) {
    return ElfReader(path).read();
}

// The value is the symbol table's own, so for a Thumb function bit 0 is still set.
std::optional<Symbol> ElfImage::symbol(std::string_view name) const {
    const auto found = symbols_.find(name);
    if (found == symbols_.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::optional<std::string> ElfImage::function_at(uint32_t address) const {
    const Function* best = nullptr;
    for (const Function& function : functions_) {
        // Comparing the distance from the start avoids a sum that could wrap, and needs the >=
        // test first. A function of 0x20 bytes at 0x08000100 contains 0x0800011F but not
        // 0x08000120. One of size 0 matches only its exact start, so an address with the Thumb bit
        // set misses it.
        const bool contains =
            address >= function.start && (address - function.start < function.size ||
                                          (function.size == 0 && address == function.start));
        // Equal ranks are settled by the alphabetically first name, so the answer does not depend
        // on the order of the symbol table.
        if (contains && (best == nullptr || function.rank < best->rank ||
                         (function.rank == best->rank && function.name < best->name))) {
            best = &function;
        }
    }
    if (best == nullptr) {
        return std::nullopt;
    }
    return best->name;
}

// For symbols the caller cannot do without: the same lookup as symbol(), but a missing name
// throws.
Symbol ElfImage::require_symbol(std::string_view name) const {
    if (auto found = symbol(name)) {
        return *found;
    }
    throw ElfError(path_ + ": no symbol " + std::string(name));
}

// Reads by physical address and may cross from one segment into the next if they adjoin; a gap
// anywhere in the range throws. A size of 0 gives an empty result without looking at the address.
std::vector<uint8_t> ElfImage::programmed_bytes(uint32_t address, uint32_t size) const {
    std::vector<uint8_t> bytes;
    bytes.reserve(size);
    const uint64_t end = uint64_t{address} + size;
    for (uint64_t at = address; at < end;) {
        const auto holder =
            std::find_if(segments_.begin(), segments_.end(), [at](const Segment& segment) {
                return at >= segment.physical_address &&
                       at < segment.physical_address + uint64_t{segment.bytes.size()};
            });
        if (holder == segments_.end()) {
            throw ElfError(path_ + ": nothing is programmed at " + hex(static_cast<uint32_t>(at)));
        }
        const uint64_t offset = at - holder->physical_address;
        // Takes as much as this segment can give. For 0x30 bytes at the start of a 0x20-byte
        // segment with another right behind it, the first round takes 0x20 and the second 0x10.
        // The holder contains `at`, so each round takes at least one byte and the loop ends.
        const uint64_t take = std::min<uint64_t>(end - at, holder->bytes.size() - offset);
        bytes.insert(bytes.end(), holder->bytes.begin() + static_cast<ptrdiff_t>(offset),
                     holder->bytes.begin() + static_cast<ptrdiff_t>(offset + take));
        at += take;
    }
    return bytes;
}

}  // namespace f303sim
