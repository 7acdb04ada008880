// Values stored little-endian in genotype files, read byte by byte whatever the machine's order,
// and the dosage that stands for a missing call.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>

namespace formats {

inline constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();

inline std::uint16_t load_u16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline std::uint32_t load_u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline std::int32_t load_i32(const std::uint8_t* p) {
    std::int32_t value;
    const std::uint32_t bits = load_u32(p);
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

}  // namespace formats
