#include "stack_walk.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <utility>
#include <vector>

#include "hex.h"
#include "thumb.h"

namespace stack_walk {
namespace {

constexpr unsigned SP = 13;
constexpr unsigned LR = 14;
constexpr unsigned PC = 15;

// What the instruction just before showed about a register: a constant loaded from a literal
// pool (how a weak hook is tested before it is called, or a far function reached), a compare
// with an immediate, or, past the unsigned higher-than branch that follows such a compare, an
// upper bound (how a jump table's index is checked).
struct Known {
    enum class Kind { Literal, Compared, AtMost };
    Kind kind;
    unsigned reg;
    uint32_t value;
    bool operator==(const Known&) const = default;
};

constexpr unsigned CONDITION_HIGHER = 0x8;  // unsigned higher than

enum class Flow {
    Next,
    Branch,             // to `target`, always
    ConditionalBranch,  // to `target` or on
    CompareAndBranch,   // CBZ/CBNZ on `reg`
    JumpTable,          // TBB/TBH indexed by `reg`, the table following the instruction
    Call,
    CallRegister,
    JumpRegister,
    Return,
    Stop,  // a permanently undefined instruction: the path faults here
};

struct Effect {
    Flow flow = Flow::Next;
    uint32_t size = 2;
    int32_t pushed = 0;  // bytes the instruction pushes; negative when it releases
    bool sets_stack_from_literal = false;
    uint32_t target = 0;
    unsigned reg = 0;
    unsigned condition = 0;       // of a conditional branch
    bool branch_if_zero = false;  // CBZ rather than CBNZ
    bool halfword_table = false;  // TBH rather than TBB
    std::optional<Known> known;   // what this instruction shows for the next
    unsigned it_block = 0;        // instructions an IT makes conditional
    bool floating_point = false;
    const char* unreadable = nullptr;  // why the walk cannot go on from here
};

// The modified immediate of a 32-bit data-processing instruction (i:imm3:imm8).
uint32_t expand_immediate(uint32_t imm12) {
    const uint32_t byte = imm12 & 0xFF;
    if ((imm12 >> 10) == 0) {
        switch ((imm12 >> 8) & 3) {
            case 0:
                return byte;
            case 1:
                return byte << 16 | byte;
            case 2:
                return byte << 24 | byte << 8;
            default:
                return byte * 0x01010101U;
        }
    }
    return std::rotr(0x80U | (imm12 & 0x7F), static_cast<int>(imm12 >> 7));
}

uint32_t literal_address(uint32_t address, int32_t offset) {
    return ((address + 4) & ~3U) + static_cast<uint32_t>(offset);
}

// What a branch does to the walk; the branch itself moves no stack.
Effect branch_effect(const f303sim::thumb::Branch& branch, uint32_t address) {
    using Kind = f303sim::thumb::Branch::Kind;
    Effect effect;
    effect.size = branch.next - address;
    effect.target = branch.target;
    switch (branch.kind) {
        case Kind::Always:
            effect.flow = Flow::Branch;
            break;
        case Kind::Conditional:
            effect.flow = Flow::ConditionalBranch;
            effect.condition = branch.condition;
            break;
        case Kind::CompareAndBranch:
            effect.flow = Flow::CompareAndBranch;
            effect.reg = branch.reg;
            effect.branch_if_zero = branch.if_zero;
            break;
        case Kind::Call:
            effect.flow = Flow::Call;
            break;
    }
    return effect;
}

// A 16-bit instruction other than a branch.
Effect decode_narrow(uint16_t op, uint32_t address) {
    Effect effect;
    if ((op & 0xFF00) == 0xBF00 && (op & 0xF) != 0) {
        effect.it_block = 4 - static_cast<unsigned>(std::countr_zero(op & 0xFU));
    } else if ((op & 0xFE00) == 0xB400) {  // PUSH
        effect.pushed = 4 * (std::popcount(op & 0x1FFU));
    } else if ((op & 0xFE00) == 0xBC00) {  // POP
        effect.pushed = -4 * (std::popcount(op & 0x1FFU));
        if ((op & 0x100) != 0) {
            effect.flow = Flow::Return;
        }
    } else if ((op & 0xFF00) == 0xB000) {  // ADD SP, SP, #imm / SUB SP, SP, #imm
        const int32_t bytes = 4 * (op & 0x7F);
        effect.pushed = (op & 0x80) != 0 ? bytes : -bytes;
    } else if ((op & 0xFF00) == 0x4700) {  // BX, BLX
        effect.reg = (op >> 3) & 0xF;
        if ((op & 0x80) != 0) {
            effect.flow = Flow::CallRegister;
        } else {
            effect.flow = effect.reg == LR ? Flow::Return : Flow::JumpRegister;
        }
    } else if ((op & 0xFC00) == 0x4400 && ((op >> 8) & 3) != 1) {  // ADD, MOV of high registers
        const unsigned destination = ((op >> 4) & 8) | (op & 7);
        if (destination == SP) {
            effect.unreadable = "sets the stack pointer from a register";
        } else if (destination == PC) {
            effect.unreadable = "jumps to a computed address";
        }
    } else if ((op & 0xFF00) == 0xDE00) {  // UDF
        effect.flow = Flow::Stop;
    } else if ((op & 0xF800) == 0x4800) {  // LDR Rt, [PC, #imm]
        effect.known =
            Known{Known::Kind::Literal, (op >> 8) & 7U, literal_address(address, 4 * (op & 0xFF))};
    } else if ((op & 0xF800) == 0x2800) {  // CMP Rn, #imm8
        effect.known = Known{Known::Kind::Compared, (op >> 8) & 7U, op & 0xFFU};
    }
    return effect;
}

Effect unreadable(const char* why) {
    Effect effect;
    effect.unreadable = why;
    effect.size = 4;
    return effect;
}

Effect decode_data_processing(uint16_t first, uint16_t second) {
    Effect effect;
    effect.size = 4;
    const unsigned rn = first & 0xFU;
    const unsigned rd = (second >> 8) & 0xFU;
    if (rd != SP) {
        return effect;
    }
    if ((first & 0xFA00) == 0xF000 && rn == SP) {  // ADD.W / SUB.W SP, SP, #const
        const auto amount = static_cast<int32_t>(expand_immediate(
            ((first >> 10) & 1U) << 11 | ((second >> 4) & 0x700U) | (second & 0xFFU)));
        const unsigned opcode = (first >> 5) & 0xFU;
        if (opcode == 0xD || opcode == 0x8) {
            effect.pushed = opcode == 0xD ? amount : -amount;
            return effect;
        }
    }
    if ((first & 0xFA00) == 0xF200 && rn == SP) {  // ADDW / SUBW SP, SP, #imm12
        const auto amount = static_cast<int32_t>(((first >> 10) & 1U) << 11 |
                                                 ((second >> 4) & 0x700U) | (second & 0xFFU));
        const unsigned opcode = (first >> 4) & 0x1FU;
        if (opcode == 0x0A || opcode == 0x00) {
            effect.pushed = opcode == 0x0A ? amount : -amount;
            return effect;
        }
    }
    return unreadable("sets the stack pointer from a register");
}

// LDM, STM, LDRD, STRD with SP as base and write-back move the stack pointer; TBB and TBH jump
// through a table this walk does not read.
Effect decode_load_store_multiple(uint16_t first, uint16_t second) {
    Effect effect;
    effect.size = 4;
    const bool loads = (first & 0x10) != 0;
    const bool writes_back = (first & 0x20) != 0;
    const bool base_is_sp = (first & 0xF) == SP;
    if ((first & 0xFFF0) == 0xE8D0 && (second & 0xFFE0) == 0xF000) {  // TBB, TBH
        if ((first & 0xF) != PC) {
            return unreadable("branches through a table elsewhere than after it");
        }
        effect.flow = Flow::JumpTable;
        effect.reg = second & 0xFU;
        effect.halfword_table = (second & 0x10) != 0;
        return effect;
    }
    if ((first & 0x40) == 0) {  // LDM, STM
        const bool decrements = (first & 0x100) != 0;
        const bool loads_pc = loads && (second & 0x8000) != 0;
        if (base_is_sp && writes_back) {
            effect.pushed = (decrements ? 4 : -4) * std::popcount(second);
            if (loads_pc) {
                effect.flow = Flow::Return;
            }
        } else if (loads_pc) {
            return unreadable("jumps to an address loaded from memory");
        }
    } else if (base_is_sp && writes_back) {  // LDRD, STRD with write-back
        const int32_t bytes = 4 * (second & 0xFF);
        effect.pushed = (first & 0x80) != 0 ? -bytes : bytes;
    }
    return effect;
}

// LDR, STR and their byte and halfword forms.
Effect decode_load_store_single(uint16_t first, uint16_t second, uint32_t address) {
    Effect effect;
    effect.size = 4;
    const unsigned rn = first & 0xFU;
    const unsigned rt = second >> 12;
    const bool loads_word = (first & 0xFF70) == 0xF850;
    const bool indexed_write_back = (first & 0x80) == 0 && (second & 0x0900) == 0x0900;
    if (rn == SP && indexed_write_back) {
        const int32_t bytes = second & 0xFF;
        effect.pushed = (second & 0x200) != 0 ? -bytes : bytes;
        if (loads_word && rt == PC) {
            effect.flow = Flow::Return;
        }
        return effect;
    }
    if (!loads_word) {
        return effect;
    }
    const bool from_literal = rn == PC;
    if (rt == PC) {
        return unreadable("jumps to an address loaded from memory");
    }
    if (rt == SP && !from_literal) {
        return unreadable("loads the stack pointer from memory");
    }
    if (from_literal) {
        const auto imm12 = static_cast<int32_t>(second & 0xFFFU);
        const uint32_t at = literal_address(address, (first & 0x80) != 0 ? imm12 : -imm12);
        effect.known = Known{Known::Kind::Literal, rt, at};
        effect.sets_stack_from_literal = rt == SP;
    }
    return effect;
}

// A 32-bit instruction other than a branch.
Effect decode_wide(uint16_t first, uint16_t second, uint32_t address) {
    Effect effect;
    effect.size = 4;
    if ((first & 0xF800) == 0xF000 && (second & 0x8000) != 0) {  // miscellaneous control
        return effect;
    }
    if ((first & 0xFBF0) == 0xF1B0 && (second & 0x8F00) == 0x0F00) {  // CMP.W Rn, #const
        effect.known = Known{Known::Kind::Compared, first & 0xFU,
                             expand_immediate(((first >> 10) & 1U) << 11 |
                                              ((second >> 4) & 0x700U) | (second & 0xFFU))};
        return effect;
    }
    if ((first & 0xFE00) == 0xE800) {
        return decode_load_store_multiple(first, second);
    }
    if ((first & 0xFE00) == 0xF800) {
        return decode_load_store_single(first, second, address);
    }
    if ((first & 0xFFBF) == 0xED2D && (second & 0x0E00) == 0x0A00) {  // VPUSH
        effect.pushed = 4 * (second & 0xFF);
    } else if ((first & 0xFFBF) == 0xECBD && (second & 0x0E00) == 0x0A00) {  // VPOP
        effect.pushed = -4 * (second & 0xFF);
    }
    if ((first & 0xEC00) == 0xEC00) {  // coprocessor space: the floating-point unit
        effect.floating_point = true;
        return effect;
    }
    if ((first & 0xF800) == 0xF000 || (first & 0xFE00) == 0xEA00) {
        return decode_data_processing(first, second);
    }
    return effect;
}

struct PathState {
    uint32_t address;
    uint32_t held;
    unsigned conditional;  // instructions left in the current IT block
    std::optional<Known> known;
};

// Where the walk cannot follow the function: what stopped it, and where.
struct Unwalkable {
    std::string why;
    uint32_t address;
};

// One instruction on one path, once its stack effect is known: where the path goes on from it.
struct Step {
    uint32_t address;
    uint32_t next;  // the instruction after it
    uint32_t held;  // bytes on the stack once it has run
    bool conditional;
    unsigned conditional_after;  // instructions of the IT block left for the next one
    std::optional<Known> known;  // what the instruction before showed
};

// One function's walk: the paths still to follow, what each instruction on them does to the
// stack, and the calls found.
class FunctionWalk {
  public:
    FunctionWalk(const f303sim::ElfImage& image, uint32_t entry,
                 std::function<bool(uint32_t)> may_return)
        : image_(image),
          entry_(entry),
          may_return_(std::move(may_return)),
          pending_{{entry, 0, 0, std::nullopt}} {}

