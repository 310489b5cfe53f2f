// dovikx end to end: the real dovikx.exe in the simulated PC, with the
// simulated multiuser system, Dovik driver and Corvane board.  Screens are
// taken at chosen virtual times while the program runs and checked cell by
// cell, characters and colours.
#include <gtest/gtest.h>

#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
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
        for (size_t i = 0; i < at_ms_.size(); ++i)
            sim.machine().schedule(uint64_t(at_ms_[i] * kMs), [this, i, &sim] { shots[i] = Screen::of(sim); });
    }
    std::vector<Screen> shots;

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

struct Leave {
    const char* key;
};

class DovikxLeave : public ::testing::TestWithParam<Leave> {};

// Esc ends the program; for now every other key does too (the port screen
// is not there yet), with the second byte of an extended key and any
// further key read, so that none reaches the shell.
TEST_P(DovikxLeave, KeyAtTheOverview)
{
    auto r = run(machine({}, {key(GetParam().key, kAfterOverviewMs), key("z", kAfterOverviewMs)}));
    EXPECT_EQ(r.sim->bios().keys_left(), 0u);
    expect_screen(Screen::of(*r.sim), Screen::blank(), "cleared");
    EXPECT_FALSE(r.sim->bios().cursor_hidden());
    EXPECT_LT(r.sim->machine().now_ns(), uint64_t(kAfterOverviewMs + 10) * kMs);
}

INSTANTIATE_TEST_SUITE_P(Keys, DovikxLeave, ::testing::Values(Leave{"Esc"}, Leave{"F1"}, Leave{"Enter"}, Leave{"x"}),
                         [](const auto& info) { return std::string(info.param.key); });

// The monitor only reads the driver and the board at start-up and on the overview.
TEST(DovikxAudit, NoWritesIntoDriverOrBoardMemory)
{
    auto r = run(machine({}, {key("F5", kAfterOverviewMs)}));
    auto* d = r.sim->device<simpc::DovikDriver>();
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->writes().empty()) << d->writes().size() << " writes, the first at "
                                     << (d->writes().empty() ? 0 : d->writes()[0].address);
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

// --- figures -------------------------------------------------------------

// Address of a function in the program's map file.
uint16_t symbol(const std::string& name)
{
    std::ifstream in(std::string(TEST_DOS_DIR) + "/dovikx.map");
    std::string line;
    std::regex re("^\\s+0x([0-9a-f]+)\\s+" + name + "\\(\\)\\s*$");
    std::smatch m;
    while (std::getline(in, line))
        if (std::regex_match(line, m, re)) return uint16_t(std::stoul(m[1], nullptr, 16));
    return 0;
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

}  // namespace
