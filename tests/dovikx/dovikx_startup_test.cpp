// dovikx end to end: the sign-on, the start-up checks and their windows,
// the broken chains, leaving the overview.
#include "dovikx_support.h"

namespace {

using namespace dovikx_test;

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



}  // namespace