    FunctionCode walk() {
        try {
            while (const std::optional<PathState> state = take_path()) {
                walk_instruction(*state);
            }
        } catch (const Unwalkable& stop) {
            code_.unreadable = stop.why + " at " + f303sim::hex(stop.address);
            return code_;
        }
        for (const auto& [address, site] : calls_) {
            code_.calls.push_back(site);
        }
        for (const auto& [address, site] : indirect_) {
            code_.indirect_calls.push_back(site);
        }
        return code_;
    }

  private:
    // The next path to walk from an instruction: one not walked yet, or one reached again
    // with other knowledge of a register, walked on knowing nothing.
    std::optional<PathState> take_path() {
        while (!pending_.empty()) {
            PathState state = pending_.back();
            pending_.pop_back();
            const auto seen = visited_.find(state.address);
            if (seen == visited_.end()) {
                visited_.emplace(state.address, state);
                return state;
            }
            if (seen->second.held != state.held || seen->second.conditional != state.conditional) {
                throw Unwalkable{"paths meet with " + std::to_string(seen->second.held) + " and " +
                                     std::to_string(state.held) + " bytes on the stack",
                                 state.address};
            }
            if (seen->second.known && seen->second.known != state.known) {
                seen->second.known.reset();
                state.known.reset();
                return state;
            }
        }
        return std::nullopt;
    }

