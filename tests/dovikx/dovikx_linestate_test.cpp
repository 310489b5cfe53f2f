// dovikx's line state against a stuck board or a driver that keeps its
// lock: the request backs off after a time-out so that the driver gets its
// master lock, a key typed during a wait is acted on at once, and the first
// time-out names what went wrong.  The machines are the fault scenarios of
// scenarios/faults/, with the keys and the driver's lock habit of each case.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "harness.h"
#include "simpc/devices/dovik.h"

namespace {

constexpr uint64_t kMs = 1'000'000;
constexpr uint32_t kDriver = 0x4000;
constexpr uint32_t kLock = kDriver + 47;
// The fault scenarios enter the port page with Enter at 2 s; L comes at 3 s.
constexpr double kL = 3000;

nlohmann::json fault(const std::string& name)
{
    std::ifstream in(std::string(TEST_SOURCE_DIR) + "/scenarios/faults/" + name + ".json");
    return nlohmann::json::parse(in, nullptr, true, true);
}

nlohmann::json key(const std::string& name, double at_ms) { return {{"key", name}, {"at_ms", at_ms}}; }

// Calls a function at chosen virtual times while the program runs.
class At : public simpc::Device {
public:
    void at(double ms, std::function<void(simpc::Simulation&)> f) { todo_.push_back({ms, std::move(f)}); }
    void start(simpc::Simulation& sim) override
    {
        for (auto& [ms, f] : todo_) sim.machine().schedule(uint64_t(ms * kMs), [&sim, f = f] { f(sim); });
    }

private:
    std::vector<std::pair<double, std::function<void(simpc::Simulation&)>>> todo_;
};

// Screen text at a 1-based screen position (the port window is 2, 2, 79, 24:
// its (c, r) is the screen's (c + 1, r + 1)).
std::string text(simpc::Simulation& sim, int col, int row, int n)
{
    std::string s;
    for (int i = 0; i < n; ++i) s += char(sim.bios().char_at(col - 1 + i, row - 1));
    return s;
}

struct Scenario {
    nlohmann::json sc;
    std::unique_ptr<simpc::Simulation> sim;
    std::vector<std::pair<double, std::function<void(simpc::Simulation&)>>> todo;

