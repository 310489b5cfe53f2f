// VELDRAX end to end: the port table, its modes, pages and port counts.
#include "veldrax_support.h"

namespace {

using namespace veldrax_test;
using simpc::VeldraneDriver;
using json = nlohmann::json;

// --- the port table --------------------------------------------------------



Screen table_frame(bool line_state, int nports)
{
    // Columns and rows count from 1, and the box bytes are code page 437. The frame is 69 cells
    // wide, a corner, 67 bars and a corner, so it spans columns 5 to 73.
    Screen s = Screen::blank();
    s.put(32, 4, "Veldrane Ports");
    s.put(5, 5, "\xC9" + std::string(67, '\xCD') + "\xBB");
    // The sides go in before the two cross lines, because put() overwrites: rows 8 and 19 must end
    // up with the tee pieces, not with plain sides.
    for (int r = 6; r <= 20; ++r) s.put(5, r, "\xBA").put(73, r, "\xBA");
    s.put(5, 8, "\xCC" + std::string(67, '\xCD') + "\xB9");
    s.put(5, 19, "\xCC" + std::string(67, '\xCD') + "\xB9");
    s.put(5, 21, "\xC8" + std::string(67, '\xCD') + "\xBC");
    if (line_state) {
        s.put(7, 6, "Port  Trans  Trans  Recv   Protocol     Last  Last  Line State");
        s.put(7, 7, "Type  Space  Count  Count  CTS DSR XON  Recv  Sent  CTS  DSR  DCD");
    } else {
        s.put(7, 6, "Port  Trans  Trans  Recv   Protocol     Last  Last  Transmit  ");
        s.put(7, 7, "Type  Space  Count  Count  CTS DSR XON  Recv  Sent  Blocked      ");
    }
    // The page keys are offered from the ninth port on. With exactly 8 ports everything fits one
    // page and the short text stands.
    s.put(7, 20, nports > 8 ? "ESC = Exit ,PgDn = Next ports, PgUp = Last Ports" : "ESC = Exit ");
    return s;
}

// Builds the 7-to-72 inside of one table row as the program should print it. Put at column 7, the
// fields land at fixed columns that other tests read directly: transmit count at 20, receive count
// at 27, last received at 47, last sent at 53, and the last column at 59. Changing a gap in the
// format moves all of these.
std::string port_row(int port, uint16_t space, uint16_t tx, uint16_t rx, uint8_t prot, uint8_t r, uint8_t t,
                     const std::string& last)
{
    char b[96];
    auto yn = [](bool on) { return on ? "Yes " : "No  "; };
    // The protocol bits print from high to low under CTS, DSR and XON, so prot 4 gives "Yes No  No
    // " and prot 1 gives "No  No  Yes ". Each word is padded to four cells to keep the later
    // columns in place.
    std::snprintf(b, sizeof b, "%2u    %04X   %04X   %04X   %s%s%s %02X    %02X    %s", port, space, tx, rx,
                  yn(prot & 4), yn(prot & 2), yn(prot & 1), r, t, last.c_str());
    return b;
}

TEST(VeldraxPortTable, FivePortsInBlockedMode)
{
    // Must stand before run(), which asks write_audits_asked() once, while it sets up the machine.
    test::WriteAudits audits;  // the test reads the write audit
    json d = {{"nports", 5},
              {"transmit_space", {0x400, 0x1F, 0, 0xFFFF, 14}},
              {"transmit_counter", {1, 0x22, 0x333, 0x4444, 0xFFFF}},
              {"receive_counter", {0xABCD, 2, 3, 4, 5}},
              {"p_prot", {0, 1, 2, 4, 7}},
              {"r_char", {0x41, 0, 0xFF, 0x0D, 0x7F}},
              {"t_char", {0x61, 0x80, 0x0A, 0, 0x20}},
              {"diag1", {0, 4, 0}},
              {"diag2", {0, 0, 0x40}}};
    // The first shot falls after Space has opened the table and before any page key. The second,
    // at 390 ms, comes after both page keys and just before Esc.
    Outcome r = run(machine(d, json::array({key("Space", 100), key("PgDn", 200), key("9", 300), key("Esc", 400)})), "",
                {150, 390});
    Screen want = table_frame(false, 5);
    want.put(7, 9, port_row(0, 0x400, 1, 0xABCD, 0, 0x41, 0x61, "No           "));
    want.put(7, 10, port_row(1, 0x1F, 0x22, 2, 1, 0, 0x80, "Yes rcvd XOFF"));
    // Ports 2, 3 and 4 all expect DCD down although diag2 lists only three values: the rows count
    // on the last listed value, 0x40, holding for the ports after it.
    want.put(7, 11, port_row(2, 0, 0x333, 3, 2, 0xFF, 0x0A, "Yes DCD down "));
    want.put(7, 12, port_row(3, 0xFFFF, 0x4444, 4, 4, 0x0D, 0, "Yes DCD down "));
    want.put(7, 13, port_row(4, 14, 0xFFFF, 5, 7, 0x7F, 0x20, "Yes DCD down "));
    expect_screen(r.at(0), want, "five ports");
    // The page keys change nothing, not even a repaint: the settings are
    // read once, the counters on every pass.
    expect_screen(r.at(1), want, "after PgDn and 9");
    expect_screen(Screen::of(*r.sim), want, "left on the screen by Esc");
    auto& dv = r.driver();
    // One read of a setting against one counter read per diagnostic call tells the two kinds of
    // data apart: a setting fetched again on a later pass would raise the first figure above 1.
    EXPECT_EQ(dv.reads_at(dv.setting_offset(0, VeldraneDriver::kPProt)), 1u);
    EXPECT_EQ(dv.reads_at(dv.counter_offset(4, VeldraneDriver::kTransmitSpace)), uint64_t(dv.diag_calls(4)));
    EXPECT_GT(dv.diag_calls(4), 10);
    EXPECT_EQ(r.sim->bios().cursor_col(), 0);
    EXPECT_EQ(r.sim->bios().cursor_row(), 24);
    EXPECT_EQ(r.code(), 0);
    EXPECT_TRUE(dv.writes().empty()) << dv.writes().size() << " writes into the driver";
    EXPECT_EQ(dv.diag_calls_masked(), 0);
}

// Each row sets bits for more than one reason where it can, so the text shows which test comes
// first. Port 1 has 4 in diag1 and 0x40 in diag2 and reads XOFF; port 3 has 0xC0 in diag2 and
// reads DCD, not DSR. With 0x10 in diag2, bit 0x20 of diag3 decides between CTS down (port 5) and
// LCD diags (port 6). Port 7 sets every bit except the ones named here and must read No.
TEST(VeldraxPortTable, BlockedReasonFirstTestWins)
{
    // diag1, diag2, diag3 (diag4 all bits set, never looked at) of ports 0 to 7.
    const std::vector<std::array<int, 3>> bytes = {{0, 0, 0},     {4, 0x40, 0},    {0, 0x40, 0x20}, {0, 0xC0, 0},
                                                   {0, 0x80, 0x20}, {0, 0x10, 0x20}, {0, 0x10, 0},  {0xFB, 0x2F, 0xDF}};
    const std::vector<std::string> texts = {"No           ", "Yes rcvd XOFF", "Yes DCD down ", "Yes DCD down ",
                                            "Yes DSR down ", "Yes CTS down ", "Yes LCD diags", "No           "};
    json d = {{"nports", 8}, {"diag4", 0xFF}};
    // Turns the table on its side: bytes is listed by port, but the scenario wants one array per
    // diagnostic byte. diag2, for example, becomes 0, 0x40, 0x40, 0xC0, 0x80, 0x10, 0x10, 0x2F.
    for (int i = 0; i < 3; ++i) {
        json v = json::array();
        for (auto& b : bytes) v.push_back(b[size_t(i)]);
        d["diag" + std::to_string(i + 1)] = v;
    }
    Outcome r = run(machine(d), "", {250});
    // Fourteen cells are compared, one more than the texts have, so column 72 beside the frame
    // must be blank too.
    for (int p = 0; p < 8; ++p) EXPECT_EQ(r.at(0).text(59, kRow0 + p, 14), texts[size_t(p)] + " ") << "port " << p;
}

// A driver without function 0Bh for port 1: its column says so, and the four
// bytes keep what port 0's answer put there.
TEST(VeldraxPortTable, NeedsRevisionAndBytesKept)
{
    // Port 1's own bytes are all 0 and port 0's are all different from 0, so a store made for port
    // 1 would show in the final check.
    json d = {{"nports", 2}, {"diagnostics", {true, false}}, {"diag1", {4, 0}}, {"diag2", {0x11, 0}},
              {"diag3", {0x22, 0}}, {"diag4", {0x33, 0}}};
    Outcome r = run(machine(d), "", {250});
    EXPECT_EQ(r.at(0).text(59, kRow0, 14), "Yes rcvd XOFF ");
    EXPECT_EQ(r.at(0).text(59, kRow0 + 1, 14), "Needs rev 1.4 ");
    uint16_t at = symbol("diag_ret1");
    ASSERT_NE(at, 0);
    // The map file gives offsets within the program's segment; the paragraph number times 16 makes
    // them linear addresses for read8.
    uint32_t base = uint32_t(r.sim->program().cs) * 16;
    std::vector<uint8_t> got;
    for (const char* n : {"diag_ret1", "diag_ret2", "diag_ret3", "diag_ret4"}) got.push_back(r.sim->machine().read8(base + symbol(n)));
    EXPECT_EQ(got, std::vector<uint8_t>({4, 0x11, 0x22, 0x33}));
    // Proves port 1 was really asked. Without this, the kept bytes could just mean that no call
    // was made.
    EXPECT_GT(r.driver().diag_calls(1), 0);
}

// The low byte decides: 0x10 is CTS, 0x20 is DSR and 0x80 is DCD, so 0xB0 is all up and 0x4F all
// down. The high byte must not leak in: port 3 has 0x80 there and still shows DCD down. Ports 5
// and 6 sit on either side of the room limit, 13 being refused and 14 asked.
TEST(VeldraxPortTable, LineStateColumn)
{
    test::WriteAudits audits;  // the test reads the write audit
    // Ports 0 to 7: modem status byte, the high byte beside it, transmit room.
    const std::vector<std::array<int, 3>> ports = {{0x00, 0x00, 0x400}, {0xB0, 0xFF, 0x400}, {0x10, 0x01, 0x400},
                                                   {0x20, 0x80, 0x400}, {0x80, 0x00, 0x400}, {0xB0, 0xFF, 13},
                                                   {0x4F, 0xFF, 14},    {0xB0, 0x00, 0}};
    const std::vector<std::string> texts = {"Down Down Down", "Up   Up   Up  ", "Up   Down Down", "Down Up   Down",
                                            "Down Down Up  ", "Cannot request", "Down Down Down", "Cannot request"};
    json d = {{"nports", 8}, {"msr", json::array()}, {"msr_high", json::array()}, {"transmit_space", json::array()}};
    for (auto& p : ports) {
        d["msr"].push_back(p[0]);
        d["msr_high"].push_back(p[1]);
        d["transmit_space"].push_back(p[2]);
    }
    Outcome r = run(machine(d), " /l", {250});
    Screen want = table_frame(true, 8);
    for (int p = 0; p < 8; ++p) {
        EXPECT_EQ(r.at(0).text(59, kRow0 + p, 14), texts[size_t(p)]) << "port " << p;
        bool asked = ports[size_t(p)][2] >= 14;
        EXPECT_EQ(r.driver().msr_calls(p) > 0, asked) << "port " << p;
        // The counters are read on every pass, the room test reads the room once more.
        auto& dv = r.driver();
        // A port that is never asked has no call count of its own, so port 0, which always has
        // room, supplies the number of passes. Either way the room is read twice a pass.
        EXPECT_EQ(dv.reads_at(dv.counter_offset(p, VeldraneDriver::kTransmitSpace)),
                  uint64_t(2 * (asked ? dv.msr_calls(p) : dv.msr_calls(0))))
            << "port " << p;
    }
    EXPECT_TRUE(r.driver().writes().empty());
    EXPECT_EQ(r.sim->machine().exit_code(), 0);
}

// One paging case. keys and first run in parallel and must have the same length, since the test
// indexes both with the key's number.
struct Paging {
    const char* name;
    int nports;
    std::vector<std::string> keys;  // one every 200 ms from 200 ms on
    std::vector<int> first;         // the first port shown after each key
};

class VeldraxPaging : public ::testing::TestWithParam<Paging> {};

// Each shot is taken midway between two keys, so the page has settled. Four keys come at 200 to
// 800 ms, their shots at 300 to 900 ms, and Esc at 1000 ms.
TEST_P(VeldraxPaging, PagesAtMultiplesOfEight)
{
    const Paging& pg = GetParam();
    json keys = json::array({key("Space", 50)});
    std::vector<double> shots;
    for (size_t i = 0; i < pg.keys.size(); ++i) {
        keys.push_back(key(pg.keys[i], 200.0 * double(i + 1)));
        shots.push_back(200.0 * double(i + 1) + 100);
    }
    keys.push_back(key("Esc", 200.0 * double(pg.keys.size() + 1)));
    Outcome r = run(machine({{"nports", pg.nports}}, keys), "", shots);
    for (size_t i = 0; i < pg.keys.size(); ++i) {
        SCOPED_TRACE("after key " + std::to_string(i + 1) + " (" + pg.keys[i] + ")");
        int first = pg.first[i];
        for (int row = 0; row < 8; ++row) {
            int p = first + row;
            if (p < pg.nports) {
                char num[4];
                std::snprintf(num, sizeof num, "%2d", p);
                EXPECT_EQ(r.at(i).text(7, kRow0 + row, 2), num);
            } else {
                // Rows past the last port must be wiped, not left from the page before. With 20
                // ports, the page from 16 fills four rows and blanks the other four.
                EXPECT_EQ(r.at(i).text(7, kRow0 + row, 66), std::string(66, ' ')) << "row " << kRow0 + row << " blank";
            }
        }
        // Both texts are compared over 48 cells, the length of the long one; the short one has 11
        // characters and needs 37 blanks.
        EXPECT_EQ(r.at(i).text(7, 20, 48),
                  pg.nports > 8 ? "ESC = Exit ,PgDn = Next ports, PgUp = Last Ports" : "ESC = Exit " + std::string(37, ' '));
    }
    auto& dv = r.driver();
    // No call may go to a port beyond the count. For 64 ports or more the loop has nothing to
    // check.
    for (int p = pg.nports; p < 64; ++p) EXPECT_EQ(dv.diag_calls(p), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Counts, VeldraxPaging,
    ::testing::Values(Paging{"Five", 5, {"PgDn", "PgUp", "3", "9"}, {0, 0, 0, 0}},
                      Paging{"Eight", 8, {"PgDn", "PgUp", "Q", "I"}, {0, 0, 0, 0}},
                      Paging{"Nine", 9, {"PgUp", "PgUp", "PgDn", "PgDn"}, {8, 0, 8, 0}},
                      Paging{"Sixteen", 16, {"PgDn", "PgDn", "PgUp", "PgUp"}, {8, 0, 8, 0}},
                      Paging{"TwentyDown", 20, {"PgDn", "PgDn", "PgDn", "3", "Q"}, {8, 16, 0, 8, 16}},
                      Paging{"TwentyUp", 20, {"PgUp", "PgUp", "PgUp", "9", "I"}, {16, 8, 0, 16, 8}},
                      Paging{"KeypadAndOthers", 20, {"KP3", "x", "F1", "KP9", "Down"}, {8, 8, 8, 0, 0}},
                      Paging{"AboveSixtyFour", 100, {"PgUp", "PgDn", "PgDn"}, {56, 0, 8}}),
    [](const auto& info) { return std::string(info.param.name); });

// nports above 64: ports 0 to 63 only, and never a read past the tables.
TEST(VeldraxPortTable, MoreThanSixtyFourPortsStayInTheTables)
{
    test::WriteAudits audits;  // the test reads the write audit
    json keys = json::array({key("Space", 100)});
    // Nine presses from 200 to 1000 ms go through all eight pages and past the wrap to page 8, so
    // every port from 0 to 63 gets drawn. Six of them come before the shot at 750 ms.
    for (int i = 0; i < 9; ++i) keys.push_back(key("PgDn", 200.0 + 100 * i));
    keys.push_back(key("Esc", 1200));
    for (bool line : {false, true}) {
        Outcome r = run(machine({{"nports", 200}}, keys), line ? " /l" : "", {750});
        auto& dv = r.driver();
        // After 6 PgDn: the page of ports 48 to 55.
        EXPECT_EQ(r.at(0).text(7, kRow0, 2), "48");
        for (int p = 0; p < 64; ++p) EXPECT_GT(line ? dv.msr_calls(p) : dv.diag_calls(p), 0) << "port " << p;
        // The three checks below cover the gaps around the tables: after the counters, after the
        // settings, and between the header and the counters. A port index of 64 or more would read
        // into one of the first two.
        uint16_t end_counters = uint16_t(dv.more_data() + VeldraneDriver::kCountersBytes);
        uint16_t end_settings = uint16_t(dv.extra_ptr() + VeldraneDriver::kSettingsBytes);
        EXPECT_EQ(dv.reads_between(end_counters, dv.extra_ptr()), 0u);
        EXPECT_EQ(dv.reads_between(end_settings, 0x1000), 0u);
        EXPECT_EQ(dv.reads_between(uint16_t(dv.header_offset() + VeldraneDriver::kHeaderBytes), dv.more_data()), 0u);
        EXPECT_TRUE(dv.writes().empty());
    }
}

TEST(VeldraxPortTable, NoPortsGiveTheFrameAlone)
{
    Outcome r = run(machine({{"nports", 0}}, json::array({key("Space", 100), key("PgDn", 200), key("PgUp", 300),
                                                      key("Esc", 400)})),
                "", {350});
    expect_screen(r.at(0), table_frame(false, 0), "no rows");
    auto& dv = r.driver();
    EXPECT_EQ(dv.calls(), 0);
    EXPECT_EQ(dv.reads_between(dv.more_data() + 2, 0x1000), 0u) << "nothing read past the counters table's first word";
    EXPECT_EQ(r.code(), 0);
    // Even with nothing to draw, the program must keep pausing and polling, or Esc could not end
    // it.
    EXPECT_GT(tick_delays(r.sim->machine()).size(), 100u) << "the loop goes on";
}

// A header far from offset 0: the tables at more_data and extra_ptr of the
// segment, the entry point at the header's offset plus serial_entry.
TEST(VeldraxPortTable, TablesInTheSegmentEntryFromTheHeader)
{
    // The tables lie below the header on purpose. Adding the header's offset to more_data would
    // give 0x0A10 instead of 0x0010 and miss them, while the entry point does need it: 0x0A00 +
    // 0x0700 = 0x1100.
    json d = {{"segment", "0x0500"}, {"offset", "0x0A00"}, {"more_data", "0x0010"}, {"extra_ptr", "0x0800"},
              {"serial_entry", "0x0700"}, {"nports", 3}, {"transmit_counter", {0x1111, 0x2222, 0x3333}},
              {"p_prot", {4, 2, 1}}, {"msr", {0x10, 0x20, 0x80}}, {"msr_high", 0}};
    Outcome r = run(machine(d), " /l", {250});
    Screen want = table_frame(true, 3);
    want.put(7, 9, port_row(0, 0x400, 0x1111, 0, 4, 0, 0, "Up   Down Down"));
    want.put(7, 10, port_row(1, 0x400, 0x2222, 0, 2, 0, 0, "Down Up   Down"));
    want.put(7, 11, port_row(2, 0x400, 0x3333, 0, 1, 0, 0, "Down Down Up  "));
    expect_screen(r.at(0), want, "tables found in the segment");
}

// Of the keys typed during a pause only the first counts; with /255 a key
// is acted on at the end of the pass after the pause, and the new page
// shows after the next pause.
TEST(VeldraxPortTable, TypeAheadDiscardedAndLongPause)
{
    // The shots straddle the pauses of about 255 s: the first is inside pause one, the second just
    // after it, the third just after pause two. Esc at 520 s falls into the third pause.
    Outcome r = run(machine({{"nports", 20}}, json::array({key("Space", 100), key("PgDn", 1000), key("PgDn", 1001),
                                                       key("PgDn", 1002), key("Esc", 520'000)})),
                " /255", {200'000, 256'000, 511'000});
    auto delays = tick_delays(r.sim->machine());
    ASSERT_GE(delays.size(), 3u);
    // The option's 255 times 60 ticks.
    EXPECT_EQ(delays[0], 15300);
    EXPECT_EQ(r.at(0).text(7, kRow0, 2), " 0");
    EXPECT_EQ(r.at(1).text(7, kRow0, 2), " 0") << "the key is acted on after the pass that follows the pause";
    EXPECT_EQ(r.at(2).text(7, kRow0, 2), " 8") << "one page on: the other two keys discarded";
    EXPECT_EQ(r.sim->bios().keys_left(), 0u);
    EXPECT_EQ(r.driver().diag_calls(0), 2);
    EXPECT_EQ(r.driver().diag_calls(8), 2) << "the pass that draws page 8, and the one after the next pause that reads Esc";
}

// An extended key on the overview: its 0 leaves the overview, its scan code
// turns the page right after the table's first pass.
TEST(VeldraxPortTable, PageKeyOnTheOverview)
{
    Outcome r = run(machine({{"nports", 20}}, json::array({key("PgDn", 100), key("Esc", 300)})), "", {250});
    EXPECT_EQ(r.at(0).text(7, kRow0, 2), " 8");
    // Page 0 is drawn exactly once: the scan code left waiting by the overview is taken at the
    // first poll after that pass.
    EXPECT_EQ(r.driver().diag_calls(0), 1);
}

// The counters and characters move while the table runs; each pass shows
// them as the driver holds them then.
TEST(VeldraxPortTable, LiveTraffic)
{
    json d = {{"nports", 2}, {"receive_rate", {100, 0}}, {"transmit_rate", {0, 50}}, {"receive_text", "AB"},
              {"transmit_text", "xyz"}};
    // The shots are 2 s apart and the pause is short beside that, so the differences can be held
    // to the configured rates within 2 characters.
    Outcome r = run(machine(d, json::array({key("Space", 100), key("Esc", 5000)})), " /1", {2500, 4500});
    auto counter = [&](int shot, int col, int row) { return std::stoul(r.at(size_t(shot)).text(col, row, 4), nullptr, 16); };
    unsigned rx1 = counter(0, 27, kRow0), rx2 = counter(1, 27, kRow0);
    unsigned tx1 = counter(0, 20, kRow0 + 1), tx2 = counter(1, 20, kRow0 + 1);
    EXPECT_NEAR(rx2 - rx1, 200, 2) << "100 characters a second over 2 s";
    EXPECT_NEAR(tx2 - tx1, 100, 2);
    EXPECT_EQ(counter(1, 20, kRow0), 0u);
    // Which letter came last depends on when the pass ran, so either character of the repeating
    // text is accepted: 41 and 42 are A and B.
    EXPECT_TRUE(r.at(1).text(47, kRow0, 2) == "41" || r.at(1).text(47, kRow0, 2) == "42");
    std::string t = r.at(1).text(53, kRow0 + 1, 2);
    EXPECT_TRUE(t == "78" || t == "79" || t == "7A") << t;
}


}  // namespace