    Effect decode(uint32_t address) const {
        Effect effect;
        try {
            const uint16_t first = halfword_at(address);
            const bool wide = f303sim::thumb::is_wide(first);
            const uint16_t second = wide ? halfword_at(address + 2) : 0;
            if (const auto branch = f303sim::thumb::branch(address, first, second)) {
                effect = branch_effect(*branch, address);
            } else {
                effect = wide ? decode_wide(first, second, address) : decode_narrow(first, address);
            }
            if (effect.known && effect.known->kind == Known::Kind::Literal) {
                effect.known->value = word_at(effect.known->value);
            }
        } catch (const f303sim::ElfError&) {
            throw Unwalkable{"runs outside the programmed image", address};
        }
        if (effect.unreadable != nullptr) {
            throw Unwalkable{effect.unreadable, address};
        }
        return effect;
    }

    void walk_instruction(PathState state) {
        const Effect effect = decode(state.address);
        code_.uses_floating_point |= effect.floating_point;
        if (effect.sets_stack_from_literal) {
            state.held = 0;  // a new stack: the reset sequence sets its top
        }
        const bool conditional = state.conditional > 0;
        Step step{state.address,
                  state.address + effect.size,
                  state.held,
                  conditional,
                  effect.it_block != 0 ? effect.it_block
                  : conditional        ? state.conditional - 1
                                       : 0,
                  state.known};
        if (effect.flow == Flow::Return) {
            code_.returns = true;
            if (conditional) {
                continue_to(step, step.next, std::nullopt);
            }
            return;
        }
        if (effect.pushed != 0 && conditional) {
            throw Unwalkable{"moves the stack pointer under a condition", step.address};
        }
        if (effect.pushed < 0 && static_cast<uint32_t>(-effect.pushed) > step.held) {
            throw Unwalkable{"releases more stack than it took", step.address};
        }
        step.held += static_cast<uint32_t>(effect.pushed);
        code_.frame_bytes = std::max(code_.frame_bytes, step.held);
        follow(step, effect);
    }

