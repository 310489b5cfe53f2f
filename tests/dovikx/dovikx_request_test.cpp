// dovikx end to end: the line-state request through the board's master
// queues, step by step from the write audit, its faults and time-outs.
#include "dovikx_support.h"

namespace {

using namespace dovikx_test;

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


TEST(DovikxRequest, StepByStepFromTheWriteAudit)
{
    test::WriteAudits audits;  // the test reads the write audit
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
    test::WriteAudits audits;  // the test reads the write audit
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
    test::WriteAudits audits;  // the test reads the write audit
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
    test::WriteAudits audits;  // the test reads the write audit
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
    test::WriteAudits audits;  // the test reads the write audit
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


}  // namespace
