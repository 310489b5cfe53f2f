// dovikx end to end: the driver overview and the board's message.
#include "dovikx_support.h"

namespace {

using namespace dovikx_test;

// --- the overview ------------------------------------------------------

TEST(DovikxOverview, WholeScreen)
{
    auto r = run(machine(), {kOverviewShownMs});
    Screen want = overview_screen({});
    put_message(want, kDefaultMessage);
    expect_screen(r.at(0), want, "overview");
    EXPECT_EQ(r.at(0).utf8(), fixture("dovikx_overview.txt", &want));
    // Esc: the overview window is cleared, frame included.
    expect_screen(Screen::of(*r.sim), Screen::blank(), "cleared after Esc");
}

TEST(DovikxOverview, ValuesFromTheDriverAndTheBoard)
{
    nlohmann::json d = {{"segment", "0x0123"}, {"offset", "0x0010"}, {"date", "12/31/99"},
                        {"nports", 32},        {"ioport", "0x2A8"},  {"first_port", 9},
                        {"resident_ptr", "0xBEEF"}, {"sysdat", "0x4321"}, {"board_address", "0xCC000"},
                        {"board_type", 0},     {"input_size", 7},    {"output_size", 65},
                        {"message", ""}};
    auto r = run(machine(d), {kOverviewShownMs});
    Overview o;
    o.date = "12/31/99";
    o.location = "0123:0010";
    o.end = "0123:BEEF";
    o.ports = "32";
    o.window = "CC00:0000";
    o.sysdat = "4321:0000";  // the driver's own record, not the SYSDAT query's answer
    o.ioport = "2A8";
    o.first = "9";
    o.type = "Corvane";
    o.board = "0CC00:0";
    o.in = "7";
    o.out = "65";
    expect_screen(r.at(0), overview_screen(o), "overview with an empty message");
}

TEST(DovikxOverview, TenByteDateWithoutNulShowsTenCharacters)
{
    // The byte after the date field (the driver's request pointer) is not 0.
    auto r = run(machine({{"date", "1997-11-01"}}), {kOverviewShownMs});
    Overview o;
    o.date = "1997-11-01";
    Screen want = overview_screen(o);
    put_message(want, kDefaultMessage);
    expect_screen(r.at(0), want, "ten-character date");
}

TEST(DovikxOverview, PercentSignsShownLiterally)
{
    auto r = run(machine({{"date", "%d%s%%%x"}, {"message", "100% ready %s %d %%"}}), {kOverviewShownMs});
    Overview o;
    o.date = "%d%s%%%x";
    Screen want = overview_screen(o);
    put_message(want, "100% ready %s %d %%");
    expect_screen(r.at(0), want, "percent signs");
}

// A date with control bytes: each byte one cell, a byte below 20h a blank,
// so that the rows stay where they are and no bell rings.
class DovikxDate : public ::testing::TestWithParam<test::FieldText> {};

TEST_P(DovikxDate, EachByteOneCellAndTheRowsStay)
{
    auto r = run(machine({{"date", GetParam().bytes}}), {kOverviewShownMs});
    Overview o;
    o.date = GetParam().shown;
    Screen want = overview_screen(o);
    put_message(want, kDefaultMessage);
    expect_screen(r.at(0), want, "overview with the date " + std::string(GetParam().name));
    EXPECT_EQ(r.sim->bios().bells(), 0);
}

INSTANTIATE_TEST_SUITE_P(Texts, DovikxDate, ::testing::ValuesIn(test::kFieldTexts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DovikxOverview, QueueSizeOf40000)
{
    auto r = run(machine({{"nports", 2}, {"input_size", {40000, 512}}, {"output_size", 4000}}), {kOverviewShownMs});
    EXPECT_EQ(r.at(0).text(ox(3), oy(14), 30), "Port 1 Input Size...40000     ");
    EXPECT_EQ(r.at(0).text(ox(3), oy(15), 30), "Port 1 Output Size..4000      ");
}

struct Named {
    int value;
    const char* name;
};

class DovikxBoardType : public ::testing::TestWithParam<Named> {};

TEST_P(DovikxBoardType, Name)
{
    auto r = run(machine({{"board_type", GetParam().value}}), {kOverviewShownMs});
    std::string want = std::string("Board Type..........") + GetParam().name;
    want.resize(60, ' ');
    EXPECT_EQ(r.at(0).text(ox(3), oy(12), 60), want);
    for (int c = 0; c < 60; ++c) EXPECT_EQ(r.at(0).attr(ox(3) + c, oy(12)), kGrey);
}

INSTANTIATE_TEST_SUITE_P(Models, DovikxBoardType,
                         ::testing::Values(Named{0, "Corvane"}, Named{1, "Modular Corvane"},
                                           Named{2, "Corvane/2 or Corvane Plus"}, Named{3, "Unknown"},
                                           Named{255, "Unknown"}),
                         [](const auto& info) { return "board_type_" + std::to_string(info.param.value); });

struct Location {
    nlohmann::json driver;
    const char* shown;
};

class DovikxBoardLocation : public ::testing::TestWithParam<Location> {};

TEST_P(DovikxBoardLocation, InFourKilobyteUnits)
{
    auto r = run(machine(GetParam().driver), {kOverviewShownMs});
    EXPECT_EQ(r.at(0).text(ox(3), oy(13), 30), std::string("Board Location......") + GetParam().shown + "   ");
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, DovikxBoardLocation,
    ::testing::Values(Location{{{"board_address", "0xD8000"}}, "0D800:0"},
                      Location{{{"board_address", "0xC0000"}}, "0C000:0"},
                      Location{{{"address", 15}, {"more_address", 0}}, "0F000:0"},
                      Location{{{"board_address", "0x100000"}}, "10000:0"},
                      Location{{{"board_address", "0xE3F000"}}, "E3F00:0"},
                      Location{{{"address", 255}, {"more_address", 15}}, "FFF00:0"}),
    [](const auto& info) {
        std::string n = std::string("shown_") + info.param.shown;
        n[n.find(':')] = '_';
        return n;
    });

// A board at or above 1 MB is seen through the driver's view at window_seg.
TEST(DovikxOverview, BoardAboveOneMegabyte)
{
    auto r = run(machine({{"board_address", "0x200000"}, {"window_seg", "0xD000"}, {"input_size", 2048},
                          {"message", "high board"}}),
                 {kOverviewShownMs});
    Overview o;
    o.window = "D000:0000";
    o.board = "20000:0";
    o.in = "2048";
    Screen want = overview_screen(o);
    put_message(want, "high board");
    expect_screen(r.at(0), want, "overview of a board at 2 MB");
}

// The overview is drawn once: a value the driver changes while it waits is
// not shown, and the wait is a plain poll of the keyboard, no tick delay.
TEST(DovikxOverview, DrawnOnceAndWaitedForWithoutTickDelay)
{
    simpc::Simulation sim(machine());
    auto snaps = std::make_unique<Snapshots>(std::vector<double>{kOverviewShownMs});
    Snapshots* shots = snaps.get();
    struct Driver : simpc::Device {
        void start(simpc::Simulation& s) override
        {
            // The driver counts its ports anew and the board's message changes.
            s.machine().schedule(uint64_t(kOverviewShownMs - 5) * kMs, [&s] {
                s.machine().write8(simpc::linear(0x0400, 32), 5);
                s.machine().write(0xD8000 + 0x034A, "XX", 2);
            });
        }
    };
    sim.add_device(std::make_unique<Driver>());
    sim.add_device(std::move(snaps));
    sim.run(test::exe("dovikx"));
    ASSERT_TRUE(sim.machine().exited());
    Screen want = overview_screen({});
    put_message(want, kDefaultMessage);
    expect_screen(shots->shots.at(0), want, "overview as first drawn");
    for (const auto& e : sim.machine().trace_log())
        EXPECT_EQ(e.text.find("CL=8D"), std::string::npos) << "a tick delay: " << e.text;
}


// window_seg is read once, at start-up: a driver that changes the field after
// that does not move the overview's Data Window away from the segment where
// the queue sizes and the message are read.
TEST(DovikxOverview, DataWindowIsTheSegmentFoundAtStartUp)
{
    struct Driver : simpc::Device {
        uint16_t entry = 0;
        simpc::Machine* m = nullptr;
        static void hook(uc_engine*, uint64_t, uint32_t, void* user)
        {
            auto* d = static_cast<Driver*>(user);
            d->m->write16(simpc::linear(0x0400, 43), 0xC800);
        }
        void start(simpc::Simulation& s) override
        {
            m = &s.machine();
            uint32_t a = uint32_t(s.program().cs) * 16 + entry;
            uc_hook h;
            uc_hook_add(m->engine(), &h, UC_HOOK_CODE, reinterpret_cast<void*>(&Driver::hook), this, a, a);
        }
    };
    simpc::Simulation sim(machine());
    auto driver = std::make_unique<Driver>();
    driver->entry = symbol("display_overview");
    ASSERT_NE(driver->entry, 0);
    sim.add_device(std::move(driver));
    auto snaps = std::make_unique<Snapshots>(std::vector<double>{kOverviewShownMs});
    Snapshots* shots = snaps.get();
    sim.add_device(std::move(snaps));
    sim.run(test::exe("dovikx"));
    ASSERT_TRUE(sim.machine().exited()) << sim.machine().stop_reason();
    ASSERT_EQ(sim.machine().read16(simpc::linear(0x0400, 43)), 0xC800) << "the field changed under the overview";
    Screen want = overview_screen({});
    put_message(want, kDefaultMessage);
    expect_screen(shots->shots.at(0), want, "overview with the window found at start-up");
}

// --- the board's message window -----------------------------------------

TEST(DovikxMessage, LongTextWrapsAndScrollsInsideItsWindowOnly)
{
    std::string msg;
    for (int i = 0; msg.size() < 43 * 6 + 100; ++i) msg += "Line" + std::to_string(i) + " of the board's text; ";
    auto r = run(machine({{"message", msg}}), {kOverviewShownMs});
    Screen want = overview_screen({});
    put_message(want, msg);
    expect_screen(r.at(0), want, "scrolled message");
}

TEST(DovikxMessage, ControlCharactersActInTheWindow)
{
    std::string msg = "first\r\nsecond\n\rthird\rTH\bX\nfourth\r\n5\r\n6\r\n7";
    auto r = run(machine({{"message", msg}}), {kOverviewShownMs});
    Screen want = overview_screen({});
    // Backspace moves one column left, so the X overwrites the H; the bare
    // line feed after it keeps the column; the seventh line scrolls the
    // window by one row.
    put_message(want, "first\r\nsecond\n\rthird\rTX\nfourth\r\n5\r\n6\r\n7");
    EXPECT_EQ(want.text(30, 19, 8), "  fourth");
    EXPECT_EQ(want.text(30, 17, 6), "second");
    expect_screen(r.at(0), want, "control characters");
}

// A message with no NUL up to the end of the window segment stops there; the
// bytes at the segment's start (the queue records) are not shown after it.
TEST(DovikxMessage, UnterminatedTextStopsAtTheEndOfTheSegment)
{
    std::string pattern = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-";
    // Some 64,700 characters and 1,500 scrolls: drawn by about 6.1 s.
    auto r = run(machine({{"message", pattern}, {"message_unterminated", true}}, {key("Esc", 6101)}), {6100});
    std::string all;
    for (size_t i = 0; i < 0x10000 - 0x034A; ++i) all += pattern[i % pattern.size()];
    Screen want = overview_screen({});
    put_message(want, all);
    expect_screen(r.at(0), want, "unterminated message");
}


}  // namespace
