// The built firmware image, read from its ELF file: vector table, linker symbols, section
// order, the symbol table a debugger reads and footprint. Nothing here trusts the firmware's own
// constants.
#include <gelf.h>
#include <gtest/gtest.h>
#include <libelf.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "command_output.h"
#include "elf_image.h"
#include "firmware_layout.h"
#include "programmed_flash.h"
#include "results_record.h"

namespace {

using f303sim::ElfImage;

constexpr uint32_t VECTOR_WORDS = 98;  // 16 system positions and device interrupts 0 to 81

class FirmwareImage : public testing::Test {
  protected:
    static void SetUpTestSuite() { image_ = new ElfImage(ElfImage::load(FIRMWARE_ELF)); }
    static void TearDownTestSuite() { delete image_; }

    static const ElfImage& image() { return *image_; }
    static uint32_t address(const char* name) { return image_->require_symbol(name).value; }

    static std::vector<uint32_t> vector_words() {
        const std::vector<uint8_t> bytes =
            image_->programmed_bytes(f303sim::FLASH_BASE, VECTOR_WORDS * 4);
        std::vector<uint32_t> words(VECTOR_WORDS);
        for (uint32_t i = 0; i < VECTOR_WORDS; ++i) {
            words[i] = bytes[4 * i] | bytes[4 * i + 1] << 8 | bytes[4 * i + 2] << 16 |
                       static_cast<uint32_t>(bytes[4 * i + 3]) << 24;
        }
        return words;
    }

    // A function's Thumb instructions in order, from its code bytes: a first halfword whose top
    // five bits are 0b11101, 0b11110 or 0b11111 starts a 32-bit instruction, which is returned
    // with that halfword in its upper half.
    static std::vector<uint32_t> instructions(const char* function) {
        const auto symbol = image_->require_symbol(function);
        const std::vector<uint8_t> bytes =
            image_->programmed_bytes(symbol.value & ~1U, symbol.size);
        std::vector<uint32_t> found;
        for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
            uint32_t encoding = bytes[i] | bytes[i + 1] << 8;
            if (encoding >= 0xE800 && i + 3 < bytes.size()) {
                encoding = encoding << 16 | bytes[i + 2] | bytes[i + 3] << 8;
                i += 2;
            }
            found.push_back(encoding);
        }
        return found;
    }

  private:
    static inline ElfImage* image_ = nullptr;
};

TEST_F(FirmwareImage, VectorTableIs98WordsAtTheFlashBase) {
    const auto table = image().require_symbol("g_pfnVectors");
    EXPECT_EQ(table.value, f303sim::FLASH_BASE);
    EXPECT_EQ(table.size, VECTOR_WORDS * 4);
    EXPECT_EQ(vector_words()[0], 0x20008000U) << "initial stack pointer";
    EXPECT_EQ(image().entry(), address("Reset_Handler"));
}

TEST_F(FirmwareImage, SystemExceptionPositionsHoldTheirHandlersInThumbState) {
    const std::map<uint32_t, const char*> handlers = {
        {1, "Reset_Handler"},     {2, "NMI_Handler"},       {3, "HardFault_Handler"},
        {4, "MemManage_Handler"}, {5, "BusFault_Handler"},  {6, "UsageFault_Handler"},
        {11, "SVC_Handler"},      {12, "DebugMon_Handler"}, {14, "PendSV_Handler"},
        {15, "SysTick_Handler"}};
    const std::vector<uint32_t> words = vector_words();
    for (const auto& [position, name] : handlers) {
        SCOPED_TRACE(name);
        EXPECT_EQ(words[position], address(name));
        EXPECT_EQ(words[position] & 1U, 1U) << "Thumb bit";
    }
    for (uint32_t reserved : {7U, 8U, 9U, 10U, 13U}) {
        EXPECT_EQ(words[reserved], 0U) << "reserved word " << reserved;
    }
}

// A branch to its own address: B with offset -4 in its 16-bit (T2) or 32-bit (T4) encoding.
constexpr uint32_t BRANCH_TO_SELF = 0xE7FE;
constexpr uint32_t BRANCH_TO_SELF_WIDE = 0xF7FFBFFE;

