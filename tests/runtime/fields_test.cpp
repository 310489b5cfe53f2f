// The fixed-width fields of the refresh paths (runtime/fmt.h), compiled
// for the host: each must write what the format engine writes for the
// same value, "%0*X" and "%u", without a NUL and no byte beyond its end.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "runtime/fmt.h"

namespace {

std::string printed(const char* fmt, unsigned width, unsigned v)
{
    char b[32];
    snformat(b, sizeof b, fmt, width, v);
    return b;
}

TEST(Fields, HexAndDecimalAsTheFormatEngineWritesThem)
{
    const uint16_t values[] = {0, 1, 9, 10, 0xF, 0x10, 0xFF, 0x100, 0x2A0, 0xFFF, 0x1000, 0xBEEF, 0xFFFF};
    for (uint16_t v : values)
        for (uint8_t width = 1; width <= 4; ++width) {
            // Only values that fit the width: the screens give each field
            // its full width (a larger value is cell_hex's to widen).
            if (width < 4 && v >> (4 * width)) continue;
            char out[8] = "#######";
            char* end = hex_field(out, v, width);
            ASSERT_EQ(end, out + width);
            EXPECT_EQ(std::string(out, end), printed("%0*X", width, v)) << v << " width " << int(width);
            EXPECT_EQ(out[width], '#') << "a byte beyond the field";
        }
    for (uint16_t v : values) {
        char out[8] = "#######";
        char* end = dec_field(out, v);
        EXPECT_EQ(std::string(out, end), printed("%*u", 0, v)) << v;
        EXPECT_EQ(*end, '#') << "a byte beyond the field";
    }
}

TEST(Fields, TextAndFillChainIntoOneRun)
{
    char out[32];
    char* t = fill_field(hex_field(out, 0x3D4, 4), ' ', 3);
    t = text_field(t, "Yes ");
    t = fill_field(t, '-', 0);
    EXPECT_EQ(std::string(out, t), "03D4   Yes ");
}

}  // namespace
