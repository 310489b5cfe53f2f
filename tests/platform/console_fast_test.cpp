// The console's fast path of cells (cell_goto, cell_text, cell_chars,
// cell_hex, cell_dec, cell_fill, cell_cursor), end to end: the test program
// contest.exe draws one script through it ('F') and through what it stands
// for ('P': gotoxy, putch one character at a time, cprintf), and the two
// screens, their colours and the cursors must be the same.
#include <gtest/gtest.h>

#include <string>

#include "harness.h"

namespace {

std::unique_ptr<simpc::Simulation> run_case(const std::string& which)
{
    auto sim = test::run("tests/contest", nlohmann::json::object(), which);
    EXPECT_TRUE(sim->machine().exited()) << sim->machine().stop_reason();
    EXPECT_EQ(sim->machine().exit_code(), 0);
    return sim;
}

// Cells that differ, named by position (1-based), the first eight.
std::string differences(simpc::Simulation& a, simpc::Simulation& b)
{
    std::string out;
    int shown = 0;
    for (int r = 0; r < 25; ++r)
        for (int c = 0; c < 80; ++c)
            if (a.bios().char_at(c, r) != b.bios().char_at(c, r) || a.bios().attr_at(c, r) != b.bios().attr_at(c, r))
                if (shown++ < 8) {
                    char line[96];
                    std::snprintf(line, sizeof line, "  (%d, %d): %02X %02X against %02X %02X\n", c + 1, r + 1,
                                  a.bios().char_at(c, r), a.bios().attr_at(c, r), b.bios().char_at(c, r),
                                  b.bios().attr_at(c, r));
                    out += line;
                }
    return out;
}

// The BIOS calls that set the cursor (INT 10h AH=02h).
int cursor_sets(simpc::Simulation& sim)
{
    int n = 0;
    for (const auto& e : sim.machine().trace_log()) n += e.text.find(" cursor to row ") != std::string::npos;
    return n;
}

// Each script: wrapping at a window's right edge and scrolling at its
// bottom; fields of every width, a value with more digits than its width;
// the control characters and the other bytes below 32; runs across rows
// without scrolling; positions outside the window; the whole screen with
// the cursor taken over from the BIOS.
TEST(ConsoleFast, CellsAreWhatTheCallsTheyStandForDraw)
{
    for (char script = '1'; script <= '5'; ++script) {
        SCOPED_TRACE(std::string("script ") + script);
        auto fast = run_case(std::string("F") + script);
        auto ref = run_case(std::string("P") + script);
        EXPECT_EQ(differences(*fast, *ref), "") << fast->screen_text() << ref->screen_text();
        EXPECT_EQ(fast->bios().cursor_col(), ref->bios().cursor_col());
        EXPECT_EQ(fast->bios().cursor_row(), ref->bios().cursor_row());
        EXPECT_EQ(fast->bios().bells(), ref->bios().bells());
        // The cursor goes to the BIOS once for the whole script (and in
        // window and clrscr), not once a call.
        EXPECT_LT(cursor_sets(*fast), cursor_sets(*ref));
        // Runs of cells in fewer instructions (script 4 writes two letters).
        if (script != '4') EXPECT_LT(fast->machine().instructions(), ref->machine().instructions());
    }
}

// One of them as it must look, so that the two cannot agree on a wrong
// screen: window (10, 5, 20, 8), 11 columns by 4 rows; the fields
// "0BEE" "1234" "A" "00" "0" "65535" "10" from its row 4 wrap twice, and
// the window scrolls up once.
TEST(ConsoleFast, FieldsWrapAndScrollTheWindow)
{
    auto sim = run_case("F1");
    auto row = [&](int r) {
        std::string s;
        for (int c = 9; c < 20; ++c) s += char(sim->bios().char_at(c, r - 1));
        return s;
    };
    EXPECT_EQ(row(5), "LMNOPQRSTUV");
    EXPECT_EQ(row(6), "WXYZ0123   ");
    EXPECT_EQ(row(7), "0BEE1234A00");
    EXPECT_EQ(row(8), "06553510   ");
    EXPECT_EQ(sim->bios().attr_at(9, 6), 0x0F);
    EXPECT_EQ(sim->bios().char_at(8, 6), '.');  // outside the window: the background
    EXPECT_EQ(sim->bios().cursor_col(), 17);
    EXPECT_EQ(sim->bios().cursor_row(), 7);
}

}  // namespace