    void follow(const Step& step, const Effect& effect) {
        switch (effect.flow) {
            case Flow::Next:
                continue_to(step, step.next, effect.known);
                break;
            case Flow::Stop:
            case Flow::Return:
                break;
            case Flow::Branch:
            case Flow::ConditionalBranch:
                follow_branch(step, effect);
                break;
            case Flow::CompareAndBranch:
                follow_compare_and_branch(step, effect);
                break;
            case Flow::JumpTable:
                follow_jump_table(step, effect);
                break;
            case Flow::Call:
            case Flow::CallRegister:
                follow_call(step, effect);
                break;
            case Flow::JumpRegister:
                follow_jump_register(step, effect);
                break;
        }
    }

    void follow_branch(const Step& step, const Effect& effect) {
        if (enters_other_function(effect.target)) {
            tail_call(step, effect.target);
        } else {
            continue_to(step, effect.target, std::nullopt);
        }
        // Not taken past a compare: the register is at most the immediate.
        std::optional<Known> bound;
        if (step.known && step.known->kind == Known::Kind::Compared &&
            effect.condition == CONDITION_HIGHER) {
            bound = Known{Known::Kind::AtMost, step.known->reg, step.known->value};
        }
        if (effect.flow == Flow::ConditionalBranch || step.conditional) {
            continue_to(step, step.next, bound);
        }
    }

    void follow_compare_and_branch(const Step& step, const Effect& effect) {
        const auto value = known(step, Known::Kind::Literal, effect.reg);
        const bool known_zero = value && *value == 0;
        if (!known_zero || effect.branch_if_zero) {
            continue_to(step, effect.target, std::nullopt);
        }
        if (!known_zero || !effect.branch_if_zero) {
            continue_to(step, step.next, std::nullopt);
        }
    }

