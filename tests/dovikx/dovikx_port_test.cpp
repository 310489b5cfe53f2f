// dovikx end to end: the port page, its keys and port counts, the masked
// sample of the eight values.
#include "dovikx_support.h"

namespace {

using namespace dovikx_test;

TEST(DovikxPortPage, WholeScreenOfThePortShown)
{
    test::WriteAudits audits;  // the test reads the write audit
    auto r = port_run({{"mu_vs", 1},
                       {"mu_prot", 3},
                       {"mu_baud", 16},
                       {"mu_word", 3},
                       {"last_read", 0x41},
                       {"last_wrote", 0x0D},
                       {"input_head", 5},
                       {"input_tail", 0x123},
                       {"output_head", 0x40},
                       {"output_tail", 0x1FF},
                       {"input_wait", 1}},
                      {{"x", 300}});
    Port p;
    p.in_head = "0005", p.in_tail = "0123", p.in_last = "41 (A)", p.out_tail = "01FF", p.out_head = "0040";
    p.out_last = "0D (.)", p.type = "Console - PCTERM", p.hs = "DTR/DSR RTS/CTS ", p.rw = "Yes";
    p.baud = "9600 (8/None/1)     ";
    Screen want = port_screen(p);
    expect_screen(r.before(kPage + 250).screen, want, "port page");
    EXPECT_EQ(r.before(kPage + 250).screen.utf8(), fixture("dovikx_port_page.txt", &want));
    // Esc clears the port window, frame included, and the program ends.
    expect_screen(Screen::of(*r.sim), Screen::blank(), "cleared at the end");
    EXPECT_EQ(r.sim->bios().bells(), 1) << "x sounds the bell";
    EXPECT_TRUE(r.driver().writes().empty()) << "without the line state nothing is written to the driver or board";
}

// Keys and their effects: the port shown, the pause, the line state, bells.
struct KeyCase {
    const char* name;
    int nports;
    std::vector<std::string> keys;
    std::string port;  // shown at the end
    bool paused, line;
    int bells;
};

class DovikxPortKeys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(DovikxPortKeys, Effect)
{
    const KeyCase& c = GetParam();
    std::vector<std::pair<std::string, double>> keys;
    double t = 200;
    for (const auto& k : c.keys) keys.push_back({k, t += 250});
    auto r = port_run({{"nports", c.nports}}, keys);
    const Screen& s = r.before(kPage + t + 250).screen;
    EXPECT_EQ(s.text(px(9), py(3), 3), pad(c.port, 3));
    expect_instructions(s, c.paused, c.line, "the instruction rows");
    // With the line state on, the board's answer (all lines up by default)
    // on the three rows; off, the invitation to press L.
    for (int row = 10; row <= 12; ++row)
        EXPECT_EQ(s.text(px(29), py(row), 19), c.line ? pad("Up", 19) : kPress) << "row " << row;
    EXPECT_EQ(r.sim->bios().bells(), c.bells);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, DovikxPortKeys,
    ::testing::Values(
        KeyCase{"PgDn", 16, {"PgDn"}, "2", false, false, 0}, KeyCase{"PgUpWraps", 16, {"PgUp"}, "16", false, false, 0},
        KeyCase{"PgDnWraps", 16, {"End", "PgDn"}, "1", false, false, 0},
        KeyCase{"EndHome", 16, {"End", "Home"}, "1", false, false, 0},
        KeyCase{"Digits", 16, {"3", "3", "9", "1"}, "16", false, false, 0},
        KeyCase{"Digit7", 16, {"End", "7"}, "1", false, false, 0},
        KeyCase{"KeypadWithNumLock", 16, {"KP3", "KP3", "KP9"}, "2", false, false, 0},
        KeyCase{"CapitalLetters", 16, {"Q", "Q", "I", "O", "G", "Q"}, "2", false, false, 0},
        KeyCase{"LowerCaseLettersRing", 16, {"q", "g", "o", "i"}, "1", false, false, 4},
        KeyCase{"OnePortStays", 1, {"PgDn", "PgUp", "End"}, "1", false, false, 0},
        KeyCase{"Pause", 16, {"P"}, "1", true, false, 0}, KeyCase{"PauseTwice", 16, {"p", "P"}, "1", false, false, 0},
        KeyCase{"DownArrowPauses", 16, {"Down"}, "1", true, false, 0},
        KeyCase{"UnlistedKeyResumesSilently", 16, {"P", "x"}, "1", false, false, 0},
        KeyCase{"UpArrowRings", 16, {"Up", "F1"}, "1", false, false, 2},
        KeyCase{"MoveWhilePausedResumes", 16, {"P", "PgDn"}, "2", false, false, 0},
        KeyCase{"LineState", 16, {"L"}, "1", false, true, 0},
        KeyCase{"LineStateOff", 16, {"l", "L"}, "1", false, false, 0},
        KeyCase{"LineStateResumes", 16, {"P", "L"}, "1", false, true, 0},
        KeyCase{"MovingEndsLineState", 16, {"L", "PgDn"}, "2", false, false, 0},
        KeyCase{"PortTenToNine", 16, {"End", "PgUp", "PgUp", "PgUp", "PgUp", "PgUp", "PgUp", "PgUp"}, "9", false,
                false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The cadence: one refresh then one 6-tick delay per pass; paused, the loop
// waits in the keyboard read and neither polls nor refreshes.
TEST(DovikxPortPage, OneRefreshAndOneDelayPerPassNoPollingWhilePaused)
{
    auto r = port_run({}, {{"P", 1000}, {"P", 3000}}, {}, {kPage + 1300, kPage + 2990});
    const auto& shots = r.delays->shots;
    ASSERT_GT(shots.size(), 10u);
    for (const auto& s : shots) EXPECT_EQ(s.ticks, 6);
    // Running: a pass takes the 100 ms of its delay and a little more.
    const auto& a = r.before(kPage + 500);
    const auto& b = r.before(kPage + 900);
    size_t passes = 0;
    for (const auto& s : shots) passes += s.ns > a.ns && s.ns <= b.ns;
    EXPECT_EQ(passes, 4u);
    EXPECT_EQ(b.polls - a.polls, passes) << "one poll per pass";
    // Paused from 1000 ms to 3000 ms: the pass after P still refreshes once,
    // then nothing until the second P.
    size_t while_paused = 0;
    for (const auto& s : shots) while_paused += s.ns > (kPage + 1000) * kMs && s.ns < (kPage + 3000) * kMs;
    EXPECT_EQ(while_paused, 1u);
    EXPECT_EQ(r.snaps->polls.at(1), r.snaps->polls.at(0)) << "no poll while paused (the wait is a read)";
}

// Values and their formats, one port each, moved through with PgDn.
struct Shown {
    nlohmann::json setting;  // the port's bytes
    std::vector<std::pair<int, std::string>> at_row;  // window row -> text at column 29
};

TEST(DovikxPortPage, ValuesAndFormats)
{
    const std::vector<Shown> ports = {
        {{{"mu_baud", 0}, {"mu_word", 0x00}, {"mu_prot", 7}, {"last_read", 0x1F}, {"last_wrote", 0x20}},
         {{19, "50 (5/None/1)     "}, {15, pad("XON/XOFF DTR/DSR RTS/CTS ", 27)}, {6, "1F (.)"}, {9, "20 ( )"}}},
        {{{"mu_baud", 1}, {"mu_word", 0x10}, {"mu_prot", 4}, {"last_read", 0x80}, {"last_wrote", 0xFF}},
         {{19, "62.5 (5/None/1)     "}, {15, pad("XON/XOFF ", 27)}, {6, "80 (\x80)"}, {9, "FF (\xFF)"}}},
        {{{"mu_baud", 19}, {"mu_word", 0x1F}, {"mu_prot", 0xF8}, {"mu_vs", 0x08}},
         {{19, "56000 (8/Even/2)     "}, {15, pad("None", 27)}, {14, "AUX/Printer       "}}},
        {{{"mu_baud", 21}, {"mu_word", 0x0A}, {"mu_prot", 1}, {"mu_vs", 0x0F}, {"output_wait", 1}},
         {{19, "115200 (7/Odd/1)     "}, {15, pad("DTR/DSR ", 27)}, {14, "Console - Dumb  "}, {18, "Yes"}}},
        {{{"mu_baud", 22}, {"mu_word", 0x05}, {"mu_prot", 2}, {"mu_vs", 0x01}, {"input_wait", 0x80}},
         {{19, "ERROR! (6/None/2)     "}, {15, pad("RTS/CTS ", 27)}, {14, "Console - PCTERM"}, {17, "Yes"}}},
        {{{"mu_baud", 255}, {"mu_word", 0x03}, {"mu_vs", 0x09}},
         {{19, "ERROR! (8/None/1)     "}, {14, "Console - Dumb  "}, {17, "No "}, {18, "No "}}},
    };
    nlohmann::json driver = {{"nports", ports.size()}};
    for (const char* k : {"mu_baud", "mu_word", "mu_prot", "mu_vs", "last_read", "last_wrote", "input_wait", "output_wait"}) {
        nlohmann::json list = nlohmann::json::array();
        for (const Shown& p : ports) list.push_back(p.setting.value(k, 0));
        driver[k] = list;
    }
    std::vector<std::pair<std::string, double>> keys;
    for (size_t i = 1; i < ports.size(); ++i) keys.push_back({"PgDn", 300.0 * double(i)});
    auto r = port_run(driver, keys);
    for (size_t i = 0; i < ports.size(); ++i) {
        const Screen& s = r.before(kPage + 300.0 * double(i) + 250).screen;
        EXPECT_EQ(s.text(px(9), py(3), 3), pad(std::to_string(i + 1), 3));
        for (auto& [row, text] : ports[i].at_row)
            EXPECT_EQ(s.text(px(29), py(row), int(text.size())), text) << "port " << i + 1 << " row " << row;
        // Nothing of a longer earlier value is left beyond the field.
        EXPECT_EQ(s.text(px(29) + 22, py(19), 10), std::string(10, ' ')) << "port " << i + 1 << " baud row";
    }
}

// From the PC terminal to the dumb one: no "RM" is left behind.
TEST(DovikxPortPage, DumbAfterPcTermLeavesNoStrayCharacters)
{
    auto r = port_run({{"nports", 2}, {"mu_vs", {0x01, 0x09}}}, {{"PgDn", 300}});
    EXPECT_EQ(r.before(kPage + 250).screen.text(px(29), py(14), 18), "Console - PCTERM  ");
    EXPECT_EQ(r.before(kPage + 550).screen.text(px(29), py(14), 18), "Console - Dumb    ");
}

// Port counts the tables cannot hold: ports 1 to 32 only; none at all: a
// note until Esc.
struct CountCase {
    int nports;
    std::string last;  // shown after End; empty: the note
};
class DovikxPortCount : public ::testing::TestWithParam<CountCase> {};

TEST_P(DovikxPortCount, EndShowsTheLastPortThereIs)
{
    const CountCase& c = GetParam();
    nlohmann::json driver = {{"nports", std::min(c.nports, 32)}};
    if (c.nports > 32) driver["nports_field"] = c.nports;
    auto r = port_run(driver, {{"End", 300}, {"PgDn", 600}, {"x", 900}}, {}, {kPage + 1000});
    if (c.last.empty()) {
        Screen want = Screen::blank();
        want.frame(2, 2, 79, 24);
        want.put(px(30), py(2), "Port Information", kWhite).put(px(3), py(4), "The driver reports no ports.");
        want.put(px(3), py(21), "Esc", kWhite).put(px(6), py(21), " = Exit");
        expect_screen(r.at(0), want, "the note");
        EXPECT_TRUE(r.delays->shots.empty()) << "no refresh";
        expect_screen(Screen::of(*r.sim), Screen::blank(), "cleared after Esc");
        EXPECT_EQ(r.sim->bios().bells(), 3) << "every key but Esc rings";
        return;
    }
    EXPECT_EQ(r.before(kPage + 550).screen.text(px(9), py(3), 3), pad(c.last, 3));
    EXPECT_EQ(r.before(kPage + 850).screen.text(px(9), py(3), 3), "1  ");
}

INSTANTIATE_TEST_SUITE_P(Counts, DovikxPortCount,
                         ::testing::Values(CountCase{0, ""}, CountCase{1, "1"}, CountCase{32, "32"},
                                           CountCase{33, "32"}, CountCase{255, "32"}),
                         [](const auto& info) { return "n" + std::to_string(info.param.nports); });

// --- the masked sample ----------------------------------------------------

// Port 1 with a ring of 256 counting bytes on both queues, so that a
// consistent sample has its last byte read just before the input head and
// its last byte written just before the output tail.  The operating system
// reads and writes a byte before every instruction the program runs with
// interrupts enabled, the board moves its pointers regardless: work that
// falls between any two reads of an unmasked sample.
nlohmann::json counting_port()
{
    return {{"nports", 1},
            {"input_size", 256},
            {"output_size", 256},
            {"traffic",
             {{{"port", 0}, {"rx_every", 1}, {"read_every", 1}, {"write_every", 1}, {"tx_every", 1}}}}};
}

uint8_t hex_at(const Screen& s, int col, int row, int n)
{
    return uint8_t(std::stoul(s.text(col, row, n), nullptr, 16));
}

TEST(DovikxSample, EightValuesConsistentUnderInterruptTimeWork)
{
    auto r = port_run(counting_port(), {{"x", 1500}}, {{"precise", true}, {"budget", 400'000'000}});
    ASSERT_GT(r.delays->shots.size(), 10u);
    int moving = 0;
    for (const auto& shot : r.delays->shots) {
        const Screen& s = shot.screen;
        uint16_t in_head = hex_at(s, px(29), py(4), 4), out_tail = hex_at(s, px(29), py(7), 4);
        uint8_t in_last = hex_at(s, px(29), py(6), 2), out_last = hex_at(s, px(29), py(9), 2);
        EXPECT_EQ(in_last, uint8_t(in_head - 1)) << "input sample at " << shot.ns / kMs << " ms\n" << s.utf8();
        EXPECT_EQ(out_last, uint8_t(out_tail - 1)) << "output sample at " << shot.ns / kMs << " ms\n" << s.utf8();
        moving += in_head != 0;
    }
    EXPECT_GT(moving, 5) << "the traffic ran";
}

// Traffic in virtual time: a reader that finds nothing waits, a writer
// that finds no room waits; the pointers wrap at the ring's size.
TEST(DovikxSample, ReaderAndWriterWaitsFollowTheTraffic)
{
    nlohmann::json d = {{"nports", 2},
                        {"input_size", 16},
                        {"output_size", 16},
                        {"traffic",
                         {{{"port", 0}, {"rx_per_s", 5}, {"read_per_s", 1000}, {"reader", true}},
                          {{"port", 1}, {"write_per_s", 1000}, {"tx_per_s", 50}, {"writer", true}, {"tx_data", "AB"}}}}};
    auto r = port_run(d, {{"PgDn", 1500}, {"x", 3000}});
    const Screen& idle = r.before(kPage + 1400).screen;
    EXPECT_EQ(idle.text(px(29), py(17), 3), "Yes") << "the reader waits for input";
    EXPECT_EQ(idle.text(px(29), py(4), 4), idle.text(px(29), py(5), 4)) << "input read as soon as it comes";
    const Screen& full = r.before(kPage + 2900).screen;
    EXPECT_EQ(full.text(px(29), py(18), 3), "Yes") << "the writer waits for room";
    uint16_t host = hex_at(full, px(29), py(7), 4), board = hex_at(full, px(29), py(8), 4);
    EXPECT_LT(host, 16);
    EXPECT_LT(board, 16);
    EXPECT_EQ((host + 1) % 16, board) << "the output ring is full";
    EXPECT_EQ(full.text(px(29), py(9), 6), host % 2 ? "41 (A)" : "42 (B)");
}


}  // namespace