TEST_F(FirmwareImage, StopsSpinInABranchToSelfOfTheirOwn) {
    // Error_Handler and the fault handlers each at an address of their own, so that a halted
    // board names the one that stopped it; Reset_Handler's is the loop after main.
    const std::vector<const char*> spinning = {
        "Error_Handler",    "NMI_Handler",        "HardFault_Handler", "MemManage_Handler",
        "BusFault_Handler", "UsageFault_Handler", "Default_Handler",   "Reset_Handler"};
    std::set<uint32_t> addresses;
    for (const char* function : spinning) {
        SCOPED_TRACE(function);
        EXPECT_TRUE(addresses.insert(address(function)).second) << "shares its code";
        const std::vector<uint32_t> code = instructions(function);
        EXPECT_TRUE(std::any_of(code.begin(), code.end(), [](uint32_t instruction) {
            return instruction == BRANCH_TO_SELF || instruction == BRANCH_TO_SELF_WIDE;
        }));
    }
}

// Link-time optimisation inlines and renames freely; these stay functions under their own
// names, for a debugger (and the board tests) to stop at.
TEST_F(FirmwareImage, FunctionsADebuggerStopsAtKeepTheirNames) {
    const auto& sections = image().sections();
    const auto text = std::find_if(sections.begin(), sections.end(),
                                   [](const auto& section) { return section.name == ".text"; });
    ASSERT_NE(text, sections.end());
    for (const char* name : {"Reset_Handler", "SystemInit", "main", "SystemClock_Config",
                             "MX_GPIO_Init", "MX_USART1_UART_Init", "MX_CRC_Init", "Error_Handler",
                             "HAL_UART_Transmit", "HAL_GPIO_TogglePin", "SysTick_Handler"}) {
        SCOPED_TRACE(name);
        const auto function = image().require_symbol(name);
        EXPECT_EQ(function.value & 1U, 1U) << "Thumb bit";
        EXPECT_GT(function.size, 0U);
        EXPECT_GE(function.value & ~1U, text->address);
        EXPECT_LE((function.value & ~1U) + function.size, text->address + text->size);
    }
}

TEST_F(FirmwareImage, SystemInitEndsWithBarriersAfterGrantingTheFloatingPointUnit) {
    // DSB makes the write to CPACR complete, ISB refetches what follows under the new access.
    constexpr uint32_t DSB_SY = 0xF3BF8F4F;
    constexpr uint32_t ISB_SY = 0xF3BF8F6F;
    constexpr uint32_t BX_LR = 0x4770;
    const std::vector<uint32_t> code = instructions("SystemInit");
    // Its one return; constants may follow it.
    const auto ret = std::find(code.begin(), code.end(), BX_LR);
    ASSERT_GE(ret - code.begin(), 2);
    EXPECT_EQ(std::vector<uint32_t>(ret - 2, ret), (std::vector<uint32_t>{DSB_SY, ISB_SY}));
}

