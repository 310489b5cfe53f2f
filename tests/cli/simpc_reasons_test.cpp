// What simpc tells a user about a run: why a file could not be read, that
// a picture shows a blank screen, the virtual time at which the run really
// stopped, and a blank screen of --screens named rather than printed.
#include <gtest/gtest.h>

#include <regex>

#include "harness.h"
#include "simpc_run.h"

namespace {

TEST(SimpcReasons, AMissingScenarioSaysWhy)
{
    std::string path = test::temp_dir() + "my.json";
    test::SimpcRun r = test::simpc({"-s", path, "kvorta"});
    EXPECT_EQ(r.code, 123);
    EXPECT_NE(r.err.find("cannot read scenario " + path + ": No such file or directory"), std::string::npos) << r.err;
}

// dovikx on a quiet machine, left with Esc at its overview: a short run
// that ends, as every dovikx run does, with the screen cleared.
std::string quiet_dovikx()
{
    return test::write_text(R"({"os": {}, "dovik": {}, "keys": [{"key": "Esc", "at_ms": 5100}]})", "quiet.json");
}

// dovikx clears the screen as it ends: a picture of that says so, one of
// a moment before does not.
TEST(SimpcReasons, APictureOfABlankScreenSaysSoAndSuggestsUntil)
{
    std::string blank = test::temp_dir() + "end.png", page = test::temp_dir() + "page.png", sc = quiet_dovikx();
    test::SimpcRun end = test::simpc({"-s", sc, "dovikx", "--png", blank});
    EXPECT_EQ(end.code, 0) << end.err;
    EXPECT_NE(end.err.find(blank + " shows a blank screen"), std::string::npos) << end.err;
    EXPECT_NE(end.err.find("--until"), std::string::npos) << end.err;
    test::SimpcRun at = test::simpc({"-s", sc, "dovikx", "--until", "3000", "--png", page});
    EXPECT_EQ(at.code, 124) << at.err;
    EXPECT_EQ(at.err.find("blank screen"), std::string::npos) << at.err;
}

// The run stops at the time asked for, also while the program waits for a
// scripted key that comes later (the dump waits for its Esc there).
TEST(SimpcReasons, TheSummaryGivesTheTimeTheRunStopped)
{
    for (const char* ms : {"16500", "3000"}) {
        test::SimpcRun r = test::simpc({"dovikx", "--until", ms, "--screen"});
        EXPECT_EQ(r.code, 124) << r.err;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.err, m, std::regex(R"(, ([0-9.]+) s virtual time)"))) << r.err;
        EXPECT_EQ(std::stod(m[1].str()), std::stod(ms) / 1000) << r.err;
    }
}

TEST(SimpcReasons, ABlankScreenOfScreensIsNamed)
{
    test::SimpcRun r = test::simpc({"-s", quiet_dovikx(), "dovikx", "--screens"});
    EXPECT_EQ(r.code, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("--- screen ([0-9]+) of \\1, at [0-9.]+ s: end of the run "
                                                       "\\(a blank screen\\) -+\n$")))
        << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
    std::string blank_rows;
    for (int i = 0; i < 25; ++i) blank_rows += std::string(80, ' ') + "\n";
    EXPECT_EQ(r.out.find(blank_rows), std::string::npos) << "no screen printed as 25 blank lines";
}

}  // namespace

// 232 FCOM ST(0) (DC D0) in a row, then an exit: once a crash of the engine
// (SIGSEGV) in its block mode.  Without a coprocessor, the scenario's
// default, the first of them stops the run with its reason (122), in
// either mode; with one they run.
TEST(SimpcReasons, X87CodeStopsWithItsReasonOrRunsWithACoprocessor)
{
    std::vector<uint8_t> code;
    for (int i = 0; i < 232; ++i) code.insert(code.end(), {0xDC, 0xD0});
    code.insert(code.end(), {0xB8, 0x05, 0x4C, 0xCD, 0x21});  // exit 5
    std::string exe = test::write_temp(test::mz(code), "fcom.exe");
    for (const char* precise : {"false", "true"}) {
        SCOPED_TRACE(precise);
        std::string none = test::write_text(std::string(R"({"precise": )") + precise + "}", "no_fpu.json");
        test::SimpcRun r = test::simpc({"-s", none, exe});
        EXPECT_EQ(r.code, 122) << r.err;
        EXPECT_NE(r.err.find("the program used the coprocessor (x87 instruction DC D0 at 0810:0000): this machine "
                             "has none (the scenario's \"fpu\" is false)"),
                  std::string::npos)
            << r.err;
        std::string fpu = test::write_text(std::string(R"({"fpu": true, "precise": )") + precise + "}", "fpu.json");
        test::SimpcRun ran = test::simpc({"-s", fpu, exe});
        EXPECT_EQ(ran.code, 5) << ran.err;
        EXPECT_NE(ran.err.find("program ended with exit code 5; 234 instructions"), std::string::npos) << ran.err;
    }
}
