// The monitors' texts for a port's settings (shared/port_texts.h), compiled
// for the host: the baud rates and line formats dovikx shows, and the
// widths its refresh relies on to wipe a longer text left by the last one.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "shared/port_texts.h"

namespace {

namespace pt = port_texts;

TEST(PortTexts, BaudRateOfEachCodeAndTheCodesBeyond)
{
    const struct {
        uint8_t code;
        const char* text;
    } cases[] = {{0, "50"}, {1, "62.5"}, {13, "3600"}, {14, "4800"}, {16, "9600"}, {20, "76800"}, {21, "115200"},
                 {22, "ERROR!"}, {0xFF, "ERROR!"}};
    for (const auto& c : cases) EXPECT_STREQ(pt::baud_text(c.code), c.text) << int(c.code);
    // Each code its own text, in rising order of rate.
    double last = 0;
    for (uint8_t code = 0; code < pt::kBaudCodes; ++code) {
        double rate = std::stod(pt::baud_text(code));
        EXPECT_GT(rate, last) << int(code);
        last = rate;
    }
}

TEST(PortTexts, LineFormatOfEachBitField)
{
    const struct {
        uint8_t word;
        const char* text;
    } cases[] = {
        {0x03, " (8/None/1)"}, {0x00, " (5/None/1)"}, {0x02, " (7/None/1)"}, {0x04, " (5/None/2)"},
        {0x08, " (5/Odd/1)"},  {0x10, " (5/None/1)"}, {0x18, " (5/Even/1)"}, {0x1B, " (8/Even/1)"},
        {0xFF, " (8/Even/2)"}, {0xE3, " (8/None/1)"},  // bits 5 to 7 are not the format's
    };
    for (const auto& c : cases) {
        char out[pt::kLineFormatLength + 1] = {};
        char* end = pt::line_format(out, c.word);
        EXPECT_EQ(std::string(out, end), c.text) << std::hex << int(c.word);
    }
    // No word writes past the length the callers' buffers are given.
    for (int w = 0; w < 256; ++w) {
        char out[32];
        EXPECT_LE(pt::line_format(out, uint8_t(w)) - out, pt::kLineFormatLength) << w;
    }
}

TEST(PortTexts, EachTextWipesTheLongestOtherOfItsField)
{
    auto wipes = [](std::initializer_list<const char*> texts) {
        size_t longest = 0;
        for (const char* t : texts) {
            std::string s = t;
            longest = std::max(longest, s.substr(0, s.find_last_not_of(' ') + 1).size());
        }
        for (const char* t : texts) EXPECT_GE(std::strlen(t), longest) << "\"" << t << "\"";
    };
    wipes({pt::channel_type(0), pt::channel_type(1), pt::channel_type(1 | pt::kVsDumb)});
    wipes({pt::kLineUp, pt::kLineDown, pt::kLineWhy[0], pt::kLineWhy[1], pt::kLineWhy[2], pt::kLineNotWanted});
    // The handshaking names' lengths as the port page counts them.
    for (const pt::handshake_name& h : pt::kHandshakes) EXPECT_EQ(std::strlen(h.text), h.length) << h.text;
    EXPECT_EQ(std::strlen(pt::kNoHandshake), pt::kNoHandshakeLength);
}

// The board models: the table's names for its codes, "Unknown" past it; and
// the documents that list the codes (the capture format's driver data, the
// scenario key) list these names, each after its code.
TEST(PortTexts, BoardTypesAreNamedOnceAndTheDocsSayTheSame)
{
    EXPECT_STREQ(pt::board_type(0), "Corvane");
    EXPECT_STREQ(pt::board_type(3), "Unknown");
    EXPECT_STREQ(pt::board_type(255), "Unknown");
    for (const char* doc : {"/docs/capture-format.md", "/docs/scenarios.md"}) {
        std::ifstream in(std::string(TEST_SOURCE_DIR) + doc);
        std::stringstream text;
        text << in.rdbuf();
        std::string row;
        for (std::string line; std::getline(text, line);)
            if (line.find("| `board_type` |") != std::string::npos) row = line;
        ASSERT_FALSE(row.empty()) << doc;
        for (size_t code = 0; code < std::size(pt::kBoardTypes); ++code) {
            std::string named = std::to_string(code) + " " + pt::kBoardTypes[code];
            EXPECT_NE(row.find(named), std::string::npos) << doc << ": \"" << named << "\" in " << row;
        }
    }
}

}  // namespace
