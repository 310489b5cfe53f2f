// The DISKROOM band of a free-space figure: whole bands of 1,000,000 bytes,
// 0 to 32.  A value of exactly N x 1,000,000 belongs to band N.
#pragma once
#include <stdint.h>

constexpr uint32_t kBandBytes = 1000000;
constexpr uint32_t kTopBand = 32;

constexpr uint32_t disk_room_band(uint64_t avail)
{
    // Below the top band the value fits 32 bits, so the division is a 32-bit one.
    return avail >= uint64_t(kTopBand) * kBandBytes ? kTopBand : uint32_t(avail) / kBandBytes;
}
