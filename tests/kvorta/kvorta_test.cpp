// kvorta end to end: the real kvorta.exe in the simulated PC.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

const std::string kRule(32, '\xCD');

std::string head(char letter)
{
    return "@echo off\r\n:\r\n:" + kRule + "\r\n:Holmvark\r\n:" + kRule + "\r\nset DRIVENOW=" + letter + ":\r\n";
}

std::string tail_lines()
{
    std::string last = "rem Copyright (c) 2026 Multiport Support Tools";
    last.resize(69, ' ');
    return ":\r\n:END\r\nrem Filetype: Holmvark [7.51] (11/01/95)\r\nrem Filename: kvorta.bat\r\n" + last;
}

std::string script(char letter, const std::string& bytes, const std::string& band)
{
    return head(letter) + "set DISKFREE=" + bytes + " KB\r\nset DISKROOM=" + band + " MB\r\n" + tail_lines();
}

nlohmann::json on_c(const nlohmann::json& drive) { return {{"current_drive", "C"}, {"drives", {{"C", drive}}}}; }

TEST(Kvorta, WholeScriptForTypicalDrive)
{
    // 20000 clusters x 4 sectors x 512 bytes = 40,960,000 bytes.
    auto sim = test::run("kvorta", on_c(test::drive(20000, 4, 512)));
    ASSERT_TRUE(sim->machine().exited()) << sim->machine().stop_reason();
    EXPECT_EQ(sim->machine().exit_code(), 0);
    EXPECT_EQ(sim->dos().stdout_bytes(), script('C', "40960000", "32"));
    EXPECT_EQ(sim->dos().stderr_bytes(), "");
}

TEST(Kvorta, LastByteIsTheLastBlankOfTheRemarkLine)
{
    auto sim = test::run("kvorta", on_c(test::drive(0)));
    const std::string& out = sim->dos().stdout_bytes();
    ASSERT_GE(out.size(), 69u);
    size_t last_line = out.rfind("\r\n") + 2;
    EXPECT_EQ(out.size() - last_line, 69u);
    EXPECT_EQ(out.back(), ' ');
}

struct Band {
    uint16_t clusters, sectors, bytes;  // free space = product
    const char* diskfree;
    const char* diskroom;
};

class KvortaBands : public ::testing::TestWithParam<Band> {};

TEST_P(KvortaBands, FreeSpaceAndBand)
{
    const Band& b = GetParam();
    auto sim = test::run("kvorta", on_c(test::drive(b.clusters, b.sectors, b.bytes)));
    EXPECT_EQ(sim->machine().exit_code(), 0);
    EXPECT_EQ(sim->dos().stdout_bytes(), script('C', b.diskfree, b.diskroom));
}

INSTANTIATE_TEST_SUITE_P(
    Boundaries, KvortaBands,
    ::testing::Values(Band{0, 1, 512, "0", "0"},                    // empty disk
                      Band{999, 1, 1001, "999999", "0"},           // one byte short of band 1
                      Band{1000, 1, 1000, "1000000", "1"},         // exactly 1,000,000: band 1
                      Band{2048, 1, 512, "1048576", "1"},          // a binary megabyte is band 1
                      Band{51200, 1, 512, "26214400", "26"},       // band 26 with an ordinary blank
                      Band{31250, 2, 512, "32000000", "32"},       // exactly 32,000,000
                      Band{31999, 1, 1000, "31999000", "31"},      // just under the top band
                      Band{62500, 32, 1000, "2000000000", "32"},   // 2,000,000,000 bytes
                      Band{65535, 64, 512, "2147450880", "32"},    // largest FAT16 figure
                      Band{32768, 128, 512, "2147483648", "32"},   // exactly 2^31: past signed 32 bits
                      Band{65535, 128, 512, "4294901760", "32"},   // past 2^31 and near 2^32
                      Band{32768, 128, 1024, "4294967296", "32"},  // exactly 2^32: its low 32 bits are 0
                      Band{65535, 255, 65535, "1095183237375", "32"}),  // past 2^32: no overflow
    [](const auto& info) { return std::string("free_") + info.param.diskfree; });

