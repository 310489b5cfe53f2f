// Numbers in hex as simpc's messages, traces and summaries show them.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

namespace simpc {

// v in upper-case hex digits, at least `digits` of them (hex(0xA3F) is
// "0A3F"); a text that marks hex with "h" adds it itself.
inline std::string hex(uint64_t v, int digits = 4)
{
    char b[24];
    std::snprintf(b, sizeof b, "%0*llX", digits, static_cast<unsigned long long>(v));
    return b;
}

}  // namespace simpc
