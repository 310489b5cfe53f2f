// The view of the 80x25 screen in a terminal of 24 rows: rows 1-24 until the
// program writes row 25, then rows 2-25 until it writes row 1 again; drawn
// with the rows shifted and the cursor hidden while it is out of view.
#include <gtest/gtest.h>

#include "simpc/cli/terminal.h"

namespace {

simpc::TermScreen blank()
{
    simpc::TermScreen s;
    s.cells.fill(0x0720);
    return s;
}

simpc::TermScreen with(simpc::TermScreen s, int row, const std::string& text)
{
    for (size_t i = 0; i < text.size(); ++i) s.cells[size_t(row * 80) + i] = uint16_t(0x0700 | uint8_t(text[i]));
    return s;
}

TEST(TermView, TwentyFourRowsFollowRowTwentyFiveAndBack)
{
    simpc::TermView v;
    v.rows = 24;
    simpc::TermScreen a = blank();
    EXPECT_FALSE(v.follow(nullptr, a));
    EXPECT_EQ(v.first_row, 0);
    EXPECT_EQ(v.describe(), "rows 1-24 of 25");
    simpc::TermScreen b = with(a, 12, "middle");
    EXPECT_FALSE(v.follow(&a, b)) << "rows 2-24 move nothing";
    simpc::TermScreen c = with(b, 24, "ESC = Exit");
    EXPECT_TRUE(v.follow(&b, c));
    EXPECT_EQ(v.first_row, 1);
    EXPECT_EQ(v.describe(), "rows 2-25 of 25 (following row 25)");
    simpc::TermScreen d = with(c, 5, "more");
    EXPECT_FALSE(v.follow(&c, d)) << "it stays with row 25";
    simpc::TermScreen e = with(d, 0, "title");
    EXPECT_TRUE(v.follow(&d, e));
    EXPECT_EQ(v.first_row, 0);
    // Both ends written at once: row 25 is what the program wrote last in
    // screen order, and the view goes there.
    simpc::TermScreen f = with(with(e, 0, "again"), 24, "bottom");
    EXPECT_TRUE(v.follow(&e, f));
    EXPECT_EQ(v.first_row, 1);
    // Row 25's blanks rewritten as NULs: nothing new on it, the view stays.
    simpc::TermScreen g = f;
    for (int c = 20; c < 80; ++c) g.cells[size_t(24 * 80 + c)] = 0x0700;
    EXPECT_FALSE(v.follow(&f, g));
    EXPECT_EQ(v.first_row, 1);
}

TEST(TermView, TwentyFiveRowsShowTheWholeScreen)
{
    simpc::TermView v;
    simpc::TermScreen a = blank();
    EXPECT_FALSE(v.follow(nullptr, with(a, 24, "row 25")));
    EXPECT_EQ(v.first_row, 0);
    EXPECT_EQ(v.describe(), "");
}

TEST(TermView, DrawnShiftedWithTheCursorHiddenOutOfView)
{
    simpc::TermScreen s = with(blank(), 24, "ab");
    s.cursor_row = 24;
    s.cursor_col = 2;
    std::string rows_2_25 = simpc::ansi_update(nullptr, s, 1, 24);
    EXPECT_NE(rows_2_25.find("\x1b[24;1H"), std::string::npos) << "row 25 on the terminal's row 24";
    EXPECT_EQ(rows_2_25.find("\x1b[25;"), std::string::npos) << "nothing below row 24";
    EXPECT_NE(rows_2_25.find("\x1b[24;3H\x1b[?25h"), std::string::npos) << "the cursor where the program has it";
    std::string rows_1_24 = simpc::ansi_update(nullptr, s, 0, 24);
    EXPECT_EQ(rows_1_24.find("ab"), std::string::npos) << "row 25 out of view";
    EXPECT_NE(rows_1_24.find("\x1b[?25l"), std::string::npos) << "the cursor on row 25 hidden";
    EXPECT_EQ(rows_1_24.find("\x1b[25;"), std::string::npos);
}

}  // namespace