    void follow_jump_table(const Step& step, const Effect& effect) {
        const auto last_index = known(step, Known::Kind::AtMost, effect.reg);
        if (!last_index) {
            throw Unwalkable{"branches through a table of unknown length", step.address};
        }
        const uint32_t table = step.address + 4;
        try {
            for (uint32_t index = 0; index <= *last_index; ++index) {
                const uint32_t offset =
                    effect.halfword_table ? halfword_at(table + 2 * index) : byte_at(table + index);
                continue_to(step, table + 2 * offset, std::nullopt);
            }
        } catch (const f303sim::ElfError&) {
            throw Unwalkable{"branches through a table outside the programmed image", step.address};
        }
    }

    void follow_call(const Step& step, const Effect& effect) {
        const std::optional<uint32_t> callee = effect.flow == Flow::Call
                                                   ? std::optional(effect.target)
                                                   : known_function(step, effect.reg);
        if (!callee) {
            indirect_[step.address] = {step.address, step.held};
            continue_to(step, step.next, std::nullopt);
            return;
        }
        calls_[step.address] = {step.address, step.held, *callee};
        if (step.conditional || may_return_(*callee)) {
            continue_to(step, step.next, std::nullopt);
        }
    }

    void follow_jump_register(const Step& step, const Effect& effect) {
        if (const auto callee = known_function(step, effect.reg)) {
            tail_call(step, *callee);
        } else {
            indirect_[step.address] = {step.address, step.held};
            code_.returns = true;
        }
        if (step.conditional) {
            continue_to(step, step.next, std::nullopt);
        }
    }

    void continue_to(const Step& step, uint32_t address, std::optional<Known> known) {
        const bool falls_through = address == step.next;
        pending_.push_back({address, step.held, falls_through ? step.conditional_after : 0,
                            falls_through && !step.conditional ? known : std::nullopt});
    }

    void tail_call(const Step& step, uint32_t callee) {
        calls_[step.address] = {step.address, step.held, callee};
        code_.returns |= may_return_(callee);
    }

    static std::optional<uint32_t> known(const Step& step, Known::Kind kind, unsigned reg) {
        if (step.known && step.known->kind == kind && step.known->reg == reg) {
            return step.known->value;
        }
        return std::nullopt;
    }

    // A register holding a literal function address: a direct call in effect.
    static std::optional<uint32_t> known_function(const Step& step, unsigned reg) {
        const auto value = known(step, Known::Kind::Literal, reg);
        return value && (*value & 1U) != 0 ? std::optional(*value & ~1U) : std::nullopt;
    }

    // Whether a branch to `target` leaves this function for another one's entry.
    bool enters_other_function(uint32_t target) const {
        const auto name = image_.function_at(target);
        const auto symbol = name ? image_.symbol(*name) : std::nullopt;
        return target != entry_ && symbol && (symbol->value & ~1U) == target;
    }

    uint8_t byte_at(uint32_t address) const { return image_.programmed_bytes(address, 1)[0]; }

    uint16_t halfword_at(uint32_t address) const {
        const std::vector<uint8_t> bytes = image_.programmed_bytes(address, 2);
        return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
    }

    uint32_t word_at(uint32_t address) const {
        return halfword_at(address) | static_cast<uint32_t>(halfword_at(address + 2)) << 16;
    }

    const f303sim::ElfImage& image_;
    const uint32_t entry_;
    // Whether a callee may come back, which decides whether the path goes on after its call.
    const std::function<bool(uint32_t)> may_return_;
    FunctionCode code_;
    std::map<uint32_t, PathState> visited_;
    std::map<uint32_t, CallSite> calls_;
    std::map<uint32_t, IndirectSite> indirect_;
    std::vector<PathState> pending_;
};

}  // namespace

const FunctionCode& CodeWalker::function(uint32_t entry) {
    entry &= ~1U;
    if (const auto found = walked_.find(entry); found != walked_.end()) {
        return found->second;
    }
    walking_.insert(entry);
    // A function being walked is assumed to return.
    FunctionCode code = FunctionWalk(image_, entry, [this](uint32_t callee) {
                            return walking_.contains(callee) || function(callee).returns;
                        }).walk();
    walking_.erase(entry);
    return walked_.emplace(entry, std::move(code)).first->second;
}

}  // namespace stack_walk
