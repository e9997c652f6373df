#include "inlined_functions.h"

#include <dwarf.h>

#include <cstdlib>

#include "debug_info.h"

namespace f303sim {

std::vector<std::string> functions_at(const ElfImage& image, uint32_t address) {
    std::vector<std::string> names;
    const DwarfFile dwarf(image);
    Dwarf_Die unit;
    if (dwarf.get() == nullptr || dwarf_addrdie(dwarf.get(), address, &unit) == nullptr) {
        return names;
    }
    // The innermost scope at the address, then the scopes that hold it in the code as laid
    // out, where an inlined copy sits inside its caller.
    Dwarf_Die* scopes = nullptr;
    Dwarf_Die* enclosing = nullptr;
    const int found = dwarf_getscopes(&unit, address, &scopes);
    const int count = found > 0 ? dwarf_getscopes_die(&scopes[0], &enclosing) : 0;
    for (int i = 0; i < count; ++i) {
        const int tag = dwarf_tag(&enclosing[i]);
        if (tag != DW_TAG_inlined_subroutine && tag != DW_TAG_subprogram) {
            continue;
        }
        Dwarf_Attribute attribute;
        // An inlined copy names its function through its abstract origin.
        const char* name =
            dwarf_formstring(dwarf_attr_integrate(&enclosing[i], DW_AT_name, &attribute));
        if (name != nullptr) {
            names.emplace_back(name);
        }
    }
    // Both arrays come from libdw's malloc.
    std::free(enclosing);
    std::free(scopes);
    return names;
}

}  // namespace f303sim
