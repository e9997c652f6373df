#include "flash_interface.h"

namespace f303sim {
namespace {

constexpr uint32_t ACR_WRITABLE = in(FlashInterface::REGISTERS, FlashInterface::ACR).writable();

}  // namespace

std::optional<uint32_t> FlashInterface::read(uint32_t offset, unsigned size) {
    if ((offset & ~3U) != ACR) {
        return std::nullopt;
    }
    return extract_lanes(acr_, offset, size);
}

bool FlashInterface::write(uint32_t offset, unsigned size, uint32_t value) {
    if ((offset & ~3U) != ACR) {
        return false;
    }
    uint32_t written = merge_lanes(acr_, offset, size, value) & ACR_WRITABLE;
    if (latency_held_) {
        written = (written & ~ACR_LATENCY_MASK) | latency();
    }
    // The prefetch buffer's status follows its enable.
    acr_ = written | ((written & ACR_PRFTBE) != 0 ? ACR_PRFTBS : 0U);
    return true;
}

uint32_t FlashInterface::required_latency(uint32_t hz) {
    // Zero wait states up to 24 MHz, one up to 48 MHz, two above.
    if (hz <= 24'000'000) {
        return 0;
    }
    return hz <= 48'000'000 ? 1U : 2U;
}

}  // namespace f303sim