// The device's interrupt enumeration: interrupt numbers and handler names.
const std::map<uint32_t, const char*> device_interrupts = {{0, "WWDG_IRQHandler"},
                                                           {1, "PVD_IRQHandler"},
                                                           {2, "TAMP_STAMP_IRQHandler"},
                                                           {3, "RTC_WKUP_IRQHandler"},
                                                           {4, "FLASH_IRQHandler"},
                                                           {5, "RCC_IRQHandler"},
                                                           {6, "EXTI0_IRQHandler"},
                                                           {7, "EXTI1_IRQHandler"},
                                                           {8, "EXTI2_TSC_IRQHandler"},
                                                           {9, "EXTI3_IRQHandler"},
                                                           {10, "EXTI4_IRQHandler"},
                                                           {11, "DMA1_Channel1_IRQHandler"},
                                                           {12, "DMA1_Channel2_IRQHandler"},
                                                           {13, "DMA1_Channel3_IRQHandler"},
                                                           {14, "DMA1_Channel4_IRQHandler"},
                                                           {15, "DMA1_Channel5_IRQHandler"},
                                                           {16, "DMA1_Channel6_IRQHandler"},
                                                           {17, "DMA1_Channel7_IRQHandler"},
                                                           {18, "ADC1_2_IRQHandler"},
                                                           {19, "USB_HP_CAN_TX_IRQHandler"},
                                                           {20, "USB_LP_CAN_RX0_IRQHandler"},
                                                           {21, "CAN_RX1_IRQHandler"},
                                                           {22, "CAN_SCE_IRQHandler"},
                                                           {23, "EXTI9_5_IRQHandler"},
                                                           {24, "TIM1_BRK_TIM15_IRQHandler"},
                                                           {25, "TIM1_UP_TIM16_IRQHandler"},
                                                           {26, "TIM1_TRG_COM_TIM17_IRQHandler"},
                                                           {27, "TIM1_CC_IRQHandler"},
                                                           {28, "TIM2_IRQHandler"},
                                                           {29, "TIM3_IRQHandler"},
                                                           {30, "TIM4_IRQHandler"},
                                                           {31, "I2C1_EV_IRQHandler"},
                                                           {32, "I2C1_ER_IRQHandler"},
                                                           {33, "I2C2_EV_IRQHandler"},
                                                           {34, "I2C2_ER_IRQHandler"},
                                                           {35, "SPI1_IRQHandler"},
                                                           {36, "SPI2_IRQHandler"},
                                                           {37, "USART1_IRQHandler"},
                                                           {38, "USART2_IRQHandler"},
                                                           {39, "USART3_IRQHandler"},
                                                           {40, "EXTI15_10_IRQHandler"},
                                                           {41, "RTC_Alarm_IRQHandler"},
                                                           {42, "USBWakeUp_IRQHandler"},
                                                           {43, "TIM8_BRK_IRQHandler"},
                                                           {44, "TIM8_UP_IRQHandler"},
                                                           {45, "TIM8_TRG_COM_IRQHandler"},
                                                           {46, "TIM8_CC_IRQHandler"},
                                                           {47, "ADC3_IRQHandler"},
                                                           {51, "SPI3_IRQHandler"},
                                                           {52, "UART4_IRQHandler"},
                                                           {53, "UART5_IRQHandler"},
                                                           {54, "TIM6_DAC_IRQHandler"},
                                                           {55, "TIM7_IRQHandler"},
                                                           {56, "DMA2_Channel1_IRQHandler"},
                                                           {57, "DMA2_Channel2_IRQHandler"},
                                                           {58, "DMA2_Channel3_IRQHandler"},
                                                           {59, "DMA2_Channel4_IRQHandler"},
                                                           {60, "DMA2_Channel5_IRQHandler"},
                                                           {61, "ADC4_IRQHandler"},
                                                           {64, "COMP1_2_3_IRQHandler"},
                                                           {65, "COMP4_5_6_IRQHandler"},
                                                           {66, "COMP7_IRQHandler"},
                                                           {74, "USB_HP_IRQHandler"},
                                                           {75, "USB_LP_IRQHandler"},
                                                           {76, "USBWakeUp_RMP_IRQHandler"},
                                                           {81, "FPU_IRQHandler"}};

TEST_F(FirmwareImage, DevicePositionsAreDefaultHandlerAliasesOrZero) {
    ASSERT_EQ(device_interrupts.size(), 66U);
    const std::vector<uint32_t> words = vector_words();
    const uint32_t default_handler = address("Default_Handler");
    EXPECT_EQ(default_handler & 1U, 1U) << "Thumb bit";
    for (uint32_t irq = 0; irq < VECTOR_WORDS - 16; ++irq) {
        SCOPED_TRACE(irq);
        const auto named = device_interrupts.find(irq);
        if (named == device_interrupts.end()) {
            EXPECT_EQ(words[16 + irq], 0U) << "absent position";
            continue;
        }
        EXPECT_EQ(words[16 + irq], default_handler);
        EXPECT_EQ(address(named->second), default_handler) << named->second;
    }
}

TEST_F(FirmwareImage, FixedLinkerSymbols) {
    const std::map<std::string, uint32_t> fixed = {
        {"_estack", 0x20008000},    {"_sdata", 0x20000000},   {"_Min_Heap_Size", 0x200},
        {"_Min_Stack_Size", 0x400}, {"_sccmram", 0x10000000}, {"_eccmram", 0x10000000}};
    for (const auto& [name, value] : fixed) {
        EXPECT_EQ(address(name.c_str()), value) << name;
    }
    for (const char* name : {"_sidata", "_sdata", "_edata", "_sbss", "_ebss"}) {
        EXPECT_EQ(address(name) % 4, 0U) << name << " must allow word-wise copying";
    }
    EXPECT_EQ(address("__bss_start__"), address("_sbss"));
    EXPECT_EQ(address("__bss_end__"), address("_ebss"));
}

