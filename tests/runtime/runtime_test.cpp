// The runtime in its 16-bit build, run in the simulated PC.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

TEST(Runtime, SixteenBitBuildBehaves)
{
    auto sim = test::run("tests/rttest", nlohmann::json::object(), " /A b ");
    ASSERT_TRUE(sim->machine().exited()) << sim->machine().stop_reason();
    EXPECT_EQ(sim->machine().exit_code(), 3);
    EXPECT_EQ(sim->dos().stdout_bytes(),
              "[x|   ab|cd  |ef]\r\n"
              "[-5|2147483647|65535|4294967295]\r\n"
              "[BEEF|abc|07|-42   |-00042]\r\n"
              "[1095183237375|-1234567890123]\r\n"
              "[   12|%]\r\n"
              "tail=[ /A b ]\r\n"
              "alloc=ok\r\n"
              "far=1234 56\r\n"
              "resize=1\r\n"
              "huge=refused\r\n"
              "multiuser=0\r\n"
              "if=101\r\n"
              "intcall=1 0040 0050 df0 if0 1 1\r\n"
              "cmp=1 1 1\r\n");
}

TEST(Runtime, OutputIsBufferedAndFlushedAtExit)
{
    // Output leaves in pieces of at most 128 bytes, the last one at exit.
    auto sim = test::run("tests/rttest", nlohmann::json::object());
    size_t writes = 0;
    for (const auto& e : sim->machine().trace_log())
        if (e.text.rfind("INT 21h AX=40", 0) == 0) ++writes;
    size_t bytes = sim->dos().stdout_bytes().size();
    EXPECT_EQ(writes, (bytes + 127) / 128);
}

// The hot calls are one INT each, without the register block: after each
// the direction flag is clear, DS = ES = SS and the upper half of ESP is
// zero again, even when the service left them otherwise.
TEST(Runtime, HotCallsRestoreTheInvariantsAfterTheService)
{
    simpc::Simulation sim({{"keys", {{{"key", "a"}}}},
                           {"drives", {{"C", test::drive(300)}}}});
    simpc::Machine& m = sim.machine();
    auto disturb = [&m] {
        m.set_flags(m.flags() | 0x0400);
        m.set_reg(simpc::R::DS, 0x1234);
        m.set_reg(simpc::R::ES, 0x4321);
        m.set_reg32(simpc::R::SP, (m.reg32(simpc::R::SP) & 0xFFFF) | 0x5A5A0000u);
    };
    for (uint8_t vec : {0x10, 0x15, 0x16, 0x21}) {
        auto service = m.interrupt_handler(vec);
        ASSERT_TRUE(service);
        m.on_interrupt(vec, [service, disturb] {
            service();
            disturb();
        });
    }
    m.on_interrupt(0x14, [&m, disturb] {  // a serial BIOS: line status
        m.set_reg(simpc::R::AX, 0x6000);
        disturb();
    });
    // The program's own screen output only: its standard output is not
    // shown through DOS's console here.
    sim.dos().console = nullptr;
    sim.run(test::exe("tests/hottest"));
    ASSERT_TRUE(m.exited()) << m.stop_reason();
    std::string want;
    for (const char* name : {"key_waiting", "key_read", "set_cursor", "get_cursor", "cursor_shape", "teletype",
                             "wait_us", "serial", "current_drive", "free_space", "dos_call"})
        want += std::string(name) + " df0 ds1 es1 esp1\r\n";
    // A key waiting, then read; the cursor set before it was read back
    // (row 7, column 5); the serial status; drive C; 300 free clusters; the
    // write of 3 bytes with the carry clear.
    EXPECT_EQ(sim.dos().stdout_bytes().substr(0, want.size()), want);
    EXPECT_EQ(sim.dos().stderr_bytes(), "ok\n");
    EXPECT_EQ(sim.dos().stdout_bytes().substr(want.size()), "results 1 1E61 0705 6000 C 012C 0 3\r\n");
    EXPECT_EQ(sim.bios().char_at(5, 7), '*');
}

}  // namespace
