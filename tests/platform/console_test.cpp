// The console of the two monitors, end to end: the test program contest.exe
// (tests/dos/contest.cpp) runs one case in the simulated PC and the screen
// it leaves is checked cell by cell, characters and attributes.
#include <gtest/gtest.h>

#include <array>
#include <utility>

#include "harness.h"

namespace {

constexpr uint8_t kDotAttr = 0x1E;  // the background the cases paint first

struct Screen {
    std::array<std::array<uint16_t, 80>, 25> cell;  // attr << 8 | char

    static Screen filled(uint8_t ch, uint8_t attr)
    {
        Screen s;
        for (auto& row : s.cell) row.fill(uint16_t(attr << 8 | ch));
        return s;
    }
    static Screen dots() { return filled('.', kDotAttr); }
    // Text at a 1-based screen position.
    Screen& put(int col, int row, const std::string& text, uint8_t attr)
    {
        for (size_t i = 0; i < text.size(); ++i)
            cell[row - 1][col - 1 + i] = uint16_t(attr << 8 | uint8_t(text[i]));
        return *this;
    }
    // Blanks (in attr) over a rectangle of 1-based screen corners.
    Screen& blank(int left, int top, int right, int bottom, uint8_t attr)
    {
        for (int r = top; r <= bottom; ++r) put(left, r, std::string(right - left + 1, ' '), attr);
        return *this;
    }
};

std::unique_ptr<simpc::Simulation> run_case(const std::string& which, const nlohmann::json& scenario = {})
{
    auto sim = test::run("tests/contest", scenario.is_null() ? nlohmann::json::object() : scenario, which);
    EXPECT_TRUE(sim->machine().exited()) << sim->machine().stop_reason();
    EXPECT_EQ(sim->machine().exit_code(), 0);
    return sim;
}

// Every cell, with the first differences named by position.
void expect_screen(simpc::Simulation& sim, const Screen& want)
{
    int shown = 0, wrong = 0;
    std::string report;
    for (int r = 0; r < 25; ++r)
        for (int c = 0; c < 80; ++c) {
            uint16_t got = uint16_t(sim.bios().attr_at(c, r) << 8 | sim.bios().char_at(c, r));
            if (got == want.cell[r][c]) continue;
            ++wrong;
            if (shown++ < 8) {
                char b[96];
                std::snprintf(b, sizeof b, "  (%d, %d): got '%c' %02X, want '%c' %02X\n", c + 1, r + 1, got & 0xFF,
                              got >> 8, want.cell[r][c] & 0xFF, want.cell[r][c] >> 8);
                report += b;
            }
        }
    EXPECT_EQ(wrong, 0) << "cells differ:\n" << report << sim.screen_text();
}

TEST(Console, WindowConfinesOutputAndWrapsAtItsRightEdge)
{
    auto sim = run_case("w");
    // Window (10, 5, 20, 8): 11 columns.  30 characters wrap twice; the
    // formatted line goes to the window's row 4; the rest of the screen keeps
    // its dots.
    Screen want = Screen::dots();
    want.blank(10, 5, 20, 8, 0x0F)
        .put(10, 5, "ABCDEFGHIJK", 0x0F)
        .put(10, 6, "LMNOPQRSTUV", 0x0F)
        .put(10, 7, "WXYZ0123", 0x0F)
        .put(10, 8, "0BEEq-4%", 0x0F);
    expect_screen(*sim, want);
    EXPECT_EQ(sim->bios().cursor_col(), 17);  // just after the '%', 0-based
    EXPECT_EQ(sim->bios().cursor_row(), 7);
}

TEST(Console, ScrollingMovesOnlyTheWindow)
{
    // Seven full rows and five characters into a window of six rows
    // (30, 17, 72, 22): rows A and B scroll out; writing the last column of
    // the last row scrolls at once, so "HHHHH" starts a fresh bottom row.
    auto sim = run_case("s");
    Screen want = Screen::dots();
    want.blank(30, 17, 72, 22, 0x07);
    for (int i = 0; i < 5; ++i) want.put(30, 17 + i, std::string(43, char('C' + i)), 0x07);
    want.put(30, 22, "HHHHH", 0x07);
    expect_screen(*sim, want);
}

TEST(Console, WithoutScrollingOutputWrapsToTheWindowsTopRow)
{
    auto sim = run_case("z");
    Screen want = Screen::dots();
    for (int i = 0; i < 6; ++i) want.put(30, 17 + i, std::string(43, char('A' + i)), 0x07);
    want.put(30, 17, std::string(43, 'G'), 0x07).put(30, 18, "HHHHH", 0x07);
    expect_screen(*sim, want);
}

// The same cells (characters and attributes) and the same cursor, drawn by
// a fast path and by the pieces it stands for.
void expect_same_screen(simpc::Simulation& fast, simpc::Simulation& ref)
{
    int wrong = 0;
    for (int r = 0; r < 25; ++r)
        for (int c = 0; c < 80; ++c)
            if (fast.bios().char_at(c, r) != ref.bios().char_at(c, r) ||
                fast.bios().attr_at(c, r) != ref.bios().attr_at(c, r))
                ++wrong;
    EXPECT_EQ(wrong, 0) << fast.screen_text() << ref.screen_text();
    EXPECT_EQ(fast.bios().cursor_col(), ref.bios().cursor_col());
    EXPECT_EQ(fast.bios().cursor_row(), ref.bios().cursor_row());
}

// putch_run writes what as many putch calls write, with the same wrapping
// and scrolling and the cursor in the same place, and sets the cursor once
// a run instead of once a character.
TEST(Console, RunIsItsCharactersCellForCell)
{
    for (auto [chars, run] : {std::pair{"s", "u"}, std::pair{"z", "v"}}) {
        SCOPED_TRACE(std::string("case ") + chars);
        auto ref = run_case(chars);
        auto fast = run_case(run);
        expect_same_screen(*fast, *ref);
        EXPECT_EQ(fast->machine().video_writes(), ref->machine().video_writes());
        EXPECT_LT(fast->machine().instructions(), ref->machine().instructions());
    }
}

TEST(Console, ControlCharacters)
{
    // "AB\bC\n" "DD\rE" "\b\bF" "G\a\aH" in the window (5, 3, 40, 10): the
    // line feed keeps the column, so the second D stays in column 4.
    auto sim = run_case("c");
    Screen want = Screen::dots();
    want.blank(5, 3, 40, 10, 0x07).put(5, 3, "AC", 0x07).put(5, 4, "FGHD", 0x07);
    expect_screen(*sim, want);
    EXPECT_EQ(sim->bios().bells(), 2);
    EXPECT_EQ(sim->bios().teletype(), "\a\a");  // the bells went to the BIOS, nothing else did
    EXPECT_EQ(sim->bios().cursor_col(), 7);     // after the H
    EXPECT_EQ(sim->bios().cursor_row(), 3);
}

TEST(Console, GettextAndPuttextRoundTrip)
{
    // "Hello" (yellow) and "!" (blinking light red) saved from (2, 2, 8, 3),
    // the rectangle cleared, put back, and put once more at (40, 10); the
    // first four bytes of the saved buffer shown at (1, 20).
    auto sim = run_case("t");
    Screen want = Screen::dots();
    for (int col : {2, 40}) {
        int row = col == 2 ? 2 : 10;
        want.put(col + 1, row, "Hello", 0x0E).put(col + 6, row, "!", 0x8C);
    }
    want.put(1, 20, "2E1E480E", 0x07);  // character, then attribute, cell by cell
    expect_screen(*sim, want);
}

TEST(Console, GettextinfoReportsWindowColourAndCursor)
{
    auto sim = run_case("i");
    Screen want = Screen::filled(' ', 0x0C);
    want.put(1, 1, "5,6,70,20,12,7,3,25,80,7,3", 0x0C).put(3, 5, " 3,5", 0x0C);
    expect_screen(*sim, want);
}

TEST(Console, KeysExtendedAsZeroThenScanCode)
{
    // kbhit twice (a key is waiting; it consumes nothing), then getch until
    // Esc, which comes 300 ms later: getch waits for it.  Then kbhit with
    // nothing left.
    nlohmann::json sc = {{"keys",
                          {{{"key", "F1"}},
                           {{"key", "a"}},
                           {{"key", "Up"}},
                           {{"key", "KP5"}},
                           {{"key", "PgDn"}},
                           {{"key", "Esc"}, {"after_ms", 300}}}}};
    auto sim = run_case("k", sc);
    EXPECT_EQ(sim->screen_text().substr(0, 32), "11 00 3B 61 00 48 35 00 51 1B 0 ");
    EXPECT_GE(sim->machine().now_ns(), 300'000'000u);
}

// The 0 of an extended key read, its scan code is still waiting for kbhit,
// so that reading "while kbhit reports a key" takes both bytes.
TEST(Console, KbhitReportsTheScanCodeOfAHalfReadExtendedKey)
{
    auto sim = run_case("e", {{"keys", {{{"key", "F1"}}}}});
    EXPECT_EQ(sim->screen_text().substr(0, 11), "00 1 3B 0  ");
}

struct Shape {
    const char* tail;
    uint16_t shape;
};
class ConsoleCursor : public ::testing::TestWithParam<Shape> {};

TEST_P(ConsoleCursor, ShapeAndPosition)
{
    auto sim = run_case(GetParam().tail);
    EXPECT_EQ(sim->bios().cursor_shape(), GetParam().shape);
    EXPECT_EQ(sim->bios().cursor_hidden(), GetParam().shape == 0x2000);
    // gotoxy(4, 2) in the window (11, 6, 30, 9): screen column 14, row 7.
    EXPECT_EQ(sim->bios().cursor_col(), 13);
    EXPECT_EQ(sim->bios().cursor_row(), 6);
}
INSTANTIATE_TEST_SUITE_P(Shapes, ConsoleCursor,
                         ::testing::Values(Shape{"h0", 0x2000}, Shape{"h1", 0x0007}, Shape{"h2", 0x0607}),
                         [](const auto& info) { return std::string("shape_") + simpc::hex16(info.param.shape); });

TEST(Console, DelayWaitsItsMillisecondsInVirtualTime)
{
    auto sim = run_case("d");  // four times delay(250)
    EXPECT_GE(sim->machine().now_ns(), 1'000'000'000u);
    EXPECT_LT(sim->machine().now_ns(), 1'001'000'000u);
    int waits = 0;
    for (const auto& e : sim->machine().trace_log())
        if (e.text == "INT 15h AH=86 wait 250000 us") ++waits;
    EXPECT_EQ(waits, 4);
}

TEST(Console, VideoWritesAreCountedOncePerCell)
{
    // Filling the screen (2000 cells), clearing the 11 x 4 window, 30 + 8
    // characters: one store each.
    auto sim = run_case("w");
    EXPECT_EQ(sim->machine().video_writes(), 2000u + 44u + 38u);
}

// frame_window draws what its pieces through gotoxy and putch draw, cell
// for cell, and leaves the cursor in the same place: in the windows the
// monitors frame, in windows one cell wide or high, and on the last column
// or row, where the pieces wrap and scroll the window.
TEST(Console, FrameWindowIsItsPiecesCellForCell)
{
    for (char which = '0'; which <= '9'; ++which) {
        SCOPED_TRACE(std::string("frame ") + which);
        auto fast = run_case(std::string("b") + which);
        auto ref = run_case(std::string("r") + which);
        expect_same_screen(*fast, *ref);
        // The frame costs one store a cell it draws, not a cursor call a cell.
        EXPECT_LT(fast->machine().instructions(), ref->machine().instructions());
    }
    // One of them drawn as expected: the sign-on window, in the colour of
    // the time, the mark over its top-left corner where the cursor went.
    auto sim = run_case("b0");
    EXPECT_EQ(sim->bios().char_at(21, 9), '*');
    EXPECT_EQ(sim->bios().char_at(57, 9), 0xBB);
    EXPECT_EQ(sim->bios().char_at(21, 14), 0xC8);
    EXPECT_EQ(sim->bios().char_at(57, 14), 0xBC);
    EXPECT_EQ(sim->bios().char_at(22, 9), 0xCD);
    EXPECT_EQ(sim->bios().char_at(56, 14), 0xCD);
    EXPECT_EQ(sim->bios().char_at(21, 10), 0xBA);
    EXPECT_EQ(sim->bios().char_at(57, 13), 0xBA);
    EXPECT_EQ(sim->bios().attr_at(22, 9), 0x0E);
}

}  // namespace
