// The multiuser OS of the simulated PC, end to end: the test program
// ostest.exe (tests/dos/ostest.cpp) issues the OS calls through the platform
// library and writes what it got to standard output.
#include <gtest/gtest.h>

#include "harness.h"
#include "simpc/machine/os.h"

namespace {

// Drives the simulated multiuser OS through a real program and compares what the program reports
// with the machine's own state. Each test builds a fresh Simulation from a scenario, passes ostest
// one letter that picks the calls to make, then checks standard output, the trace, the clock or
// the stop reason. Extra drivers, scheduled events and hooks are put in place before run, because
// the checks after it look at a finished run.
const nlohmann::json kReal32 = {{"os", {{"name", "REAL/32"}}}};

std::unique_ptr<simpc::Simulation> make(const nlohmann::json& scenario) { return std::make_unique<simpc::Simulation>(scenario); }

void run(simpc::Simulation& sim, const std::string& which) { sim.run(test::exe("tests/ostest"), which); }

// A resident driver as a scenario device would be: its header written at
// seg:0000 when it starts, then linked into the OS's chain.
class FakeDriver : public simpc::Device {
public:
    // The name must hold at least 8 characters, padded with spaces as in "$$FIRST ", because start
    // copies exactly 8 bytes from it.
    FakeDriver(uint16_t seg, std::string name) : seg_(seg), name_(std::move(name)) {}
    void start(simpc::Simulation& sim) override
    {
        auto& m = sim.machine();
        uint32_t at = simpc::linear(seg_, 0);
        m.write32(at, 0x12345678);  // overwritten when linked
        // The attribute word, printed after the address in the listing. Bit 15 marks a character
        // device, so the header has a name to show.
        m.write16(at + 4, 0xC000);
        m.write(at + 10, name_.data(), 8);
        // This needs a scenario with an "os" entry, since the lookup gives null without one.
        sim.device<simpc::MultiuserOs>()->link_device(seg_, 0);
    }

private:
    uint16_t seg_;
    std::string name_;
};

// The ten headers that follow NUL and any linked drivers; NUL is left out so that a test can put
// its drivers' lines in between.
const char kOsChainTail[] =
    "0072:0000 8013 CON     \r\n"
    "0074:0000 8000 AUX     \r\n"
    "0076:0000 A0C0 PRN     \r\n"
    "0078:0000 8008 CLOCK$  \r\n"
    "007A:0000 8000 COM1    \r\n"
    "007C:0000 A0C0 LPT1    \r\n"
    "007E:0000 A0C0 LPT2    \r\n"
    "0080:0000 A0C0 LPT3    \r\n"
    "0082:0000 8000 COM2    \r\n"
    "0084:0000 0842 (block)\r\n";

TEST(MultiuserOs, PlainDosFailsTheVersionProbe)
{
    auto sim = make(nlohmann::json::object());
    run(*sim, "p");
    EXPECT_EQ(sim->dos().stdout_bytes(), "probe=0\r\n");
    EXPECT_EQ(sim->device<simpc::MultiuserOs>(), nullptr);
}

TEST(MultiuserOs, VersionProbeSucceedsAndDosStillAnswers)
{
    auto sim = make(kReal32);
    run(*sim, "p");
    ASSERT_TRUE(sim->machine().exited()) << sim->machine().stop_reason();
    EXPECT_EQ(sim->dos().stdout_bytes(), "probe=1\r\n");  // written through DOS behind the OS
}

TEST(MultiuserOs, DeviceChainOfOrdinaryHeadersFromSysdat)
{
    auto sim = make(kReal32);
    run(*sim, "c");
    EXPECT_EQ(sim->dos().stdout_bytes(), std::string("sysdat=0060\r\ndevhead=0070:0000\r\n"
                                                     "0070:0000 8004 NUL     \r\n") +
                                             kOsChainTail);
    // The last header ends the chain with FFFF:FFFF.
    EXPECT_EQ(sim->machine().read32(simpc::linear(0x0084, 0)), 0xFFFFFFFFu);
}

TEST(MultiuserOs, DriversAreLinkedAfterNulInTheOrderTheyLink)
{
    auto sim = make(kReal32);
    sim->add_device(std::make_unique<FakeDriver>(0x0100, "$$FIRST "));
    sim->add_device(std::make_unique<FakeDriver>(0x0600, "$$SECOND"));
    run(*sim, "c");
    EXPECT_EQ(sim->dos().stdout_bytes(), std::string("sysdat=0060\r\ndevhead=0070:0000\r\n"
                                                     "0070:0000 8004 NUL     \r\n"
                                                     "0100:0000 C000 $$FIRST \r\n"
                                                     "0600:0000 C000 $$SECOND\r\n") +
                                             kOsChainTail);
    // NUL, the two drivers and the ten headers of kOsChainTail: 1 + 2 + 10 = 13.
    EXPECT_EQ(sim->device<simpc::MultiuserOs>()->chain().size(), 13u);
}

TEST(MultiuserOs, EmptyChainEndsAtDevhead)
{
    auto sim = make({{"os", {{"name", "REAL/32"}, {"empty_chain", true}}}});
    sim->add_device(std::make_unique<FakeDriver>(0x0100, "$$FIRST "));
    run(*sim, "c");
    // The linked driver must not show up either: the listing stops at devhead without printing a
    // header.
    EXPECT_EQ(sim->dos().stdout_bytes(), "sysdat=0060\r\ndevhead=FFFF:0000\r\n");
}

TEST(MultiuserOs, TickDelayIsSixtyTicksASecondAndDevicesRunMeanwhile)
{
    auto sim = make(kReal32);
    uint64_t seen_at = 0;
    auto& m = sim->machine();
    // Falls halfway through the delay. A delay that merely jumped the clock ahead would run this
    // late, and seen_at would not be exactly one second.
    m.schedule(1'000'000'000, [&] { seen_at = m.now_ns(); });
    run(*sim, "t");  // 120 ticks
    ASSERT_TRUE(m.exited()) << m.stop_reason();
    EXPECT_EQ(seen_at, 1'000'000'000u);
    EXPECT_GE(m.now_ns(), 2'000'000'000u);
    // 120 ticks at 60 a second make 2,000,000,000 ns; the program's own running time may add less
    // than 1 ms.
    EXPECT_LT(m.now_ns(), 2'001'000'000u);
}

TEST(MultiuserOs, PageTableRefreshIsTracedWithTheInterruptState)
{
    auto sim = make(kReal32);
    int hooked = 0;
    sim->device<simpc::MultiuserOs>()->on_page_table_refresh = [&] { ++hooked; };
    run(*sim, "r");
    EXPECT_EQ(sim->device<simpc::MultiuserOs>()->page_table_refreshes(), 2);
    EXPECT_EQ(hooked, 2);
    int traced = 0;
    // The text is matched whole, so a refresh made with interrupts enabled would not be counted.
    for (const auto& e : sim->machine().trace_log())
        if (e.text == "INT E0h CL=FD page-table refresh (interrupts disabled)") ++traced;
    EXPECT_EQ(traced, 2);
}

TEST(MultiuserOs, UnknownFunctionStopsTheRunNamingIt)
{
    auto sim = make(kReal32);
    run(*sim, "x");
    EXPECT_FALSE(sim->machine().exited());
    EXPECT_NE(sim->machine().stop_reason().find("INT E0h CL=55h"), std::string::npos) << sim->machine().stop_reason();
}

}  // namespace
