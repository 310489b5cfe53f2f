// dovikx end to end: the real dovikx.exe in the simulated PC, with the
// simulated multiuser system, Dovik driver and Corvane board.  Screens are
// taken at chosen virtual times while the program runs and checked cell by
// cell, characters and colours.
#include <gtest/gtest.h>

#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <fstream>
#include <regex>
#include <sstream>

#include "harness.h"
#include "simpc/machine/cp437.h"
#include "simpc/devices/dovik.h"
#include "simpc/machine/os.h"

namespace {

constexpr uint8_t kGrey = 0x07, kWhite = 0x0F;
constexpr uint64_t kMs = 1'000'000;
// The sign-on stays 5 s when no key is typed; the overview is drawn right
// after, in some 10 ms.  The program polls for a key without pause there, so
// the tests leave it soon.
constexpr double kOverviewShownMs = 5040;
constexpr double kAfterOverviewMs = 5041;

struct Screen {
    std::array<std::array<uint16_t, 80>, 25> cell;  // attr << 8 | char

    static Screen blank()
    {
        Screen s;
        for (auto& row : s.cell) row.fill(uint16_t(kGrey << 8 | ' '));
        return s;
    }
    static Screen of(simpc::Simulation& sim)
    {
        Screen s;
        for (int r = 0; r < 25; ++r)
            for (int c = 0; c < 80; ++c)
                s.cell[r][c] = uint16_t(sim.bios().attr_at(c, r) << 8 | sim.bios().char_at(c, r));
        return s;
    }
    // Text at a 1-based screen position.
    Screen& put(int col, int row, const std::string& text, uint8_t attr = kGrey)
    {
        for (size_t i = 0; i < text.size(); ++i)
            cell.at(row - 1).at(col - 1 + i) = uint16_t(attr << 8 | uint8_t(text[i]));
        return *this;
    }
    // A double-line frame on the outermost cells of a window (screen corners).
    Screen& frame(int l, int t, int r, int b)
    {
        put(l, t, "\xC9").put(r, t, "\xBB").put(l, b, "\xC8").put(r, b, "\xBC");
        for (int c = l + 1; c < r; ++c) put(c, t, "\xCD").put(c, b, "\xCD");
        for (int y = t + 1; y < b; ++y) put(l, y, "\xBA").put(r, y, "\xBA");
        return *this;
    }
    Screen& clear(int l, int t, int r, int b)
    {
        for (int y = t; y <= b; ++y) put(l, y, std::string(r - l + 1, ' '));
        return *this;
    }
    uint8_t ch(int col, int row) const { return uint8_t(cell[row - 1][col - 1]); }
    uint8_t attr(int col, int row) const { return uint8_t(cell[row - 1][col - 1] >> 8); }
    std::string text(int col, int row, int n) const
    {
        std::string s;
        for (int i = 0; i < n; ++i) s += char(ch(col + i, row));
        return s;
    }
    std::string utf8() const
    {
        std::string s;
        for (int r = 1; r <= 25; ++r) s += simpc::cp437_to_utf8(text(1, r, 80)) + "\n";
        return s;
    }
    bool operator==(const Screen& o) const { return cell == o.cell; }
};

// Every cell, with the first differences named by position.
void expect_screen(const Screen& got, const Screen& want, const std::string& what)
{
    int shown = 0, wrong = 0;
    std::string report;
    for (int r = 0; r < 25; ++r)
        for (int c = 0; c < 80; ++c) {
            if (got.cell[r][c] == want.cell[r][c]) continue;
            ++wrong;
            if (shown++ < 8) {
                char b[96];
                std::snprintf(b, sizeof b, "  (%d, %d): got %02X attr %02X, want %02X attr %02X\n", c + 1, r + 1,
                              got.cell[r][c] & 0xFF, got.cell[r][c] >> 8, want.cell[r][c] & 0xFF,
                              want.cell[r][c] >> 8);
                report += b;
            }
        }
    EXPECT_EQ(wrong, 0) << what << ": cells differ:\n" << report << got.utf8();
}

// Takes the screen at chosen virtual times while the program runs.
class Snapshots : public simpc::Device {
public:
    explicit Snapshots(std::vector<double> at_ms) : at_ms_(std::move(at_ms)) {}
    void start(simpc::Simulation& sim) override
    {
        shots.resize(at_ms_.size());
        polls.resize(at_ms_.size());
        for (size_t i = 0; i < at_ms_.size(); ++i)
            sim.machine().schedule(uint64_t(at_ms_[i] * kMs), [this, i, &sim] {
                shots[i] = Screen::of(sim);
                polls[i] = sim.bios().polls();
            });
    }
    std::vector<Screen> shots;
    std::vector<uint64_t> polls;  // keyboard polls so far, at each shot

private:
    std::vector<double> at_ms_;
};

struct Run {
    std::unique_ptr<simpc::Simulation> sim;
    Snapshots* snaps;
    const Screen& at(size_t i) const { return snaps->shots.at(i); }
};

Run run(const nlohmann::json& scenario, std::vector<double> shots_ms = {})
{
    Run r;
    nlohmann::json sc = scenario;
    // A key the program never sees would leave it polling: stop it early.
    if (!sc.contains("budget")) sc["budget"] = 20'000'000;
    r.sim = std::make_unique<simpc::Simulation>(sc);
    auto snaps = std::make_unique<Snapshots>(std::move(shots_ms));
    r.snaps = snaps.get();
    r.sim->add_device(std::move(snaps));
    r.sim->run(test::exe("dovikx"));
    EXPECT_TRUE(r.sim->machine().exited()) << r.sim->machine().stop_reason();
    return r;
}

nlohmann::json key(const std::string& name, double at_ms) { return {{"key", name}, {"at_ms", at_ms}}; }

// A REAL/32 machine with one Dovik driver; the overview is left with Esc.
nlohmann::json machine(nlohmann::json driver = nlohmann::json::object(), nlohmann::json keys = nullptr)
{
    if (driver.is_null()) driver = nlohmann::json::object();
    if (keys.is_null()) keys = nlohmann::json::array({key("Esc", kAfterOverviewMs)});
    return {{"os", nlohmann::json::object()}, {"dovik", std::move(driver)}, {"keys", std::move(keys)}};
}

// With DOVIKX_WRITE_FIXTURES set, a fixture is written from the screen the
// test expects (built from the layouts here) instead of being read.
std::string fixture(const std::string& name, const Screen* expected = nullptr)
{
    if (expected && std::getenv("DOVIKX_WRITE_FIXTURES")) {
        std::ofstream(std::string(TEST_SOURCE_DIR) + "/tests/fixtures/" + name) << expected->utf8();
    }
    std::ifstream in(std::string(TEST_SOURCE_DIR) + "/tests/fixtures/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// --- expected screens, from the screen layouts ------------------------

// Inside the overview window (8, 2, 73, 24): window position -> screen.
constexpr int ox(int col) { return 7 + col; }
constexpr int oy(int row) { return 1 + row; }

struct Overview {
    std::string date = "01/11/97";
    std::string location = "0400:0000", end = "0400:1A40", ports = "16", window = "D800:0000",
                sysdat = "0060:0000", ioport = "320", first = "1", type = "Corvane/2 or Corvane Plus",
                board = "0D800:0", in = "1024", out = "512";
};

// The overview without its message.
Screen overview_screen(const Overview& o)
{
    Screen s = Screen::blank();
    s.frame(8, 2, 73, 24);
    s.put(ox(22), oy(2), "Driver Overview", kWhite);
    s.put(ox(3), oy(4), "Driver Date........." + o.date);
    s.put(ox(3), oy(5), "Driver Location....." + o.location);
    s.put(ox(3), oy(6), "Driver end.........." + o.end);
    s.put(ox(3), oy(7), "Ports Supported....." + o.ports);
    s.put(ox(3), oy(8), "Data Window........." + o.window);
    s.put(ox(3), oy(9), "Sysdat (OS Data)...." + o.sysdat);
    s.put(ox(3), oy(10), "Board IO Port......." + o.ioport);
    s.put(ox(3), oy(11), "First Port.........." + o.first);
    s.put(ox(3), oy(12), "Board Type.........." + o.type);
    s.put(ox(3), oy(13), "Board Location......" + o.board);
    s.put(ox(3), oy(14), "Port 1 Input Size..." + o.in);
    s.put(ox(3), oy(15), "Port 1 Output Size.." + o.out);
    s.put(ox(3), oy(16), "Dovik Software Msg..");
    s.put(ox(2), oy(21), std::string(64, '\xC4'));
    s.put(ox(3), oy(22), "Esc", kWhite).put(ox(6), oy(22), " = Exit to DOS, ");
    s.put(ox(22), oy(22), "Any Key", kWhite).put(ox(29), oy(22), " = Display Port Info");
    return s;
}

// The message window (30, 17, 72, 22): text written from its (1, 1), wrapping
// at its right edge and scrolling it alone; CR and LF act as on the console.
// Its last row is the screen row of the horizontal line, so a text that
// reaches that row writes over the line there, and scrolling moves the line.
Screen& put_message(Screen& s, const std::string& text)
{
    std::array<std::vector<uint16_t>, 6> rows;
    for (int i = 0; i < 6; ++i) rows[i].assign(s.cell[16 + i].begin() + 29, s.cell[16 + i].begin() + 72);
    const std::vector<uint16_t> blank_row(43, uint16_t(kGrey << 8 | ' '));
    int x = 0, y = 0;
    auto down = [&] {
        if (++y == 6) {
            for (int i = 0; i < 5; ++i) rows[i] = rows[i + 1];
            rows[5] = blank_row;
            y = 5;
        }
    };
    for (char c : text) {
        if (c == '\r') x = 0;
        else if (c == '\n') down();
        else {
            rows[y][x] = uint16_t(kGrey << 8 | uint8_t(c));
            if (++x == 43) {
                x = 0;
                down();
            }
        }
    }
    for (int i = 0; i < 6; ++i) std::copy(rows[i].begin(), rows[i].end(), s.cell[16 + i].begin() + 29);
    return s;
}

const std::string kDefaultMessage = "Corvane firmware 3.10 running";

Screen signon_screen()
{
    Screen s = Screen::blank();
    s.frame(22, 10, 58, 15);
    s.put(23, 12, "       dovikx.exe  01/11/97 ");
    s.put(23, 13, " Copyright 2026 Multiport Tools   ");
    return s;
}

Screen wrong_system_screen()
{
    Screen s = Screen::blank();
    s.frame(12, 9, 68, 14);
    s.put(14, 11, "Dovik Diags Require IMS REAL/32 or MDOS (5.00\xC4\xC4" "7.6x)");
    s.put(14, 12, "Please Press Esc Key To Exit...");
    return s;
}

Screen not_loaded_screen()
{
    Screen s = Screen::blank();
    s.frame(15, 8, 66, 15);
    s.put(17, 10, "Dovik Corvane Multiuser Driver is Not Loaded  ");
    s.put(17, 11, "IMS REAL/32 OS.  Run DOVIK For More Help.     ");
    s.put(17, 13, "Please Press Esc Key to Exit...");
    return s;
}

// --- start-up ----------------------------------------------------------

TEST(DovikxSignOn, WindowAndTextForFiveSeconds)
{
    auto r = run(machine(), {1000, 4990, kOverviewShownMs});
    Screen signon_want = signon_screen();
    expect_screen(r.at(0), signon_want, "sign-on");
    EXPECT_EQ(r.at(0).utf8(), fixture("dovikx_signon.txt", &signon_want));
    expect_screen(r.at(1), signon_screen(), "sign-on just before 5 s");
    EXPECT_NE(r.at(2).ch(8, 2), signon_screen().ch(8, 2)) << "the overview follows after 5 s";
    EXPECT_TRUE(r.sim->bios().cursor_hidden() == false) << "normal cursor at the end";
}

TEST(DovikxSignOn, CursorHiddenWhileRunning)
{
    simpc::Simulation sim(machine());
    bool hidden_at_1s = false;
    struct Probe : simpc::Device {
        bool* out;
        explicit Probe(bool* o) : out(o) {}
        void start(simpc::Simulation& s) override
        {
            s.machine().schedule(1000 * kMs, [this, &s] { *out = s.bios().cursor_hidden(); });
        }
    };
    sim.add_device(std::make_unique<Probe>(&hidden_at_1s));
    sim.run(test::exe("dovikx"));
    EXPECT_TRUE(hidden_at_1s);
    EXPECT_FALSE(sim.bios().cursor_hidden());
    EXPECT_EQ(sim.bios().cursor_shape(), 0x0607);
}

// A key during the sign-on ends it after the current 100 ms step and is
// consumed there; a second key typed with it is discarded by the overview,
// which then stays until a later key.
TEST(DovikxSignOn, KeyEndsItWithinATenthOfASecondAndIsConsumed)
{
    auto r = run(machine({}, {key("a", 1030), key("b", 1030), key("Esc", 1161)}), {1095, 1130, 1160});
    expect_screen(r.at(0), signon_screen(), "sign-on before the step ends");
    Screen want = overview_screen({});
    put_message(want, kDefaultMessage);
    expect_screen(r.at(1), want, "overview after the key");
    expect_screen(r.at(2), want, "overview still up: the keys typed before it do not dismiss it");
    // The key was read by the sign-on at the end of its current 100 ms step.
    int reads = 0;
    for (const auto& e : r.sim->machine().trace_log())
        if (e.text.find("read key -> AX=1E61") != std::string::npos) {
            ++reads;
            EXPECT_GT(e.time_ns, 1030 * kMs);
            EXPECT_LE(e.time_ns, 1130 * kMs);
        }
    EXPECT_EQ(reads, 1);
    EXPECT_GE(r.sim->machine().now_ns(), 1161 * kMs);
}

TEST(DovikxStartUp, WrongSystemOnPlainDos)
{
    // The second key is pending when the program ends: it is discarded, not left for the shell.
    nlohmann::json plain = {{"keys", {key("x", 8000), key("y", 8000)}}};
    auto r = run(plain, {6000, 7990});
    Screen want = wrong_system_screen();
    expect_screen(r.at(0), want, "wrong-system window");
    EXPECT_EQ(r.at(0).utf8(), fixture("dovikx_wrong_system.txt", &want));
    expect_screen(r.at(1), wrong_system_screen(), "still up before the key");
    EXPECT_EQ(r.sim->bios().bells(), 2);
    EXPECT_EQ(r.sim->bios().teletype(), "\a\a");
    expect_screen(Screen::of(*r.sim), Screen::blank(), "cleared at the end");
    EXPECT_FALSE(r.sim->bios().cursor_hidden());
    // The key ended the wait at once: the program ends at 8.0 s, not 35 s.
    EXPECT_LT(r.sim->machine().now_ns(), 8200 * kMs);
    EXPECT_EQ(r.sim->bios().keys_left(), 0u);
    for (const auto& e : r.sim->machine().trace_log())
        EXPECT_EQ(e.text.find("INT E0h"), std::string::npos) << "no OS call on plain DOS: " << e.text;
}

TEST(DovikxStartUp, WrongSystemWindowWaitsThirtySeconds)
{
    auto r = run(nlohmann::json::object(), {34900});
    expect_screen(r.at(0), wrong_system_screen(), "up after 34.9 s");
    double end_s = double(r.sim->machine().now_ns()) / 1e9;
    EXPECT_GE(end_s, 35.0);
    EXPECT_LT(end_s, 35.2);
}

struct NotLoaded {
    const char* name;
    nlohmann::json scenario;
};

class DovikxNotLoaded : public ::testing::TestWithParam<NotLoaded> {};

TEST_P(DovikxNotLoaded, DriverNotLoadedWindow)
{
    nlohmann::json sc = GetParam().scenario;
    sc["keys"] = {key("q", 7000)};
    auto r = run(sc, {6000});
    Screen want = not_loaded_screen();
    expect_screen(r.at(0), want, "driver-not-loaded window");
    EXPECT_EQ(r.at(0).utf8(), fixture("dovikx_not_loaded.txt", &want));
    EXPECT_EQ(r.sim->bios().bells(), 2);
    expect_screen(Screen::of(*r.sim), Screen::blank(), "cleared at the end");
    EXPECT_LT(r.sim->machine().now_ns(), 7200 * kMs);
}

INSTANTIATE_TEST_SUITE_P(
    Chains, DovikxNotLoaded,
    ::testing::Values(NotLoaded{"NoDriverInTheChain", {{"os", nlohmann::json::object()}}},
                      NotLoaded{"EmptyChain", {{"os", {{"empty_chain", true}}}}},
                      NotLoaded{"SevenCharacterNearMatch",
                                {{"os", nlohmann::json::object()}, {"dovik", {{"name", "$$DOVIK"}}}}},
                      NotLoaded{"OtherLastCharacter",
                                {{"os", nlohmann::json::object()}, {"dovik", {{"name", "$$DOVIK3"}}}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DovikxStartUp, DriverNotLoadedWindowWaitsNinetySeconds)
{
    auto r = run({{"os", nlohmann::json::object()}}, {94900});
    expect_screen(r.at(0), not_loaded_screen(), "up after 94.9 s");
    double end_s = double(r.sim->machine().now_ns()) / 1e9;
    EXPECT_GE(end_s, 95.0);
    EXPECT_LT(end_s, 95.2);
}

TEST(DovikxStartUp, OfTwoDriversTheFirstInTheChainIsTaken)
{
    nlohmann::json sc = machine();
    sc["dovik"] = {{{"segment", "0x0300"}, {"date", "02/02/98"}, {"nports", 8}},
                   {{"segment", "0x0500"}, {"date", "03/03/99"}, {"nports", 4}, {"board_address", "0xC8000"}}};
    auto r = run(sc, {kOverviewShownMs});
    Overview o;
    o.date = "02/02/98";
    o.location = "0300:0000";
    o.end = "0300:1A40";
    o.ports = "8";
    Screen want = overview_screen(o);
    put_message(want, kDefaultMessage);
    expect_screen(r.at(0), want, "overview of the first driver");
}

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

uint16_t symbol(const std::string& name);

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

// --- leaving the overview ----------------------------------------------

// Esc at the overview ends the program at once, the keys typed after it
// discarded, so that none reaches the shell.
TEST(DovikxLeave, EscAtTheOverviewEnds)
{
    auto r = run(machine({}, {key("Esc", kAfterOverviewMs), key("z", kAfterOverviewMs)}));
    EXPECT_EQ(r.sim->bios().keys_left(), 0u);
    expect_screen(Screen::of(*r.sim), Screen::blank(), "cleared");
    EXPECT_FALSE(r.sim->bios().cursor_hidden());
    EXPECT_LT(r.sim->machine().now_ns(), uint64_t(kAfterOverviewMs + 10) * kMs);
}

// --- the port page -------------------------------------------------------

// Inside the port window (2, 2, 79, 24): window position -> screen.
constexpr int px(int col) { return 1 + col; }
constexpr int py(int row) { return 1 + row; }

const std::string kPress = "Press \"L\" If Wanted";

struct Port {
    std::string num = "1  ", in_head = "0000", in_tail = "0000", in_last = "00 (.)", out_tail = "0000",
                out_head = "0000", out_last = "00 (.)";
    std::string cts = kPress, dsr = kPress, cd = kPress;
    std::string type = "AUX/Printer       ", hs = "None", rw = "No ", ww = "No ", baud = "4800 (8/None/1)     ";
    bool paused = false, line = false;
};

std::string pad(const std::string& s, size_t n) { return s + std::string(n > s.size() ? n - s.size() : 0, ' '); }

// The instruction rows and the pause indication.
Screen& put_instructions(Screen& s, bool paused, bool line)
{
    s.put(px(14), py(3), paused ? "DISPLAY PAUSED" : "              ", paused ? kWhite : kGrey);
    int c = px(3);
    auto piece = [&](int row, const std::string& t, uint8_t a) {
        s.put(c, py(row), t, a);
        c += int(t.size());
    };
    piece(21, "Esc", kWhite), piece(21, " = Exit, ", kGrey), piece(21, "PgDn", kWhite);
    piece(21, " = Next port, ", kGrey), piece(21, "PgUp", kWhite), piece(21, " = Prior Port, ", kGrey);
    if (paused) piece(21, "Any Key", kWhite), piece(21, " = Resume Display", kGrey);
    else piece(21, "P", kWhite), piece(21, " = Pause Display       ", kGrey);
    c = px(3);
    piece(22, "Home", kWhite), piece(22, " = First port, ", kGrey), piece(22, "End", kWhite);
    piece(22, " = Last Port, ", kGrey), piece(22, "B", kWhite), piece(22, " = Buffers, ", kGrey);
    piece(22, "L", kWhite), piece(22, " = Line State ", kGrey), piece(22, line ? "OFF" : "ON ", kGrey);
    return s;
}

// The pause indication and the instruction rows of a screen against the
// ones that the flags give.
void expect_instructions(const Screen& got, bool paused, bool line, const std::string& what)
{
    Screen want = Screen::blank();
    put_instructions(want, paused, line);
    auto same = [&](int row, int from, int to) {
        for (int col = from; col <= to; ++col)
            EXPECT_EQ(got.cell[py(row) - 1][px(col) - 1], want.cell[py(row) - 1][px(col) - 1])
                << what << ": row " << row << " column " << col << "\n" << got.utf8();
    };
    same(3, 14, 27);
    same(21, 3, 76);
    same(22, 3, 76);
}

// The whole port page as the labels and one port's values make it.
Screen port_screen(const Port& p)
{
    Screen s = Screen::blank();
    s.frame(2, 2, 79, 24);
    s.put(px(2), py(20), std::string(76, '\xC4'));
    s.put(px(30), py(2), "Port Information", kWhite).put(px(3), py(3), "Port:", kWhite);
    s.put(px(3), py(4), "Data In", kWhite).put(px(3), py(7), "Data Out", kWhite);
    s.put(px(3), py(10), "Line State ", kWhite).put(px(3), py(14), "OS Data ", kWhite).put(px(3), py(17), "Driver", kWhite);
    const char* labels[] = {nullptr, nullptr, nullptr, nullptr, "Host ptr.......", "Board ptr......", "Last OS read...",
                            "Host PTR.......", "Board PTR......", "Last OS Write..", "CTS............",
                            "DSR............", "CD.............", nullptr, "Channel type...", "Handshaking....",
                            nullptr, "Reader Waits...", "Writer Waits...", "Baud Rate......"};
    for (int r = 0; r < 20; ++r)
        if (labels[r]) s.put(px(14), py(r), labels[r]);
    s.put(px(9), py(3), p.num);
    const std::string* v[] = {&p.in_head, &p.in_tail, &p.in_last, &p.out_tail, &p.out_head, &p.out_last,
                              &p.cts,     &p.dsr,     &p.cd};
    for (int i = 0; i < 9; ++i) s.put(px(29), py(4 + i), *v[i]);
    s.put(px(29), py(14), p.type).put(px(29), py(15), pad(p.hs, 27));
    s.put(px(29), py(17), p.rw).put(px(29), py(18), p.ww).put(px(29), py(19), p.baud);
    return put_instructions(s, p.paused, p.line);
}

// Records the screen and the machine's counters at every tick delay the
// program asks for: by then a refresh of the port page is complete.
class AtTickDelay : public simpc::Device {
public:
    struct Shot {
        uint64_t ns;
        uint16_t ticks;
        Screen screen;
        uint64_t video_writes, polls, instructions;
        int bells;
    };
    void start(simpc::Simulation& sim) override
    {
        auto& m = sim.machine();
        auto os = m.interrupt_handler(0xE0);
        m.on_interrupt(0xE0, [this, &sim, &m, os] {
            if (m.reg8(simpc::R8::CL) == 0x8D)
                shots.push_back({m.now_ns(), m.reg(simpc::R::DX), Screen::of(sim), m.video_writes(),
                                 sim.bios().polls(), m.instructions(), sim.bios().bells()});
            os();
        });
    }
    // The last refresh before a virtual time (ms).
    const Shot& before(double ms) const
    {
        const Shot* s = nullptr;
        for (const Shot& x : shots)
            if (x.ns < uint64_t(ms * kMs)) s = &x;
        if (!s) throw std::runtime_error("no refresh before " + std::to_string(ms) + " ms");
        return *s;
    }
    std::vector<Shot> shots;
};

struct PortRun {
    std::unique_ptr<simpc::Simulation> sim;
    AtTickDelay* delays;
    Snapshots* snaps;
    const Screen& at(size_t i) const { return snaps->shots.at(i); }
    const AtTickDelay::Shot& before(double ms) const { return delays->before(ms); }
    simpc::DovikDriver& driver() const { return *sim->device<simpc::DovikDriver>(); }
};

// The port page entered from the overview with Space at kPage; keys as
// (name, ms after that); Esc at the end unless the keys end the program.
constexpr double kPage = kAfterOverviewMs;
PortRun port_run(nlohmann::json driver, const std::vector<std::pair<std::string, double>>& keys,
                 nlohmann::json extra = nlohmann::json::object(), std::vector<double> shots_ms = {}, bool esc = true)
{
    nlohmann::json k = nlohmann::json::array({key("Space", kPage)});
    double last = 0;
    for (auto& [name, ms] : keys) {
        k.push_back(key(name, kPage + ms));
        last = ms;
    }
    if (esc) k.push_back(key("Esc", kPage + last + 300));
    nlohmann::json sc = machine(std::move(driver), k);
    for (auto& [name, v] : extra.items()) sc[name] = v;
    if (!sc.contains("budget")) sc["budget"] = 200'000'000;
    PortRun r;
    r.sim = std::make_unique<simpc::Simulation>(sc);
    auto d = std::make_unique<AtTickDelay>();
    r.delays = d.get();
    r.sim->add_device(std::move(d));
    auto snaps = std::make_unique<Snapshots>(std::move(shots_ms));
    r.snaps = snaps.get();
    r.sim->add_device(std::move(snaps));
    r.sim->run(test::exe("dovikx"));
    EXPECT_TRUE(r.sim->machine().exited()) << r.sim->machine().stop_reason();
    return r;
}

TEST(DovikxPortPage, WholeScreenOfThePortShown)
{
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
    EXPECT_EQ(s.text(px(29), py(10), 19), c.line ? s.text(px(29), py(10), 19) : kPress);
    if (c.line) EXPECT_NE(s.text(px(29), py(10), 19), kPress);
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

// The line bits the board answers with may change over time.
TEST(DovikxRequest, LineStateFollowsTheBoard)
{
    auto r = port_run({{"line_changes", {{{"at_ms", kPage + 800}, {"port", 0}, {"bits", "0x11"}}}}},
                      {{"L", 300}, {"x", 1400}});
    const Screen& before = r.before(kPage + 700).screen;
    const Screen& after = r.before(kPage + 1290).screen;
    EXPECT_EQ(before.text(px(29), py(10), 19), pad("Up", 19));
    EXPECT_EQ(after.text(px(29), py(10), 19), pad("Down", 19));
    EXPECT_EQ(after.text(px(29), py(11), 19), pad("Down", 19));
    EXPECT_EQ(after.text(px(29), py(12), 19), pad("Up", 19));
}

// --- the line-state request -------------------------------------------------

constexpr uint32_t kDriver = 0x4000, kBoard = 0xD8000;
constexpr uint32_t kLock = kDriver + 47, kInTail = kBoard + 6, kOutTail = kBoard + 14, kOutRing = kBoard + 0xFC0;

struct Write {
    uint32_t address;
    int size;
    uint64_t value;
    bool operator==(const Write& o) const { return address == o.address && size == o.size && value == o.value; }
};
std::ostream& operator<<(std::ostream& os, const Write& w)
{
    return os << std::hex << w.address << "/" << w.size << "=" << w.value << std::dec;
}

std::vector<Write> audit(const PortRun& r)
{
    std::vector<Write> v;
    for (const auto& w : r.driver().writes()) v.push_back({w.address, w.size, w.value & ((1ull << (8 * w.size)) - 1)});
    return v;
}

// One exchange, step by step: lock, input tail to the output head, the
// request's four bytes in order, the output tail past it, the input tail to
// the reply, the lock released.
std::vector<Write> exchange(uint16_t at, uint8_t chan, uint16_t reply_at)
{
    uint16_t next = uint16_t(at + 4 >= 64 ? 0 : at + 4);
    return {{kLock, 1, 0xFF},           {kInTail, 2, at},         {kOutRing + at, 1, 0x11},
            {kOutRing + at + 1, 1, chan}, {kOutRing + at + 2, 1, 0xFF}, {kOutRing + at + 3, 1, 0xFF},
            {kOutTail, 2, next},        {kInTail, 2, reply_at},   {kLock, 1, 0x00}};
}

TEST(DovikxRequest, StepByStepFromTheWriteAudit)
{
    auto r = port_run({{"nports", 4}}, {{"PgDn", 300}, {"L", 600}, {"PgUp", 850}});
    auto w = audit(r);
    // Two exchanges on port 2 in the 250 ms the line state was on (each
    // refresh one), the second starting where the first ended.
    ASSERT_GE(w.size(), 18u);
    std::vector<Write> first(w.begin(), w.begin() + 9), second(w.begin() + 9, w.begin() + 18);
    EXPECT_EQ(first, exchange(0, 1, 4));
    EXPECT_EQ(second, exchange(4, 1, 8));
    EXPECT_EQ(w.size() % 9, 0u);
    const Screen& s = r.before(kPage + 840).screen;
    for (int row : {10, 11, 12}) EXPECT_EQ(s.text(px(29), py(row), 19), pad("Up", 19));
    EXPECT_EQ(r.sim->machine().read8(kLock), 0);
}

TEST(DovikxRequest, LastSlotWrapsToZero)
{
    auto r = port_run({{"master_at", 60}}, {{"L", 300}, {"L", 420}});
    auto w = audit(r);
    ASSERT_GE(w.size(), 9u);
    EXPECT_EQ(std::vector<Write>(w.begin(), w.begin() + 9), exchange(60, 0, 0));
}

TEST(DovikxRequest, PortThirtyTwoSentAs1Fh)
{
    auto r = port_run({{"nports", 32}, {"input_size", 256}, {"output_size", 256}}, {{"End", 300}, {"L", 600}});
    ASSERT_FALSE(r.driver().requests().empty());
    EXPECT_EQ(r.driver().requests().front(), (std::array<uint8_t, 4>{0x11, 0x1F, 0xFF, 0xFF}));
}

struct Bits {
    const char* name;
    uint8_t line, extra;
    const char *cts, *dsr, *cd;
};
class DovikxReplyBits : public ::testing::TestWithParam<Bits> {};

TEST_P(DovikxReplyBits, LineStates)
{
    const Bits& b = GetParam();
    auto r = port_run({{"line_bits", b.line}, {"reply_extra_bits", b.extra}}, {{"L", 300}});
    const Screen& s = r.before(kPage + 590).screen;
    EXPECT_EQ(s.text(px(29), py(10), 19), pad(b.cts, 19));
    EXPECT_EQ(s.text(px(29), py(11), 19), pad(b.dsr, 19));
    EXPECT_EQ(s.text(px(29), py(12), 19), pad(b.cd, 19));
}

INSTANTIATE_TEST_SUITE_P(Replies, DovikxReplyBits,
                         ::testing::Values(Bits{"AllUp", 0x00, 0, "Up", "Up", "Up"},
                                           Bits{"AllDown", 0x15, 0, "Down", "Down", "Down"},
                                           Bits{"CdDown", 0x04, 0, "Up", "Up", "Down"},
                                           Bits{"CtsDown", 0x01, 0, "Down", "Up", "Up"},
                                           Bits{"DsrDown", 0x10, 0, "Up", "Down", "Up"},
                                           Bits{"OtherBitsIgnored", 0x00, 0xEA, "Up", "Up", "Up"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DovikxRequest, LockFoundHeldIsRetriedEveryThreeTicks)
{
    // The driver holds the lock from just before L for 200 ms.
    auto r = port_run({{"driver_lock", {{"first_ms", kPage + 290}, {"hold_ms", 200}, {"every_ms", 100000}}}},
                      {{"L", 300}});
    auto w = r.driver().writes();
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w[0].address, kLock);
    EXPECT_GE(w[0].time_ns, uint64_t((kPage + 490) * kMs)) << "nothing written before the driver let go";
    int retries = 0;
    for (const auto& e : r.sim->machine().trace_log())
        if (e.time_ns > (kPage + 290) * kMs && e.time_ns < w[0].time_ns && e.text.find("tick delay 3") != std::string::npos)
            ++retries;
    EXPECT_GE(retries, 3);
    EXPECT_LE(retries, 5);
}

TEST(DovikxRequest, PendingRequestsDrainedFirst)
{
    auto r = port_run({{"pending_requests", 2}, {"poll_from_ms", kPage + 450}}, {{"L", 300}});
    auto w = r.driver().writes();
    ASSERT_GE(w.size(), 2u);
    EXPECT_EQ(w[0].address, kLock) << "the lock is taken at once";
    EXPECT_LT(w[0].time_ns, uint64_t((kPage + 450) * kMs));
    EXPECT_EQ(w[1].address, kInTail);
    EXPECT_GE(w[1].time_ns, uint64_t((kPage + 450) * kMs)) << "nothing more until the board took the two requests";
    EXPECT_EQ(w[1].value & 0xFFFF, 8u) << "the input tail goes to the output head past them";
    ASSERT_GE(r.driver().requests().size(), 3u);
    EXPECT_EQ(r.driver().requests()[2], (std::array<uint8_t, 4>{0x11, 0x00, 0xFF, 0xFF}));
}

// Each wait gives up (the lock wait after about a second, the two that hold
// the lock after 0.3 s): the lock released if it was taken, the input tail
// left at the input head, the reason on the rows.
struct Timeout {
    const char* name;
    nlohmann::json driver;
    const char* why;
    int delays;       // tick delays of the wait that gave up
    uint16_t ticks;
    bool writes;      // whether the exchange wrote anything
};
class DovikxTimeout : public ::testing::TestWithParam<Timeout> {};

TEST_P(DovikxTimeout, ReasonShownAndLockReleased)
{
    const Timeout& t = GetParam();
    auto r = port_run(t.driver, {{"L", 300}, {"L", 2900}});
    const Screen& s = r.before(kPage + 2890).screen;
    for (int row : {10, 11, 12}) EXPECT_EQ(s.text(px(29), py(row), 19), t.why) << s.utf8();
    auto w = r.driver().writes();
    if (!t.writes) {
        EXPECT_TRUE(w.empty());
    } else {
        ASSERT_FALSE(w.empty());
        EXPECT_EQ(w.back().address, kLock);
        EXPECT_EQ(w.back().value & 0xFF, 0u) << "released";
        EXPECT_EQ(w[w.size() - 2].address, kInTail);
        EXPECT_EQ(r.sim->machine().read16(kBoard + 6), r.sim->machine().read16(kBoard + 4)) << "input tail at its head";
    }
    // The last give-up: that many delays of that length in a row before it.
    int run = 0, longest = 0;
    for (const auto& e : r.sim->machine().trace_log()) {
        if (e.text.find("tick delay " + std::to_string(t.ticks)) != std::string::npos) longest = std::max(longest, ++run);
        else if (e.text.find("tick delay") != std::string::npos) run = 0;
    }
    EXPECT_EQ(longest, t.delays);
    EXPECT_EQ(r.sim->machine().read8(kLock), t.writes ? 0 : 0xFF);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, DovikxTimeout,
    ::testing::Values(Timeout{"NoReply", {{"never_answers", true}}, "No reply from board", 18, 1, true},
                      Timeout{"QueueNeverTaken", {{"never_takes", true}}, "Board queue stalled", 18, 1, true},
                      Timeout{"LockHeldForEver", {{"master_lock", 255}}, "Lock held by driver", 20, 3, false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the buffer dump ----------------------------------------------------------

// Inside the dump window (5, 2, 77, 24): window position -> screen.
constexpr int dx(int col) { return 4 + col; }
constexpr int dy(int row) { return 1 + row; }

// The dump window over a screen, its data from the 75 and 150 bytes given.
Screen dump_screen(Screen s, const std::vector<uint8_t>& in, const std::vector<uint8_t>& out, bool hex)
{
    s.clear(5, 2, 77, 24).frame(5, 2, 77, 24);
    s.put(dx(2), dy(21), std::string(71, '\xC4'));
    s.put(dx(3), dy(22), "ESC", kWhite).put(dx(6), dy(22), " = Exit, ").put(dx(15), dy(22), "A", kWhite);
    s.put(dx(16), dy(22), " = ASCII Display, ").put(dx(34), dy(22), "H", kWhite).put(dx(35), dy(22), " = HEX Display ");
    s.put(dx(30), dy(2), "Buffers", kWhite);
    s.put(dx(18), dy(3), "Received By Board (75 Displayed)").put(dx(3), dy(4), "Oldest\xC4\x10");
    s.put(dx(57), dy(8), "\x11\xC4Most Recent").put(dx(19), dy(10), "Sent By Board (150 Displayed)");
    s.put(dx(3), dy(11), "Oldest\xC4\x10").put(dx(57), dy(20), "\x11\xC4Most Recent");
    auto bytes = [&](const std::vector<uint8_t>& v, int row) {
        for (size_t i = 0; i < v.size(); ++i) {
            char b[4];
            if (hex) std::snprintf(b, sizeof b, "%02X ", v[i]);
            else b[0] = v[i] < 0x20 ? '.' : char(v[i]), b[1] = b[2] = ' ', b[3] = 0;
            s.put(dx(12 + 3 * int(i % 15)), dy(row + int(i / 15)), std::string(b, 3));
        }
    };
    bytes(in, 4);
    bytes(out, 11);
    return s;
}

// Counting rings: byte i of a ring is i (mod 256).  The bytes just before
// position p of a ring of that size, n of them, oldest first, zeros in front
// when the ring is smaller.
std::vector<uint8_t> before(uint16_t p, uint16_t size, size_t n)
{
    std::vector<uint8_t> v(n, 0);
    size_t take = std::min<size_t>(n, size);
    for (size_t i = 0; i < take; ++i) v[n - 1 - i] = uint8_t((p + size - 1 - i) % size);
    return v;
}

nlohmann::json dump_port(uint16_t in_size, uint16_t in_tail, uint16_t out_size, uint16_t out_head)
{
    return {{"input_size", in_size},   {"output_size", out_size},   {"input_bytes", "count"},
            {"output_bytes", "count"}, {"input_tail", in_tail},     {"output_head", out_head}};
}

struct DumpCase {
    const char* name;
    uint16_t in_size, in_tail, out_size, out_head;
};
class DovikxDump : public ::testing::TestWithParam<DumpCase> {};

// The snapshot, in hexadecimal and as characters; Esc puts back every cell.
TEST_P(DovikxDump, SnapshotShownAndCellsPutBack)
{
    const DumpCase& c = GetParam();
    auto r = port_run(dump_port(c.in_size, c.in_tail, c.out_size, c.out_head), {{"B", 300}, {"A", 600}, {"Esc", 900}},
                      {}, {kPage + 550, kPage + 850, kPage + 1150});
    const Screen& page = r.before(kPage + 290).screen;
    auto in = before(c.in_tail, c.in_size, 75), out = before(c.out_head, c.out_size, 150);
    Screen hex = dump_screen(page, in, out, true);
    expect_screen(r.at(0), hex, "hexadecimal");
    expect_screen(r.at(1), dump_screen(page, in, out, false), "characters");
    expect_screen(r.at(2), page, "after Esc");
    EXPECT_EQ(r.sim->bios().bells(), 0);
}

INSTANTIATE_TEST_SUITE_P(Queues, DovikxDump,
                         ::testing::Values(DumpCase{"Input64Output512", 64, 10, 512, 5},
                                           DumpCase{"PointersAtStart", 64, 0, 150, 0},
                                           DumpCase{"FullRings", 1024, 700, 300, 299},
                                           DumpCase{"GlyphsAndPoints", 256, 0x90, 256, 0x30},
                                           DumpCase{"EmptyRings", 0, 0, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DovikxDump, HexadecimalSnapshotFixture)
{
    auto r = port_run(dump_port(64, 10, 512, 5), {{"B", 300}, {"Esc", 600}}, {}, {kPage + 550});
    Screen want = dump_screen(r.before(kPage + 290).screen, before(10, 64, 75), before(5, 512, 150), true);
    EXPECT_EQ(want.text(dx(12), dy(4), 33), "00 00 00 00 00 00 00 00 00 00 00 ") << "11 leading zeros";
    EXPECT_EQ(r.at(0).utf8(), fixture("dovikx_dump.txt", &want));
}

// A and H only switch; repeats do nothing and ring no bell; extended keys
// act as the typed character of their scan code (F7 = A, Up = H).
struct ModeCase {
    const char* name;
    std::vector<std::string> keys;
    bool hex;
    int bells;
};
class DovikxDumpKeys : public ::testing::TestWithParam<ModeCase> {};

TEST_P(DovikxDumpKeys, Mode)
{
    const ModeCase& c = GetParam();
    std::vector<std::pair<std::string, double>> keys = {{"B", 300}};
    double t = 300;
    for (const auto& k : c.keys) keys.push_back({k, t += 100});
    keys.push_back({"Esc", t + 100});
    auto r = port_run(dump_port(64, 10, 512, 5), keys, {}, {kPage + t + 50});
    EXPECT_EQ(r.at(0).text(dx(12), dy(11), 3), c.hex ? "6F " : "o  ");
    EXPECT_EQ(r.sim->bios().bells(), c.bells);
}

INSTANTIATE_TEST_SUITE_P(Keys, DovikxDumpKeys,
                         ::testing::Values(ModeCase{"AAgain", {"A", "a"}, false, 0}, ModeCase{"HInHex", {"H", "h"}, true, 0},
                                           ModeCase{"AThenH", {"A", "H"}, true, 0}, ModeCase{"F7", {"F7"}, false, 0},
                                           ModeCase{"F7ThenUp", {"F7", "Up"}, true, 0},
                                           ModeCase{"OtherKeysRing", {"x", "PgDn", "Enter"}, true, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// B while paused: the pause ends and the rows say so before the dump opens;
// F8 opens it like B; afterwards the page goes on with the same port.
TEST(DovikxDump, FromAPausedPageWithF8)
{
    auto r = port_run(dump_port(64, 10, 512, 5), {{"PgDn", 200}, {"P", 400}, {"F8", 700}, {"Esc", 1000}},
                      {}, {kPage + 850});
    // The cells put back on Esc are those of the page as the dump opened:
    // the rows were rewritten for the pause that B ended.
    expect_instructions(r.before(kPage + 1250).screen, false, false, "after the dump");
    EXPECT_EQ(r.before(kPage + 690).screen.text(px(14), py(3), 14), "DISPLAY PAUSED");
    EXPECT_EQ(r.at(0).text(dx(30), dy(2), 7), "Buffers");
    EXPECT_EQ(r.before(kPage + 1250).screen.text(px(9), py(3), 3), "2  ");
    EXPECT_EQ(r.before(kPage + 1250).screen.text(px(14), py(3), 14), std::string(14, ' '));
}

// A board at or above 1 MB: the capture through 64 KB of our memory whose
// page-table entries point at the board, in one masked span holding both
// refresh calls and the release of the block; the page table as it was.
TEST(DovikxDump, BoardAboveOneMegabyteThroughTheRemappedArea)
{
    nlohmann::json d = dump_port(64, 10, 512, 5);
    d["board_address"] = "0x110000";
    auto r = port_run(d, {{"B", 300}, {"Esc", 600}}, {{"precise", true}}, {kPage + 550});
    auto& m = r.sim->machine();
    Screen want = dump_screen(r.before(kPage + 290).screen, before(10, 64, 75), before(5, 512, 150), true);
    expect_screen(r.at(0), want, "the board's bytes");
    // Read through window_seg the rings would be wrong: the view there
    // shows the board's records but not its rings.
    uint16_t ring = r.driver().ring_start(0, false);
    EXPECT_EQ(m.read16(0xD0000 + 16 + 2), 64) << "the record through the view";
    EXPECT_NE(m.read8(0xD0000 + ring + 20), m.read8(0x110000 + ring + 20));
    // The page table is back, in memory and in effect.
    auto* os = r.sim->device<simpc::MultiuserOs>();
    for (uint32_t n = 0; n < simpc::MultiuserOs::kPtblEntries; ++n) {
        EXPECT_EQ(m.read32(0x900 + 4 * n), n << 12 | 7u) << "entry " << n;
        EXPECT_EQ(os->page_table_in_effect()[n], n << 12 | 7u) << "entry " << n;
    }
    EXPECT_EQ(os->page_table_refreshes(), 2);
}

TEST(DovikxDump, RemapSpanHoldsBothRefreshCallsAndTheRelease)
{
    nlohmann::json d = dump_port(64, 10, 512, 5);
    d["board_address"] = "0x110000";
    simpc::Simulation sim(machine(d, {key("Space", kPage), key("B", kPage + 300), key("Esc", kPage + 600),
                                      key("Esc", kPage + 800)}));
    sim.machine().set_precise(true);
    sim.machine().track_masked_spans(true);
    sim.run(test::exe("dovikx"));
    ASSERT_TRUE(sim.machine().exited()) << sim.machine().stop_reason();
    const simpc::Machine::MaskedSpan* remap = nullptr;
    for (const auto& s : sim.machine().masked_spans())
        if (!s.calls.empty()) {
            EXPECT_EQ(remap, nullptr) << "one span with calls";
            remap = &s;
        }
    ASSERT_NE(remap, nullptr);
    ASSERT_EQ(remap->calls.size(), 3u);
    EXPECT_EQ(remap->calls[0].substr(0, 7), "INT E0h");
    EXPECT_EQ(remap->calls[1].substr(0, 7), "INT E0h");
    EXPECT_EQ(remap->calls[2].substr(0, 15), "INT 21h AX=4900");
    std::printf("dovikx: capture with remap, %llu instructions masked\n",
                (unsigned long long)remap->length_instructions);
    RecordProperty("remap_span_instructions", std::to_string(remap->length_instructions));
}

// The 69,631 bytes cannot be had: the error window until a key, then the
// page as before; an extended key's second byte acts on the page.
TEST(DovikxDump, HeapFullShowsTheErrorWindow)
{
    nlohmann::json d = dump_port(64, 10, 512, 5);
    d["board_address"] = "0x110000";
    auto r = port_run(d, {{"B", 300}, {"PgDn", 700}}, {{"dos", {{"memory_top", "0x1800"}}}}, {kPage + 650});
    const Screen& page = r.before(kPage + 290).screen;
    Screen want = page;
    want.clear(12, 9, 68, 14).frame(12, 9, 68, 14);
    want.put(14, 11, "Error: Insufficient Memory For Buffer Access.").put(14, 12, "Press Any Key To Continue...");
    expect_screen(r.at(0), want, "error window");
    EXPECT_EQ(r.sim->bios().bells(), 2);
    // PgDn closed it (its first byte), and its scan code 51h ("Q") moved the page on.
    Screen next = r.before(kPage + 990).screen;
    EXPECT_EQ(next.text(px(9), py(3), 3), "2  ");
    EXPECT_TRUE(r.driver().writes().empty());
    auto* os = r.sim->device<simpc::MultiuserOs>();
    EXPECT_EQ(os->page_table_refreshes(), 0);
}

// The cells beneath a window could not be saved: the window is shown all
// the same, and on closing it the page is drawn again in full.
struct SaveCase {
    const char* name;
    uint16_t refused;  // paragraphs
    bool heap_full;
};
class DovikxSaveFails : public ::testing::TestWithParam<SaveCase> {};

TEST_P(DovikxSaveFails, PageRedrawnInFull)
{
    const SaveCase& c = GetParam();
    nlohmann::json d = dump_port(64, 10, 512, 5);
    nlohmann::json dos = {{"fail_alloc", {c.refused}}};
    if (c.heap_full) d["board_address"] = "0x110000", dos["memory_top"] = "0x1800";
    auto r = port_run(d, {{"B", 300}, {"Esc", 700}}, {{"dos", dos}}, {kPage + 650});
    EXPECT_EQ(r.at(0).text(c.heap_full ? 14 : dx(30), c.heap_full ? 11 : dy(2), 7), c.heap_full ? "Error: " : "Buffers");
    expect_screen(r.before(kPage + 990).screen, r.before(kPage + 290).screen, "the page drawn again");
}

INSTANTIATE_TEST_SUITE_P(Windows, DovikxSaveFails,
                         ::testing::Values(SaveCase{"DumpWindow", 210, false}, SaveCase{"ErrorWindow", 43, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- start-up mends ------------------------------------------------------------

class DovikxBrokenChain : public ::testing::TestWithParam<const char*> {};

TEST_P(DovikxBrokenChain, EndsInTheDriverNotLoadedWindow)
{
    nlohmann::json sc = machine({}, {key("x", 6000)});
    sc["os"]["chain_fault"] = GetParam();
    auto r = run(sc, {5500});
    expect_screen(r.at(0), not_loaded_screen(), "driver not loaded");
}

INSTANTIATE_TEST_SUITE_P(Chains, DovikxBrokenChain, ::testing::Values("self", "garbage"));

// Without the BIOS wait the timed waits run on the tick count and keep
// their length: the sign-on still lasts 5 s.
TEST(DovikxStartUp, DelayFallsBackToTheTickCount)
{
    nlohmann::json sc = machine();
    sc["bios"] = {{"no_wait", true}};
    sc["keys"] = nlohmann::json::array({key("Esc", 5300)});
    sc["budget"] = 400'000'000;
    auto r = run(sc, {4850, 5250});
    expect_screen(r.at(0), signon_screen(), "sign-on still up");
    EXPECT_EQ(r.at(1).text(ox(22), oy(2), 15), "Driver Overview");
}


// The audit itself: a program that takes the master lock shows in it, with
// the address, width, value and time of the write.
TEST(DovikAudit, RecordsAWriteIntoTheDriverData)
{
    const std::vector<uint8_t> code = {
        0xB8, 0x00, 0x04,                          // mov ax, 0400h
        0x8E, 0xC0,                                // mov es, ax
        0x26, 0xC6, 0x06, 0x2F, 0x00, 0xFF,        // mov byte es:[002Fh], 0FFh   (master_lock)
        0xB8, 0x00, 0x4C, 0xCD, 0x21,              // exit
    };
    std::string path = test::write_temp(test::mz(code), "lock.exe");

    simpc::Simulation sim({{"os", nlohmann::json::object()}, {"dovik", nlohmann::json::object()}});
    sim.run(path);
    ASSERT_TRUE(sim.machine().exited()) << sim.machine().stop_reason();
    auto* d = sim.device<simpc::DovikDriver>();
    ASSERT_EQ(d->writes().size(), 1u);
    EXPECT_EQ(d->writes()[0].address, 0x4000u + 47);
    EXPECT_EQ(d->writes()[0].size, 1);
    EXPECT_EQ(d->writes()[0].value & 0xFF, 0xFFu);
    EXPECT_GT(d->writes()[0].instructions, 0u);
    EXPECT_EQ(sim.machine().read8(0x4000 + 47), 0xFF);
}

// The page table: an entry written in memory takes effect only at the
// refresh call, and one put back shows the page's own memory again.
TEST(DovikDevice, PageTableEntriesTakeEffectAtTheRefreshCall)
{
    const std::vector<uint8_t> code = {
        0xB8, 0x90, 0x00,                                            // mov ax, 0090h (page table)
        0x8E, 0xC0,                                                  // mov es, ax
        0x66, 0x26, 0xC7, 0x06, 0x40, 0x01, 0x07, 0x00, 0x11, 0x00,  // entry of page 50h := 110000h | 7
        0xB8, 0x00, 0x50, 0x8E, 0xD8,                                // mov ds, 5000h
        0xB9, 0x00, 0xB8, 0x8E, 0xE1,                                // mov fs, B800h
        0xA0, 0x00, 0x00, 0x64, 0xA2, 0x00, 0x00,                    // fs:[0] := [0]   (not yet in effect)
        0xB1, 0xFD, 0xCD, 0xE0,                                      // refresh
        0xA0, 0x00, 0x00, 0x64, 0xA2, 0x02, 0x00,                    // fs:[2] := [0]   (the board)
        0x66, 0x26, 0xC7, 0x06, 0x40, 0x01, 0x07, 0x00, 0x05, 0x00,  // entry put back: 50000h | 7
        0xA0, 0x00, 0x00, 0x64, 0xA2, 0x04, 0x00,                    // fs:[4] := [0]   (still the board)
        0xB1, 0xFD, 0xCD, 0xE0,                                      // refresh
        0xA0, 0x00, 0x00, 0x64, 0xA2, 0x06, 0x00,                    // fs:[6] := [0]   (its own again)
        0xB8, 0x00, 0x4C, 0xCD, 0x21,                                // exit
    };
    std::string path = test::write_temp(test::mz(code), "ptbl.exe");
    simpc::Simulation sim({{"os", nlohmann::json::object()}, {"dovik", {{"board_address", "0x110000"}}}});
    sim.machine().write8(0x50000, 0x5A);
    sim.run(path);
    ASSERT_TRUE(sim.machine().exited()) << sim.machine().stop_reason();
    // The board's first byte: the low byte of master_input.start (0F80h).
    EXPECT_EQ(sim.bios().char_at(0, 0), 0x5A);
    EXPECT_EQ(sim.bios().char_at(1, 0), 0x80);
    EXPECT_EQ(sim.bios().char_at(2, 0), 0x80);
    EXPECT_EQ(sim.bios().char_at(3, 0), 0x5A);
    EXPECT_EQ(sim.machine().read8(0x50000), 0x5A);
}

// --- figures -------------------------------------------------------------

// Address of a function of no arguments in the program's map file: its
// symbol, or (built as a whole, where the symbols are local and unnamed in
// the map) the section of its own that each function is compiled into,
// named after it.
uint16_t symbol(const std::string& name)
{
    std::ifstream in(std::string(TEST_DOS_DIR) + "/dovikx.map");
    std::string line;
    std::regex by_symbol("^\\s+0x([0-9a-f]+)\\s+" + name + "\\(\\)\\s*$");
    std::string section = " .text._Z" + std::to_string(name.size()) + name + "v";
    std::regex placed("^\\s+0x([0-9a-f]+)\\s+0x[0-9a-f]+\\s+\\S+\\s*$");
    std::smatch m;
    uint16_t in_section = 0;
    bool after_section = false;
    while (std::getline(in, line)) {
        if (std::regex_match(line, m, by_symbol)) return uint16_t(std::stoul(m[1], nullptr, 16));
        if (after_section && !in_section && std::regex_match(line, m, placed))
            in_section = uint16_t(std::stoul(m[1], nullptr, 16));
        after_section = line == section;
    }
    return in_section;
}

// Instructions from the start to the overview drawn (its first poll for a
// key), and the program's writes into video memory while drawing it.
TEST(DovikxFigures, OverviewDrawing)
{
    struct Probe : simpc::Device {
        uint16_t entry, poll;
        std::vector<std::pair<uint64_t, uint64_t>> at_entry, at_poll;  // instructions, video writes
        simpc::Machine* m = nullptr;
        uint64_t entry_lin = 0;
        static void hook(uc_engine*, uint64_t address, uint32_t, void* user)
        {
            auto* p = static_cast<Probe*>(user);
            auto& v = address == p->entry_lin ? p->at_entry : p->at_poll;
            v.push_back({p->m->instructions(), p->m->video_writes()});
        }
        void start(simpc::Simulation& s) override
        {
            m = &s.machine();
            uint32_t base = uint32_t(s.program().cs) * 16;
            entry_lin = base + entry;
            for (uint32_t a : {base + entry, base + poll}) {
                uc_hook h;
                uc_hook_add(m->engine(), &h, UC_HOOK_CODE, reinterpret_cast<void*>(&Probe::hook), this, a, a);
            }
        }
    };
    uint16_t entry = symbol("display_overview"), poll = symbol("kbhit");
    ASSERT_NE(entry, 0);
    ASSERT_NE(poll, 0);
    simpc::Simulation sim(machine());
    auto probe = std::make_unique<Probe>();
    probe->entry = entry;
    probe->poll = poll;
    Probe* p = probe.get();
    sim.add_device(std::move(probe));
    sim.run(test::exe("dovikx"));
    ASSERT_EQ(p->at_entry.size(), 1u);
    // The polls after the entry: the first drains the keyboard, the second is
    // the first wait for a key with the overview drawn.
    std::vector<std::pair<uint64_t, uint64_t>> after;
    for (auto& e : p->at_poll)
        if (e.first > p->at_entry[0].first) after.push_back(e);
    ASSERT_GE(after.size(), 2u);
    uint64_t instructions = after[1].first;
    uint64_t writes = after[1].second - p->at_entry[0].second;
    std::printf("dovikx: %llu instructions from the start to the overview drawn, %llu of them drawing it; "
                "%llu video-memory writes to draw it\n",
                (unsigned long long)instructions, (unsigned long long)(after[1].first - p->at_entry[0].first),
                (unsigned long long)writes);
    RecordProperty("instructions_to_overview", std::to_string(instructions));
    RecordProperty("overview_video_writes", std::to_string(writes));
    // The frame (170 cells), the texts and the clear of the message window
    // rows written cell by cell: well under two full screens.
    EXPECT_GT(writes, 170u);
    EXPECT_LT(writes, 4000u);
}

// --- the simulated driver and board, through the machine -------------------

TEST(DovikDevice, RecordsAtTheirOffsets)
{
    simpc::Simulation sim({{"os", nlohmann::json::object()},
                           {"dovik",
                            {{"segment", "0x0450"}, {"date", "05/06/07"}, {"nports", 3}, {"ioport", "0x2C0"},
                             {"board_type", 1}, {"board_address", "0xDA000"}, {"first_port", 4},
                             {"input_size", {100, 200, 300}}, {"output_size", 50}, {"message", "hi"}}},
                           {"keys", {key("Esc", 0), key("Esc", 130)}}});
    sim.run(test::exe("dovikx"));
    auto* d = sim.device<simpc::DovikDriver>();
    ASSERT_NE(d, nullptr);
    simpc::Machine& m = sim.machine();
    uint32_t a = simpc::linear(0x0450, 0);
    EXPECT_EQ(m.read(a + 10, 8), std::vector<uint8_t>({'$', '$', 'D', 'O', 'V', 'I', 'K', '2'}));
    EXPECT_EQ(m.read_asciiz(a + 18, 10), "05/06/07");
    EXPECT_EQ(m.read8(a + 32), 3);
    EXPECT_EQ(m.read16(a + 43), 0xDA00);
    EXPECT_EQ(m.read16(a + 45), 0x2C0);
    EXPECT_EQ(m.read8(a + 436), 4);
    EXPECT_EQ(m.read8(a + 437), 1);
    EXPECT_EQ(m.read8(a + 438), 0x0D);
    EXPECT_EQ(m.read8(a + 439), 0x0A);
    EXPECT_EQ(m.read32(a + 116), 0xDA000u | 7u);
    EXPECT_EQ(m.read32(a + 116 + 60), 0xE9000u | 7u);
    uint32_t w = 0xDA000;
    // Channel queues: start, size, head, tail; ring starts inside the window.
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(m.read16(w + 16 + 16 * c + 2), std::vector<int>({100, 200, 300})[c]);
        EXPECT_EQ(m.read16(w + 16 + 16 * c + 8 + 2), 50);
        EXPECT_EQ(m.read16(w + 16 + 16 * c + 0), d->ring_start(c, false));
        EXPECT_GE(d->ring_start(c, false), 0x1000);
    }
    EXPECT_EQ(m.read16(w + 16 + 16 * 3 + 2), 0) << "no queues beyond nports";
    EXPECT_EQ(m.read_asciiz(w + 0x034A), "hi");
    // Linked into the device chain that starts at SYSDAT's devhead.
    auto* os = sim.device<simpc::MultiuserOs>();
    ASSERT_NE(os, nullptr);
    uint32_t at = simpc::linear(os->sysdat_segment(), 0xAA);
    bool linked = false;
    for (int n = 0; n < 64; ++n) {
        uint16_t off = m.read16(at), seg = m.read16(at + 2);
        if (seg == 0xFFFF) break;
        if (simpc::linear(seg, off) == a) linked = true;
        at = simpc::linear(seg, off);
    }
    EXPECT_TRUE(linked);
    EXPECT_EQ(m.read16(a + 39), os->sysdat_segment()) << "the driver records the SYSDAT segment";
}

// Every field of the driver data that the monitor reads, where the simulated
// driver writes it: offsets from the driver's record layout, written out
// here as numbers; per-port fields with a value of their own for each port.
TEST(DovikDevice, EveryFieldTheMonitorReadsAtItsOffset)
{
    struct Field {
        const char* key;
        uint16_t offset;
        int width;                   // bytes
        int stride;                  // per-port step; 0 for a single field
        std::vector<uint32_t> value; // one, or one a port
    };
    const std::vector<Field> fields = {
        {"nports", 32, 1, 0, {3}},
        {"sysdat", 39, 2, 0, {0x4321}},
        {"ioport", 45, 2, 0, {0x2C0}},
        {"master_lock", 47, 1, 0, {0x5A}},
        {"ptbl_seg", 48, 2, 0, {0x1234}},
        {"first_port", 436, 1, 0, {4}},
        {"board_type", 437, 1, 0, {1}},
        {"address", 438, 1, 0, {0x1D}},
        {"more_address", 439, 1, 0, {0x0B}},
        {"resident_ptr", 520, 2, 0, {0xBEEF}},
        {"input_wait", 180, 1, 2, {0x11, 0x12, 0x13}},
        {"output_wait", 181, 1, 2, {0x21, 0x22, 0x23}},
        {"last_read", 440, 1, 1, {0x31, 0x32, 0x33}},
        {"last_wrote", 472, 1, 1, {0x41, 0x42, 0x43}},
        {"mu_baud", 530, 1, 1, {0x51, 0x52, 0x53}},
        {"mu_word", 594, 1, 1, {0x61, 0x62, 0x63}},
        {"mu_prot", 626, 1, 1, {0x71, 0x72, 0x73}},
        {"mu_vs", 722, 1, 1, {0x81, 0x82, 0x83}},
    };
    nlohmann::json d = {{"segment", "0x0450"}, {"board_address", "0xDA000"}, {"input_size", {100, 200, 300}},
                        {"output_size", {50, 60, 70}}};
    for (const Field& f : fields) d[f.key] = f.value.size() == 1 ? nlohmann::json(f.value[0]) : nlohmann::json(f.value);
    simpc::Simulation sim({{"os", nlohmann::json::object()}, {"dovik", d}, {"keys", {key("Esc", 0), key("Esc", 130)}}});
    sim.run(test::exe("dovikx"));
    auto* dev = sim.device<simpc::DovikDriver>();
    ASSERT_NE(dev, nullptr);
    simpc::Machine& m = sim.machine();
    uint32_t a = simpc::linear(0x0450, 0);
    auto read = [&](uint32_t at, int width) -> uint32_t {
        return width == 1 ? m.read8(at) : width == 2 ? m.read16(at) : m.read32(at);
    };
    for (const Field& f : fields)
        for (size_t c = 0; c < f.value.size(); ++c)
            EXPECT_EQ(read(a + f.offset + uint32_t(f.stride) * uint32_t(c), f.width), f.value[c])
                << f.key << " of port " << c << " at offset " << f.offset + f.stride * int(c);
    EXPECT_EQ(m.read16(a + 43), 0xDA00) << "window_seg";
    for (uint32_t i = 0; i < 16; ++i)
        EXPECT_EQ(m.read32(a + 116 + 4 * i), (0xDA000u + 0x1000u * i) | 7u) << "board_entries[" << i << "]";

    // The board window: the two master queues at 0 and 8, then the input and
    // output queue of channel c at 16 + 16c and 24 + 16c; a queue is start,
    // size, head, tail, and its ring lies in the window past the records and
    // the message.
    uint32_t w = 0xDA000;
    struct Ring {
        std::string what;
        uint16_t at;
        uint16_t size;  // 0: any size but 0
    };
    std::vector<Ring> rings = {{"master_input", 0, 0}, {"master_output", 8, 0}};
    for (int c = 0; c < 3; ++c) {
        rings.push_back({"channel " + std::to_string(c) + " input", uint16_t(16 + 16 * c), uint16_t(100 * (c + 1))});
        rings.push_back({"channel " + std::to_string(c) + " output", uint16_t(24 + 16 * c), uint16_t(50 + 10 * c)});
    }
    std::vector<std::pair<uint32_t, uint32_t>> spans;
    for (const Ring& q : rings) {
        uint16_t start = m.read16(w + q.at), size = m.read16(w + q.at + 2);
        if (q.size) EXPECT_EQ(size, q.size) << q.what << " size";
        else EXPECT_NE(size, 0) << q.what << " size";
        EXPECT_EQ(m.read16(w + q.at + 4), 0) << q.what << " head";
        EXPECT_EQ(m.read16(w + q.at + 6), 0) << q.what << " tail";
        EXPECT_GE(start, 0x034A + kDefaultMessage.size() + 1) << q.what << " ring over the records or the message";
        EXPECT_LE(uint32_t(start) + size, 0x10000u) << q.what << " ring beyond the window";
        spans.push_back({start, uint32_t(start) + size});
    }
    std::sort(spans.begin(), spans.end());
    for (size_t i = 1; i < spans.size(); ++i) EXPECT_LE(spans[i - 1].second, spans[i].first) << "rings overlap";
    EXPECT_EQ(m.read16(w + 16 + 16 * 0 + 8), dev->ring_start(0, true));
    EXPECT_EQ(m.read_asciiz(w + 0x034A), kDefaultMessage);
}

TEST(DovikDevice, QueuesThatDoNotFitTheWindowAreRefused)
{
    EXPECT_THROW(simpc::Simulation({{"os", nlohmann::json::object()},
                                    {"dovik", {{"nports", 32}, {"input_size", 2048}, {"output_size", 2048}}}}),
                 std::runtime_error);
}

// --- figures of the port page --------------------------------------------------

// Video-memory writes per refresh: the value fields only, no label.  And
// the masked spans of the sample and of the lock test-and-set, in
// instructions; the host time a virtual minute of the page takes.
TEST(DovikxFigures, PortPage)
{
    nlohmann::json d = {{"mu_vs", 1}, {"mu_prot", 3}, {"mu_baud", 16}, {"mu_word", 3}, {"last_read", 0x41}};
    auto r = port_run(d, {{"L", 1000}, {"L", 2000}}, {{"precise", true}});
    const auto& a = r.before(kPage + 700);
    const auto& b = r.before(kPage + 900);
    ASSERT_GT(b.ns, a.ns);
    size_t passes = 0;
    for (const auto& s : r.delays->shots) passes += s.ns > a.ns && s.ns <= b.ns;
    uint64_t per_refresh = (b.video_writes - a.video_writes) / passes;
    // Port number and its blanks 3, four pointers 16, two last bytes 12,
    // three line-state texts 57, the channel type 16, the handshaking field
    // 27 and its text 16, the waits 6, the baud rate and format 20.
    EXPECT_EQ(per_refresh, 3u + 16 + 12 + 57 + 16 + 27 + 16 + 6 + 20);
    EXPECT_EQ((b.video_writes - a.video_writes) % passes, 0u);

    simpc::Simulation sim(machine(d, {key("Space", kPage), key("L", kPage + 300), key("Esc", kPage + 600)}));
    sim.machine().set_precise(true);
    sim.machine().track_masked_spans(true);
    sim.run(test::exe("dovikx"));
    ASSERT_TRUE(sim.machine().exited());
    std::map<uint64_t, int> lengths;
    for (const auto& s : sim.machine().masked_spans()) {
        EXPECT_TRUE(s.calls.empty()) << "a call inside a masked span";
        ++lengths[s.length_instructions];
    }
    // The sample (six reads and the unmasking, 7) once a refresh; the lock
    // test-and-set (test, branch, set, unmask, 4) once an exchange.
    ASSERT_EQ(lengths.size(), 2u);
    auto lock_span = lengths.begin(), sample = std::next(lengths.begin());
    EXPECT_EQ(sample->first, 7u);
    EXPECT_EQ(lock_span->first, 4u);
    EXPECT_GE(lock_span->second, 2) << "exchanges while the line state was on";
    uint64_t lock = lock_span->first;
    std::printf("dovikx: port page, %llu video-memory writes a refresh; masked spans: sample %llu, lock %llu "
                "instructions\n",
                (unsigned long long)per_refresh, (unsigned long long)sample->first, (unsigned long long)lock);
    RecordProperty("port_page_video_writes_per_refresh", std::to_string(per_refresh));
    RecordProperty("sample_span_instructions", std::to_string(sample->first));
    RecordProperty("lock_span_instructions", std::to_string(lock));
}

TEST(DovikxFigures, HostTimePerVirtualMinuteOfThePortPage)
{
    // The default machine and its traffic, on the port page from 7 s: a
    // virtual minute of it, then Esc.
    nlohmann::json sc = simpc::load_scenario(simpc::default_scenario_path("dovikx"));
    sc["keys"] = nlohmann::json::array({key("Space", 7000), key("Esc", 67000)});
    sc["budget"] = 4'000'000'000ull;
    {
        bool precise = sc.value("precise", false);
        simpc::Simulation s(sc);
        s.machine().set_tracing(false);
        uint64_t at_page = 0;
        std::chrono::steady_clock::time_point on_page;
        s.machine().schedule(7000 * kMs, [&] { on_page = std::chrono::steady_clock::now(); at_page = 1; });
        s.run(test::exe("dovikx"));
        auto end = std::chrono::steady_clock::now();
        ASSERT_TRUE(s.machine().exited()) << s.machine().stop_reason();
        ASSERT_EQ(at_page, 1u);
        double host_s = std::chrono::duration<double>(end - on_page).count();
        std::printf("dovikx: a virtual minute of the port page (%s) took %.2f s of host time, %llu instructions "
                    "in all\n",
                    precise ? "precise" : "by blocks", host_s, (unsigned long long)s.machine().instructions());
        RecordProperty(precise ? "host_s_per_virtual_minute_precise" : "host_s_per_virtual_minute",
                       std::to_string(host_s));
    }
}

}  // namespace