    Scenario(const std::string& name, const nlohmann::json& driver_extra, const nlohmann::json& keys)
        : sc(fault(name))
    {
        for (auto& [k, v] : driver_extra.items()) sc["dovik"][k] = v;
        sc["keys"] = keys;
        sc["budget"] = 1'000'000'000;
    }
    void at(double ms, std::function<void(simpc::Simulation&)> f) { todo.push_back({ms, std::move(f)}); }
    void run()
    {
        sim = std::make_unique<simpc::Simulation>(sc);
        sim->machine().set_write_audits(test::write_audits_asked());
        auto a = std::make_unique<At>();
        for (auto& [ms, f] : todo) a->at(ms, f);
        sim->add_device(std::move(a));
        sim->run(test::exe("dovikx"));
        EXPECT_TRUE(sim->machine().exited()) << sim->machine().stop_reason();
    }
    simpc::DovikDriver& driver() { return *sim->device<simpc::DovikDriver>(); }
    // Times the monitor took the master lock (its writes of FFh into it).
    std::vector<uint64_t> asks()
    {
        std::vector<uint64_t> t;
        for (const auto& w : driver().writes())
            if (w.address == kLock && (w.value & 0xFF) == 0xFF) t.push_back(w.time_ns);
        return t;
    }
    // Tick delays other than the port page's own 6 between two times: the
    // waits of a request.
    int request_waits(double from_ms, double to_ms)
    {
        int n = 0;
        for (const auto& e : sim->machine().trace_log()) {
            if (e.time_ns < uint64_t(from_ms * kMs) || e.time_ns >= uint64_t(to_ms * kMs)) continue;
            auto p = e.text.find("tick delay ");
            if (p != std::string::npos && e.text.substr(p + 11) != "6") ++n;
        }
        return n;
    }
};

// --- the driver gets its lock while L stays on against a stuck board -------

struct Stuck {
    const char* name;
    const char* scenario;
    nlohmann::json board;
    double every_ms, first_ms;
};
class DovikxLineStateStuck : public ::testing::TestWithParam<Stuck> {};

TEST_P(DovikxLineStateStuck, DriverGetsItsLockInNineOfTenTries)
{
    test::WriteAudits audits;  // the test reads the write audit
    const Stuck& c = GetParam();
    const double end = kL + 30000;
    Scenario s(c.scenario, c.board, {key("Space", 1000), key("Enter", 2000), key("L", kL), key("Esc", end)});
    s.sc["dovik"]["driver_lock"] = {{"first_ms", c.first_ms}, {"every_ms", c.every_ms}, {"hold_ms", 10}};
    s.run();

    // The driver tries at first_ms + k * every_ms; it takes the lock when it
    // finds it free (and says so in the trace).
    int tries = 0, taken = 0;
    for (double t = c.first_ms; t < end; t += c.every_ms)
        if (t >= kL) ++tries;
    for (const auto& e : s.sim->machine().trace_log())
        if (e.time_ns >= uint64_t(kL * kMs) && e.time_ns < uint64_t(end * kMs) &&
            e.text == "Dovik driver: master lock taken")
            ++taken;
    EXPECT_GE(tries, 25);
    EXPECT_GE(taken * 10, tries * 9) << taken << " of " << tries << " tries";
    // The board is still asked now and then, not given up for good: every
    // 5 to 7 seconds.
    auto asks = s.asks();
    EXPECT_GE(asks.size(), 4u);
    EXPECT_LE(asks.size(), 7u);
    for (size_t i = 1; i < asks.size(); ++i) EXPECT_GE(asks[i] - asks[i - 1], 5000 * kMs) << "ask " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Boards, DovikxLineStateStuck,
    ::testing::Values(Stuck{"NeverAnswers", "board_not_answering", {}, 700, 500},
                      Stuck{"NeverAnswersOtherPhase", "board_not_answering", {}, 700, 850},
                      Stuck{"NeverTakes", "board_not_answering", {{"never_answers", false}, {"never_takes", true}}, 700,
                            500},
                      Stuck{"NeverAnswersEverySecond", "board_not_answering", {}, 1000, 2990}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the first time-out names the reason, and it stays while backing off ----

struct Reason {
    const char* name;
    const char* scenario;
    nlohmann::json board;
    const char* why;
};
class DovikxLineStateReason : public ::testing::TestWithParam<Reason> {};

TEST_P(DovikxLineStateReason, FirstTimeOutNamesItAndTheBoardIsLeftAloneAWhile)
{
    const Reason& c = GetParam();
    Scenario s(c.scenario, c.board, {key("Space", 1000), key("Enter", 2000), key("L", kL), key("Esc", kL + 7500)});
    std::vector<std::string> rows_first, rows_backing_off;
    // The lock wait lasts a second, the others 0.3 s; a refresh comes every
    // 0.1 s: the first time-out is on the rows 1.3 s after L.
    s.at(kL + 1300, [&](simpc::Simulation& sim) {
        for (int row : {11, 12, 13}) rows_first.push_back(text(sim, 30, row, 19));
    });
    s.at(kL + 4900, [&](simpc::Simulation& sim) {
        for (int row : {11, 12, 13}) rows_backing_off.push_back(text(sim, 30, row, 19));
    });
    s.run();
    for (const auto& r : rows_first) EXPECT_EQ(r, c.why) << "first time-out";
    for (const auto& r : rows_backing_off) EXPECT_EQ(r, c.why) << "while backing off";
    EXPECT_EQ(s.request_waits(kL + 1300, kL + 5000), 0) << "the board is not asked while backing off";
    EXPECT_GT(s.request_waits(kL + 5000, kL + 7500), 0) << "and asked again after 5 s";
    EXPECT_EQ(s.sim->machine().read8(kLock), c.scenario == std::string("driver_holds_lock") ? 0xFF : 0)
        << "the lock is given back";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DovikxLineStateReason,
    ::testing::Values(Reason{"BoardTakesButNeverAnswers", "board_not_answering", {}, "No reply from board"},
                      Reason{"BoardNeverTakes", "board_not_answering",
                             {{"never_answers", false}, {"never_takes", true}}, "Board queue stalled"},
                      Reason{"DriverHoldsLock", "driver_holds_lock", {}, "Lock held by driver"}),
    [](const auto& info) { return std::string(info.param.name); });

// L switched off and on again asks the board at once, backing off or not.
TEST(DovikxLineState, LOnAgainAsksAtOnce)
{
    test::WriteAudits audits;  // the test reads the write audit
    Scenario s("board_not_answering", {},
               {key("Space", 1000), key("Enter", 2000), key("L", kL), key("L", kL + 1000), key("L", kL + 1500),
                key("Esc", kL + 2500)});
    s.run();
    auto asks = s.asks();
    ASSERT_EQ(asks.size(), 2u);
    EXPECT_GE(asks[1], uint64_t((kL + 1500) * kMs));
    EXPECT_LT(asks[1], uint64_t((kL + 1700) * kMs));
}

// --- a key typed during a wait is acted on at once ----------------------

struct Wait {
    const char* name;
    const char* scenario;
    nlohmann::json board;
    double key_after_l_ms;  // while the wait runs
};
class DovikxLineStateKey : public ::testing::TestWithParam<Wait> {};

TEST_P(DovikxLineStateKey, PgDnDuringTheWaitShowsTheNextPortWithinATenthOfASecondOrTwo)
{
    const Wait& c = GetParam();
    const double k = kL + c.key_after_l_ms;
    Scenario s(c.scenario, c.board,
               {key("Space", 1000), key("Enter", 2000), key("L", kL), key("PgDn", k), key("Esc", k + 1500)});
    std::string port, ending;
    int lock = -1;
    s.at(k + 200, [&](simpc::Simulation& sim) {
        port = text(sim, 10, 4, 3);
        ending = text(sim, 68, 23, 3);
        lock = sim.machine().read8(kLock);
    });
    s.run();
    // The key came while the request waited: the wait's tick delays run
    // on both sides of it.
    EXPECT_GT(s.request_waits(k - 100, k), 0) << "the key did not fall in a wait";
    EXPECT_EQ(port, "2  ") << "PgDn acted on within 0.2 s";
    EXPECT_EQ(ending, "ON ") << "and the line state off, as a port change leaves it";
    if (c.scenario != std::string("driver_holds_lock")) EXPECT_EQ(lock, 0) << "the lock given back";
    EXPECT_EQ(s.request_waits(k + 60, k + 1500), 0) << "no wait after the key";
}

INSTANTIATE_TEST_SUITE_P(
    Waits, DovikxLineStateKey,
    ::testing::Values(Wait{"ForTheLock", "driver_holds_lock", {}, 500},
                      Wait{"ForEarlierRequests", "board_not_answering",
                           {{"never_answers", false}, {"pending_requests", 2}, {"poll_from_ms", 100000}}, 200},
                      Wait{"ForTheReply", "board_not_answering", {}, 150}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
