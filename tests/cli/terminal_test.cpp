// The terminal side of interactive simpc: terminal byte sequences to BIOS
// keys, and the screen drawn with ANSI sequences.
#include <gtest/gtest.h>

#include <algorithm>

#include "simpc/cli/terminal.h"

namespace {

using simpc::TermKey;

// One row of the decoding table. `used` can be less than the size of `bytes`: UpThenMore feeds
// four bytes and expects 3, so the trailing "b" stays for the next call.
struct Seq {
    const char* name;
    std::string bytes;
    uint8_t ascii, scan;
    size_t used;
};

// INSTANTIATE_TEST_SUITE_P registers this suite as Keys/TerminalKeys, so the plain TESTs named
// TerminalKeys further down form a separate suite and do not use this fixture.
class TerminalKeys : public ::testing::TestWithParam<Seq> {};

TEST_P(TerminalKeys, DecodesToBiosKey)
{
    const Seq& s = GetParam();
    TermKey k;
    EXPECT_EQ(simpc::decode_terminal_key(s.bytes, false, &k), s.used);
    EXPECT_EQ(k.kind, TermKey::Kind::Key);
    EXPECT_EQ(k.ascii, s.ascii);
    EXPECT_EQ(k.scan, s.scan);
}

// Cursor and function keys have ascii 0 and are told apart by scan alone; keypad digits carry
// both, so Keypad7 shares scan 0x47 with Home. UTF-8 input becomes one code page 437 byte with
// scan 0: C3 A9 gives 0x82. The first field becomes the test's name, so it must be unique and
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Keys, TerminalKeys,
    ::testing::Values(Seq{"Up", "\x1b[A", 0, 0x48, 3}, Seq{"UpSs3", "\x1bOA", 0, 0x48, 3},
                      Seq{"Down", "\x1b[B", 0, 0x50, 3}, Seq{"CtrlRight", "\x1b[1;5C", 0, 0x4D, 6},
                      Seq{"Left", "\x1b[D", 0, 0x4B, 3}, Seq{"Home", "\x1b[H", 0, 0x47, 3},
                      Seq{"HomeVt", "\x1b[1~", 0, 0x47, 4}, Seq{"HomeSs3", "\x1bOH", 0, 0x47, 3},
                      Seq{"End", "\x1b[F", 0, 0x4F, 3}, Seq{"EndVt", "\x1b[4~", 0, 0x4F, 4},
                      Seq{"PgUp", "\x1b[5~", 0, 0x49, 4}, Seq{"PgDn", "\x1b[6~", 0, 0x51, 4},
                      Seq{"Ins", "\x1b[2~", 0, 0x52, 4}, Seq{"Del", "\x1b[3~", 0, 0x53, 4},
                      Seq{"F1", "\x1bOP", 0, 0x3B, 3}, Seq{"F1Vt", "\x1b[11~", 0, 0x3B, 5},
                      Seq{"F1Linux", "\x1b[[A", 0, 0x3B, 4}, Seq{"ShiftF1", "\x1b[1;2P", 0, 0x3B, 6},
                      Seq{"F4", "\x1bOS", 0, 0x3E, 3}, Seq{"F5", "\x1b[15~", 0, 0x3F, 5},
                      Seq{"F6", "\x1b[17~", 0, 0x40, 5}, Seq{"F10", "\x1b[21~", 0, 0x44, 5},
                      Seq{"F11", "\x1b[23~", 0, 0x85, 5}, Seq{"F12", "\x1b[24~", 0, 0x86, 5},
                      Seq{"Keypad0", "\x1bOp", '0', 0x52, 3}, Seq{"Keypad7", "\x1bOw", '7', 0x47, 3},
                      Seq{"Keypad9", "\x1bOy", '9', 0x49, 3}, Seq{"KeypadPoint", "\x1bOn", '.', 0x53, 3},
                      Seq{"Enter", "\r", 0x0D, 0x1C, 1}, Seq{"EnterLf", "\n", 0x0D, 0x1C, 1},
                      Seq{"Backspace", "\x7f", 0x08, 0x0E, 1}, Seq{"Tab", "\t", 0x09, 0x0F, 1},
                      Seq{"ShiftTab", "\x1b[Z", 0, 0x0F, 3}, Seq{"Letter", "a", 'a', 0x1E, 1},
                      Seq{"Capital", "L", 'L', 0x26, 1}, Seq{"Digit", "1", '1', 0x02, 1},
                      Seq{"CtrlC", "\x03", 0x03, 0x2E, 1}, Seq{"Accent", "\xc3\xa9", 0x82, 0, 2},
                      Seq{"FrameLine", "\xe2\x95\x90", 0xCD, 0, 3}, Seq{"UpThenMore", "\x1b[Ab", 0, 0x48, 3},
                      Seq{"EscThenLetter", "\x1bx", 0x1B, 0x01, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Byte 0x1D is consumed like a key, but its own kind lets the caller tell it from input meant for
// the program.
TEST(TerminalKeys, LeaveKeyIsNotAKey)
{
    TermKey k;
    EXPECT_EQ(simpc::decode_terminal_key("\x1d", false, &k), 1u);
    EXPECT_EQ(k.kind, TermKey::Kind::Leave);
}

// Esc also starts the longer sequences, so with false the decoder takes nothing and returns 0.
// True says that no more bytes are coming, and the same byte is then the Esc key.
TEST(TerminalKeys, LoneEscWaitsForMoreUntilComplete)
{
    TermKey k;
    EXPECT_EQ(simpc::decode_terminal_key("\x1b", false, &k), 0u);
    ASSERT_EQ(simpc::decode_terminal_key("\x1b", true, &k), 1u);
    EXPECT_EQ(k.kind, TermKey::Kind::Key);
    EXPECT_EQ(k.ascii, 0x1B);
    EXPECT_EQ(k.scan, 0x01);
}

TEST(TerminalKeys, UnfinishedSequencesWait)
{
    TermKey k;
    // The last case is a UTF-8 character cut after two of its three bytes. The failure message
    // skips the first byte, which keeps a raw Esc out of the test's output.
    for (std::string s : {"\x1b[", "\x1b[1;5", "\x1bO", "\x1b[[", "\xe2\x95"})
        EXPECT_EQ(simpc::decode_terminal_key(s, false, &k), 0u) << s.substr(1);
}

// Five of the six bytes are consumed, so the "x" is still decoded as a key of its own and no tail
// of the sequence turns into typed characters.
TEST(TerminalKeys, UnknownSequenceIsTakenWholeAndDropped)
{
    TermKey k;
    EXPECT_EQ(simpc::decode_terminal_key("\x1b[99~x", false, &k), 5u);
    EXPECT_EQ(k.kind, TermKey::Kind::None);
}

// The low four bits are the foreground, the next three the background, the top one blink. BIOS and
// ANSI swap the red and blue bits: in 0x1E background 1 becomes 44, and foreground 14, bright 6,
// becomes 93. The leading 0 resets the colours and blink set before.
TEST(TerminalScreen, ColoursInAnsiOrder)
{
    EXPECT_EQ(simpc::ansi_colour(0x07), "\x1b[0;37;40m");
    EXPECT_EQ(simpc::ansi_colour(0x0F), "\x1b[0;97;40m");
    EXPECT_EQ(simpc::ansi_colour(0x1E), "\x1b[0;93;44m");  // yellow on blue
    EXPECT_EQ(simpc::ansi_colour(0x8C), "\x1b[0;91;40;5m"); // blinking light red
    EXPECT_EQ(simpc::ansi_colour(0x61), "\x1b[0;34;43m");  // blue on brown
}

TEST(TerminalScreen, OnlyChangedCellsAreRedrawn)
{
    simpc::TermScreen a;
    a.cells.fill(0x0720);
    a.cursor_visible = false;
    EXPECT_EQ(simpc::ansi_update(&a, a), "");
    simpc::TermScreen b = a;
    // A cell holds the attribute in its high byte and the character in its low byte. Indexes count
    // from 0 and ANSI positions from 1, hence "3;6" below.
    b.cells[2 * 80 + 5] = 0x0FC9;  // white top-left frame corner at column 6, row 3
    b.cells[2 * 80 + 6] = 0x0FCD;
    // The two neighbouring cells share one move and one colour; the cursor's place and state
    // follow, since drawing has moved it.
    EXPECT_EQ(simpc::ansi_update(&a, b), "\x1b[3;6H\x1b[0;97;40m╔═\x1b[1;1H\x1b[?25l");
    std::string full = simpc::ansi_update(nullptr, a);
    // 16 is the length of the move (6 bytes) plus the colour (10).
    EXPECT_EQ(full.substr(0, 16), "\x1b[1;1H\x1b[0;37;40m");
    // Each row placed on its own (terminals differ at the right margin), one
    // colour, 2000 blanks, the cursor placed and hidden.
    size_t sequences = 0;
    for (size_t i = full.find("\x1b["); i != std::string::npos; i = full.find("\x1b[", i + 1)) ++sequences;
    EXPECT_EQ(sequences, 25u + 1u + 2u);
    // The sequences contain no spaces, so this counts cells alone: 25 rows of 80, with blank row
    // ends written out too.
    EXPECT_EQ(std::count(full.begin(), full.end(), ' '), 2000);
}

}  // namespace