TEST(Kvorta, DriveLetterFollowsCurrentDrive)
{
    for (char letter : {'A', 'C', 'Z'}) {
        nlohmann::json sc = {{"current_drive", std::string(1, letter)},
                             {"drives", {{std::string(1, letter), test::drive(1000, 1, 1000)}}}};
        auto sim = test::run("kvorta", sc);
        EXPECT_EQ(sim->dos().stdout_bytes(), script(letter, "1000000", "1")) << letter;
    }
}

TEST(Kvorta, FailingDriveGivesSixLinesAndTheErrorLine)
{
    auto sim = test::run("kvorta", on_c({{"invalid", true}}));
    EXPECT_EQ(sim->machine().exit_code(), 1);
    EXPECT_EQ(sim->dos().stdout_bytes(), head('C') + "Error in _dos_getdiskfree() call\r\n");
}

TEST(Kvorta, RedirectedIntoBatchFile)
{
    nlohmann::json sc = on_c(test::drive(1000, 1, 1000));
    sc["stdout"] = "C:\\KVORTA.BAT";
    auto sim = test::run("kvorta", sc);
    EXPECT_EQ(sim->machine().exit_code(), 0);
    const auto* f = sim->dos().file("C:\\KVORTA.BAT");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::string(f->begin(), f->end()), script('C', "1000000", "1"));
}

// The disk holding kvorta.bat takes only so many bytes of the script: a
// script cut short, on its first write or only on its last, is reported on
// standard error with exit code 1; a script that just fits is not.
class KvortaFullDisk : public ::testing::TestWithParam<int> {};

TEST_P(KvortaFullDisk, CutShortScriptIsReportedNotHidden)
{
    const std::string whole = script('C', "1000000", "1");
    const size_t room = GetParam() > 0 ? size_t(GetParam()) : whole.size() + GetParam();
    nlohmann::json d = test::drive(1000, 1, 1000);
    d["fill_after"] = room;
    nlohmann::json sc = on_c(d);
    sc["stdout"] = "C:\\KVORTA.BAT";
    auto sim = test::run("kvorta", sc);
    const auto* f = sim->dos().file("C:\\KVORTA.BAT");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::string(f->begin(), f->end()), whole.substr(0, room));
    bool cut = room < whole.size();
    EXPECT_EQ(sim->machine().exit_code(), cut ? 1 : 0);
    EXPECT_EQ(sim->dos().stderr_bytes(), cut ? "kvorta: write error on standard output\r\n" : "");
}

// Bytes the disk takes: a positive count, or the whole script less so many.
INSTANTIATE_TEST_SUITE_P(Room, KvortaFullDisk, ::testing::Values(100, -1, 0), [](const auto& info) {
    return info.param > 0 ? "first_write_short" : info.param < 0 ? "last_byte_lost" : "script_just_fits";
});

TEST(Kvorta, CallsOnlyTheDosServicesItNeeds)
{
    auto sim = test::run("kvorta", on_c(test::drive(1000, 1, 1000)));
    std::vector<std::string> calls;
    for (const auto& e : sim->machine().trace_log())
        if (e.text.rfind("INT ", 0) == 0) calls.push_back(e.text.substr(0, 13));
    ASSERT_GE(calls.size(), 4u);
    for (const auto& c : calls)
        EXPECT_TRUE(c.rfind("INT 21h AX=40", 0) == 0 || c.rfind("INT 21h AX=19", 0) == 0 ||
                    c.rfind("INT 21h AX=36", 0) == 0 || c.rfind("INT 21h AX=4C", 0) == 0)
            << c;
    EXPECT_EQ(calls.back(), "INT 21h AX=4C");
}

}  // namespace