TEST_F(FirmwareImage, ProgrammedImageEndsWithTheInitialValuesOfData) {
    const uint32_t end = address("_sidata") + (address("_edata") - address("_sdata"));
    EXPECT_EQ(end, address("_siccmram"));
    uint32_t last_flash_byte = 0;
    for (const auto& section : image().sections()) {
        if (section.has_file_bytes && section.address >= f303sim::FLASH_BASE &&
            section.address < f303sim::FLASH_BASE + f303sim::FLASH_SIZE) {
            last_flash_byte = std::max(last_flash_byte, section.address + section.size);
        }
    }
    EXPECT_EQ(address("_sidata"), (last_flash_byte + 3) & ~3U)
        << "initial values of .data follow the last flash section";
    // The image length the firmware and the image report use, against the loadable segments.
    EXPECT_EQ(selftest::flash_image(image()).end, end);
    EXPECT_EQ(f303sim::FLASH_BASE + programmed_flash(image()).size(), end)
        << "the loadable segments reach exactly as far, in one contiguous run";
}

TEST_F(FirmwareImage, SectionsAreInLayoutOrder) {
    const std::vector<std::string> flash_order = {".isr_vector", ".text",      ".rodata",
                                                  ".ARM.extab",  ".ARM",       ".preinit_array",
                                                  ".init_array", ".fini_array"};
    uint32_t next_free = f303sim::FLASH_BASE;
    size_t rank = 0;
    for (const auto& section : image().sections()) {
        const auto found = std::find(flash_order.begin(), flash_order.end(), section.name);
        if (found == flash_order.end()) {
            continue;
        }
        SCOPED_TRACE(section.name);
        EXPECT_GE(static_cast<size_t>(found - flash_order.begin()), rank) << "out of order";
        rank = static_cast<size_t>(found - flash_order.begin());
        EXPECT_GE(section.address, next_free);
        next_free = section.address + section.size;
    }
    EXPECT_EQ(image().sections().front().name, ".isr_vector");

    std::map<std::string, f303sim::Section> ram;
    for (const auto& section : image().sections()) {
        ram[section.name] = section;
    }
    EXPECT_EQ(ram[".data"].address, 0x20000000U);
    EXPECT_EQ(ram[".bss"].address, address("_edata")) << ".bss follows .data directly";
    EXPECT_EQ(address("_sbss"), address("_edata"));
    EXPECT_GE(address("_end"), address("_ebss"));
    EXPECT_LT(address("_end") - address("_ebss"), 8U);
    const auto& reserve = ram["._user_heap_stack"];
    EXPECT_EQ(reserve.address + reserve.size - address("_end"), 0x600U)
        << "minimum heap and stack reserved from _end";
    EXPECT_LE(reserve.address + reserve.size, address("_estack"));
}

// The results record as the firmware library lists it, against the image: each member a named
// object of the library's size, in RAM that the start-up code zeroes.
TEST_F(FirmwareImage, ResultsRecordIsNamedWordsInZeroedRam) {
    for (const selftest::RecordMember& record_member : selftest::record_members()) {
        SCOPED_TRACE(record_member.name);
        const auto member = image().require_symbol(record_member.name);
        EXPECT_EQ(member.size, 4 * record_member.words);
        EXPECT_GE(member.value, address("_sbss"));
        EXPECT_LE(member.value + member.size, address("_ebss"));
    }
}

// One entry of an ELF file's symbol table as libelf reads it, apart from the simulator's own ELF
// reader: binding, type, size and the name of the section that holds the symbol.
struct TableEntry {
    unsigned binding;
    unsigned type;
    uint64_t size;
    std::string section;
};

