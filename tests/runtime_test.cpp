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

}  // namespace
