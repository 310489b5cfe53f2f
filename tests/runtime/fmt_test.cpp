// The formatting core, compiled for the host.
#include <gtest/gtest.h>

#include <cstdint>

#include "runtime/fmt.h"

namespace {

// Checks the formatter and the 64-bit division against literal results, with fmt turning one
// snformat call into a string, cut to 127 characters by its buffer.
template <typename... A>
std::string fmt(const char* f, A... a)
{
    char buf[128];
    snformat(buf, sizeof buf, f, a...);
    return buf;
}

TEST(Format, Conversions)
{
    EXPECT_EQ(fmt("%c%c", 'o', 'k'), "ok");
    EXPECT_EQ(fmt("%s|%5s|%-5s|", "ab", "ab", "ab"), "ab|   ab|ab   |");
    EXPECT_EQ(fmt("%.3s|%.*s", "abcdef", 2, "xyz"), "abc|xy");
    EXPECT_EQ(fmt("%d %d %i", 0, -42, 2147483647), "0 -42 2147483647");
    EXPECT_EQ(fmt("%u %lu", 4294967295u, 4294967295ul), "4294967295 4294967295");
    // Going through int32_t makes the value negative whether the host's long has 32 or 64 bits.
    EXPECT_EQ(fmt("%ld", long(int32_t(0x80000000u))), "-2147483648");
    EXPECT_EQ(fmt("%llu", 18446744073709551615ull), "18446744073709551615");
    EXPECT_EQ(fmt("%lld", -9223372036854775807ll - 1), "-9223372036854775808");
    EXPECT_EQ(fmt("%x %X %04X %02x", 0xbeefu, 0xbeefu, 0xAu, 0u), "beef BEEF 000A 00");
    // The width counts the sign, and zeros go after it: -12 in 5 places is -0012.
    EXPECT_EQ(fmt("%05d|%-5d|%5d", -12, -12, -12), "-0012|-12  |  -12");
    EXPECT_EQ(fmt("%*d|%-*d|", 4, 7, 3, 7), "   7|7  |");
    EXPECT_EQ(fmt("100%% %q"), "100% %q");
}

TEST(Format, TruncatesButCounts)
{
    char buf[4];
    // The result is the full length, 6, though only 3 characters and the NUL fit.
    EXPECT_EQ(snformat(buf, sizeof buf, "%s", "abcdef"), 6);
    EXPECT_STREQ(buf, "abc");
}

TEST(Format, Division64)
{
    uint32_t r;
    // The dividend needs more than 32 bits: 1095202 * 1000000 + 343925.
    EXPECT_EQ(udiv64(1095202343925ull, 1000000, &r), 1095202ull);
    EXPECT_EQ(r, 343925u);
}

}  // namespace