// Every entry of the file's symbol table under its name; empty, with a failure added, when the
// file cannot be read.
std::multimap<std::string, TableEntry> symbol_table(const char* path) {
    std::multimap<std::string, TableEntry> table;
    std::string file = slurp(path);
    elf_version(EV_CURRENT);
    const std::unique_ptr<Elf, decltype(&elf_end)> elf(elf_memory(file.data(), file.size()),
                                                       &elf_end);
    size_t section_names = 0;
    if (elf == nullptr || elf_getshdrstrndx(elf.get(), &section_names) != 0) {
        ADD_FAILURE() << "libelf cannot read " << path << ": " << elf_errmsg(-1);
        return table;
    }
    const auto section_name = [&](size_t index) -> std::string {
        GElf_Shdr header;
        Elf_Scn* section = elf_getscn(elf.get(), index);
        if (section == nullptr || gelf_getshdr(section, &header) == nullptr) {
            return {};
        }
        const char* name = elf_strptr(elf.get(), section_names, header.sh_name);
        return name != nullptr ? name : "";
    };
    for (Elf_Scn* section = elf_nextscn(elf.get(), nullptr); section != nullptr;
         section = elf_nextscn(elf.get(), section)) {
        GElf_Shdr header;
        if (gelf_getshdr(section, &header) == nullptr || header.sh_type != SHT_SYMTAB) {
            continue;
        }
        Elf_Data* data = elf_getdata(section, nullptr);
        const size_t count = data != nullptr ? header.sh_size / header.sh_entsize : 0;
        for (size_t i = 0; i < count; ++i) {
            GElf_Sym symbol;
            if (gelf_getsym(data, static_cast<int>(i), &symbol) == nullptr) {
                continue;
            }
            const char* name = elf_strptr(elf.get(), header.sh_link, symbol.st_name);
            const bool in_a_section =
                symbol.st_shndx != SHN_UNDEF && symbol.st_shndx < SHN_LORESERVE;
            table.emplace(
                name != nullptr ? name : "",
                TableEntry{static_cast<unsigned>(GELF_ST_BIND(symbol.st_info)),
                           static_cast<unsigned>(GELF_ST_TYPE(symbol.st_info)), symbol.st_size,
                           in_a_section ? section_name(symbol.st_shndx) : ""});
        }
    }
    return table;
}

// A debugger, a production tester or a script finds these by name in the symbol table: global
// data objects, in the section their initial value puts them in, however link-time optimisation
// treats the code that uses them.
TEST(FirmwareSymbolTable, DataReadByNameIsGlobal) {
    std::map<std::string, std::string> sections = {
        {"hcrc", ".bss"},        {"huart1", ".bss"},      {"uwTick", ".bss"},
        {"uwTickPrio", ".data"}, {"uwTickFreq", ".data"}, {"SystemCoreClock", ".data"}};
    for (const selftest::RecordMember& member : selftest::record_members()) {
        sections[std::string(member.name)] = ".bss";
    }
    const auto table = symbol_table(FIRMWARE_ELF);
    for (const auto& [name, section] : sections) {
        SCOPED_TRACE(name);
        const auto [first, last] = table.equal_range(name);
        if (std::distance(first, last) != 1) {
            ADD_FAILURE() << std::distance(first, last) << " entries under the name";
            continue;
        }
        const TableEntry& entry = first->second;
        EXPECT_EQ(entry.binding, STB_GLOBAL);
        EXPECT_EQ(entry.type, STT_OBJECT);
        EXPECT_EQ(entry.section, section);
    }
    // The tick's milliseconds per interrupt: an unsigned byte that the tick and delays read.
    const auto tick_frequency = table.find("uwTickFreq");
    ASSERT_NE(tick_frequency, table.end());
    EXPECT_EQ(tick_frequency->second.size, 1U);
}

// Budget: 7 KiB of flash and 572 bytes of static RAM.
TEST_F(FirmwareImage, FootprintWithinBudget) {
    const auto flash = selftest::flash_image(image());
    const uint32_t ram = selftest::static_ram_bytes(image());
    RecordProperty("flash_image_bytes", static_cast<int>(flash.bytes.size()));
    RecordProperty("static_ram_bytes", static_cast<int>(ram));
    EXPECT_LE(flash.bytes.size(), 7168U);
    EXPECT_LE(ram, 572U);
}

}  // namespace
