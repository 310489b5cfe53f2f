// The simpc command as a user meets it: bad command lines end with a
// message naming the option and simpc's own exit codes; nothing aborts it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>

#include "harness.h"
#include "simpc/cli/exit_codes.h"
#include "simpc/scenario.h"
#include "simpc_run.h"

namespace {

std::string tmp(const std::string& name) { return test::temp_dir() + name + "_" + std::to_string(getpid()); }

std::string exe_file(const std::vector<uint8_t>& code, const std::string& name)
{
    return test::write_temp(test::mz(code), (name + "_" + std::to_string(getpid()) + ".exe").c_str());
}

// mov ax,4C00h+code; int 21h
std::string exits_with(uint8_t code) { return exe_file({0xB8, code, 0x4C, 0xCD, 0x21}, "exit" + std::to_string(code)); }
std::string spins() { return exe_file({0xEB, 0xFE}, "spin"); }

struct Line {
    const char* name;
    std::vector<std::string> args;
    int code;
    const char* err;  // a part of what standard error must say
};

void PrintTo(const Line& l, std::ostream* os) { *os << l.name; }

class CommandLine : public ::testing::TestWithParam<Line> {};

TEST_P(CommandLine, EndsWithItsCodeAndMessage)
{
    const Line& l = GetParam();
    test::SimpcRun r = test::simpc(l.args);
    EXPECT_EQ(r.signal, 0) << "ended by signal " << r.signal << ": " << r.err;
    EXPECT_EQ(r.code, l.code) << r.err;
    EXPECT_NE(r.err.find(l.err), std::string::npos) << r.err;
}

const std::string kLongTail(127, 'x');

INSTANTIATE_TEST_SUITE_P(
    Usage, CommandLine,
    ::testing::Values(
        Line{"until_text", {"kvorta", "--until", "abc"}, 125, "--until: \"abc\" is not a whole number from 0 to"},
        Line{"until_negative", {"kvorta", "--until=-1"}, 125, "--until"},
        Line{"until_inf", {"kvorta", "--until", "inf"}, 125, "--until: \"inf\""},
        Line{"until_fraction", {"kvorta", "--until", "2.5"}, 125, "--until: \"2.5\""},
        Line{"until_too_far", {"kvorta", "--until", "1000000001"}, 125, "--until"},
        Line{"budget_text", {"kvorta", "--budget", "abc"}, 125, "--budget: \"abc\""},
        Line{"budget_huge", {"kvorta", "--budget", "99999999999999999999"}, 125, "--budget: \"99999999999999999999\""},
        Line{"budget_exponent", {"kvorta", "--budget", "1e3"}, 125, "--budget: \"1e3\""},
        Line{"budget_negative", {"kvorta", "--budget=-5"}, 125, "--budget: \"-5\""},
        Line{"budget_zero", {"kvorta", "--budget", "0"}, 125, "--budget: \"0\" is not a whole number from 1"},
        Line{"budget_missing", {"kvorta", "--budget"}, 125, "--budget"},
        Line{"runaway_text", {"kvorta", "--runaway", "0x"}, 125, "--runaway"},
        // An option given more than once is named once, with how often.
        Line{"budget_twice", {"kvorta", "--budget", "1", "--budget", "2"}, 125, "simpc: --budget is given twice, and takes one value (see"},
        Line{"scenario_twice_by_both_names", {"-s", "a.json", "--scenario", "b.json", "kvorta"}, 125,
             "simpc: --scenario is given twice"},
        Line{"until_three_times", {"kvorta", "--until", "1", "--until", "2", "--until=3"}, 125,
             "simpc: --until is given 3 times"},
        // An empty path says so.
        Line{"capture_info_empty_path", {"--capture-info", ""}, 125, "simpc: --capture-info: the path is empty"},
        Line{"write_image_empty_path", {"--write-image", ""}, 125, "simpc: --write-image: the path is empty"},
        Line{"trace_file_empty_path", {"kvorta", "--trace-file", ""}, 125, "simpc: --trace-file: the path is empty"},
        Line{"font_list_with_an_empty_path", {"kvorta", "--png", "/nonexistent/x.png", "--font", ":"}, 125,
             "cannot read font \"\": the path is empty"},
        Line{"unknown_option", {"kvorta", "--frobnicate"}, 125, "unknown option --frobnicate; see simpc --help"},
        Line{"unknown_short_option", {"kvorta", "-Z"}, 125, "unknown option -Z; see simpc --help"},
        Line{"program_arguments_after_the_options_end", {"--", "VELDRAX", "/l"}, 125, "as in simpc VELDRAX --tail \"/l\""},
        Line{"unknown_option_near_one", {"kvorta", "--colour-me"}, 125, "unknown option --colour-me (did you mean --colours?)"},
        Line{"option_misspelt", {"--scenaro", "x.json", "kvorta"}, 125, "unknown option --scenaro (did you mean --scenario?)"},
        Line{"option_misspelt_with_value", {"kvorta", "--untill=5"}, 125, "unknown option --untill (did you mean --until?)"},
        Line{"program_arguments", {"VELDRAX", "/l", "/5"}, 125,
             "\"/l /5\" after VELDRAX was not expected: the program's own arguments go in --tail, as in simpc VELDRAX "
             "--tail \"/l /5\""},
        Line{"program_misspelt", {"dovix"}, 127, "; did you mean dovikx?"},
        Line{"two_programs", {"kvorta", "fwload"}, 125, "fwload"},
        Line{"no_program", {}, 125, "no PROGRAM"},
        Line{"tail_too_long", {"kvorta", "--tail", kLongTail}, 125, "--tail: at most 126 characters"},
        Line{"stdout_not_a_path", {"kvorta", "--stdout", "C:\\A*.BAT"}, 125, "--stdout"},
        // A path with no file in it: a usage error, not a program DOS would not load.
        Line{"stdout_drive_only", {"kvorta", "--stdout", "C:"}, 125, "--stdout: \"C:\" is not a file's DOS path"},
        Line{"stdout_root", {"kvorta", "--stdout", "C:\\"}, 125, "--stdout: \"C:\\\" is not a file's DOS path"},
        Line{"file_drive_only", {"kvorta", "--file", "C:"}, 125, "--file: \"C:\" is not a file's DOS path"},
        Line{"trace_file_directory", {"kvorta", "--trace-file", "/"}, 125, "cannot write the trace file /: Is a directory"},
        Line{"font_endless", {"kvorta", "--png", "/nonexistent/s.png", "--font", "/dev/zero"}, 125,
             "font /dev/zero: larger than 1 MB"},
        // Every file that cannot be read or written: the reason the system gave.
        Line{"trace_file_unwritable", {"kvorta", "--trace-file", "/nonexistent/dir/trace"}, 125,
             "cannot write the trace file /nonexistent/dir/trace: No such file or directory"},
        Line{"trace_file_full", {"kvorta", "--trace-file", "/dev/full"}, 125,
             "cannot write the trace file /dev/full: No space left on device"},
        Line{"write_image_unwritable", {"--write-image", "/nonexistent/dir/M.BIN"}, 125,
             "cannot write /nonexistent/dir/M.BIN: No such file or directory"},
        Line{"write_image_full", {"--write-image", "/dev/full"}, 125, "cannot write /dev/full: No space left on device"},
        Line{"png_unwritable", {"kvorta", "--png", "/nonexistent/dir/x.png"}, 125,
             "cannot write /nonexistent/dir/x.png: No such file or directory"},
        Line{"font_missing", {"kvorta", "--png", "/nonexistent/dir/x.png", "--font", "/nonexistent/f.psf"}, 125,
             "cannot read font /nonexistent/f.psf: No such file or directory"},
        Line{"save_unwritable", {"kvorta", "--stdout", "C:\\K.BAT", "--save", "/dev/null/x"}, 125,
             "--save: cannot write /dev/null/x/C/K.BAT: Not a directory"},
        Line{"capture_info_missing", {"--capture-info", "/nonexistent/c.dat"}, 123,
             "cannot read capture /nonexistent/c.dat: No such file or directory"},
        Line{"no_such_program", {"nosuch"}, 127, "no program nosuch"},
        Line{"no_such_path", {"/nonexistent/x.exe"}, 127, "no program /nonexistent/x.exe"},
        Line{"scenario_missing", {"-s", "/nonexistent/s.json", "kvorta"}, 123, "cannot read scenario /nonexistent/s.json"},
        Line{"scenario_empty_name", {"-s", "", "kvorta"}, 123, "cannot read scenario \"\""},
        Line{"scenario_directory", {"-s", "/", "kvorta"}, 123, "cannot read scenario /: a directory"},
        Line{"scenario_endless", {"-s", "/dev/zero", "kvorta"}, 123, "/dev/zero: larger than 16 MB"},
        Line{"file_then_program", {"--file", "C:\\NONE.TXT", "kvorta"}, 120, "no file C:\\NONE.TXT on the simulated drives"},
        Line{"scenario_keys_of_no_section", {"--scenario-keys", "dovk"}, 125,
             "--scenario-keys: no section \"dovk\" (did you mean dovik?); the sections are scenario, drive, file, key, os, bios, "
             "dos, dovik,"},
        // A key is not a section: the listing names sections, as the tables head them.
        Line{"scenario_keys_of_a_key", {"--scenario-keys", "nports"}, 125, "no section \"nports\""}),
    [](const ::testing::TestParamInfo<Line>& i) { return std::string(i.param.name); });

TEST(Simpc, AFileThatIsNotMzIsRefusedAsSuch)
{
    std::string path = test::write_text("@echo off\r\n", "notmz_" + std::to_string(getpid()) + ".exe");
    test::SimpcRun r = test::simpc({path});
    EXPECT_EQ(r.code, 126);
    EXPECT_NE(r.err.find(path + " is not an MZ executable"), std::string::npos) << r.err;
}

TEST(Simpc, AnMzFileDosWouldNotLoadIsRefused)
{
    std::vector<uint8_t> f = test::mz({0xCD, 0x20});
    f[4] = 9;  // nine pages: more than the file has
    std::string path = test::write_temp(f, ("short_" + std::to_string(getpid()) + ".exe").c_str());
    test::SimpcRun r = test::simpc({path});
    EXPECT_EQ(r.code, 126);
    EXPECT_NE(r.err.find("MZ header does not match the file size"), std::string::npos) << r.err;
}

// A host file named in a scenario is read within its limit (a device there
// used to be read without end).
TEST(Simpc, AHostFileIsReadWithinItsLimit)
{
    std::string sc = test::write_text(R"({"drives": {"C": {"files": {"A.BIN": {"host": "/dev/zero"}}}}})",
                                      "host_zero_" + std::to_string(getpid()) + ".json");
    test::SimpcRun r = test::simpc({"-s", sc, "kvorta"});
    EXPECT_EQ(r.code, 123);
    EXPECT_NE(r.err.find("host file /dev/zero for C:A.BIN: larger than 16 MB"), std::string::npos) << r.err;
}

// A file a scenario names that cannot be read: which one, and why.
TEST(Simpc, AScenarioFileThatCannotBeReadSaysWhy)
{
    std::string host = test::write_text(R"({"drives": {"C": {"files": {"C:\\M.BIN": {"host": "/nonexistent/m.bin"}}}}})",
                                        "host_missing_" + std::to_string(getpid()) + ".json");
    test::SimpcRun r = test::simpc({"-s", host, "kvorta"});
    EXPECT_EQ(r.code, 123);
    EXPECT_NE(r.err.find("cannot read host file /nonexistent/m.bin for C:\\M.BIN: No such file or directory"),
              std::string::npos) << r.err;
    std::string capture = test::write_text(R"({"capture": "/nonexistent/c.dat"})",
                                           "capture_missing_" + std::to_string(getpid()) + ".json");
    r = test::simpc({"-s", capture, "dovikx"});
    EXPECT_EQ(r.code, 123);
    EXPECT_NE(r.err.find("cannot read capture /nonexistent/c.dat: No such file or directory"), std::string::npos) << r.err;
}

// The programs of the suite (MPT_PROGRAMS in CMakeLists.txt), each named in
// --help and in the message on a name that is none of them.
TEST(Simpc, HelpAndAnUnknownNameListTheSuite)
{
    std::ifstream in(std::string(TEST_SOURCE_DIR) + "/CMakeLists.txt");
    std::string cmake((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::smatch m;
    ASSERT_TRUE(std::regex_search(cmake, m, std::regex(R"(\nset\(MPT_PROGRAMS ([^)]*)\))")));
    std::string list;
    std::istringstream names(m[1].str());
    for (std::string n; names >> n;) list += (list.empty() ? "" : ", ") + n;
    ASSERT_NE(list.find("mpsnap"), std::string::npos) << list;
    test::SimpcRun help = test::simpc({"--help"});
    EXPECT_NE(help.out.find("(" + list + ")"), std::string::npos) << help.out;
    test::SimpcRun r = test::simpc({"nosuch"});
    EXPECT_EQ(r.code, 127);
    EXPECT_NE(r.err.find("no program nosuch: neither a file nor a program of the suite (" + list + ", in "),
              std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("did you mean"), std::string::npos) << r.err;
}

TEST(Simpc, ABadScenarioNamesFileAndField)
{
    std::string sc = test::write_text(R"({"dovik": {"ioport": 70000}})", "bad_ioport_" + std::to_string(getpid()) + ".json");
    test::SimpcRun r = test::simpc({"-s", sc, "kvorta"});
    EXPECT_EQ(r.code, 123);
    EXPECT_NE(r.err.find(sc + ": dovik.ioport: expected an integer from 0 to 65535"), std::string::npos) << r.err;
}

// The program's own code passes through; an .exe by its path runs on plain
// DOS with drive C: when no scenario is named.
TEST(Simpc, ProgramsExitCodePassesThrough)
{
    for (uint8_t code : {0, 1, 2, 3, 7, 200}) {
        test::SimpcRun r = test::simpc({exits_with(code), "-q"});
        EXPECT_EQ(r.code, code) << r.err;
        EXPECT_EQ(r.err, "");
    }
}

TEST(Simpc, AnExeByPathRunsOnTheDefaultMachine)
{
    test::SimpcRun r = test::simpc({test::exe("kvorta"), "-q"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("set DRIVENOW=C:"), std::string::npos) << r.out;
    // 16000 free clusters of 8 x 512 bytes: the default drive, not kvorta.json's.
    EXPECT_NE(r.out.find("set DISKFREE=65536000 KB"), std::string::npos) << r.out;
}

TEST(Simpc, StopsHaveCodesOfTheirOwn)
{
    test::SimpcRun until = test::simpc({spins(), "--until", "5"});
    EXPECT_EQ(until.code, 124) << until.err;
    EXPECT_NE(until.err.find("stopped at 5 ms of virtual time"), std::string::npos) << until.err;

    test::SimpcRun budget = test::simpc({spins(), "--budget", "0x1000", "--runaway", "0"});
    EXPECT_EQ(budget.code, 122) << budget.err;
    EXPECT_NE(budget.err.find("instruction budget of 4096 exceeded"), std::string::npos) << budget.err;

    test::SimpcRun runaway = test::simpc({spins(), "--runaway", "50000"});
    EXPECT_EQ(runaway.code, 122) << runaway.err;
    EXPECT_NE(runaway.err.find("runaway: no BIOS, DOS or OS call for 50000 instructions"), std::string::npos)
        << runaway.err;

    // A wait for a key the scenario does not have.
    test::SimpcRun key = test::simpc({exe_file({0xB4, 0x00, 0xCD, 0x16}, "getkey")});
    EXPECT_EQ(key.code, 122) << key.err;
    EXPECT_NE(key.err.find("waits for a key"), std::string::npos) << key.err;
    // With --until the time runs on to it while no key comes.
    test::SimpcRun key_until = test::simpc({exe_file({0xB4, 0x00, 0xCD, 0x16}, "getkey_until"), "--until", "3000"});
    EXPECT_EQ(key_until.code, 124) << key_until.err;
    EXPECT_NE(key_until.err.find("stopped at 3000 ms of virtual time"), std::string::npos) << key_until.err;
}

// A scripted run with no keys left ends by itself, exit 0, once the program
// has only polled the keyboard for the scenario's idle_stop_ms; a pending
// key, a call between the polls, --until or idle_stop_ms 0 keep it running.
TEST(Simpc, AProgramThatOnlyPollsTheKeyboardEndsTheRun)
{
    // poll: mov ah,1; int 16h; jz poll; then mov ax,4C00h; int 21h.
    const std::vector<uint8_t> polls = {0xB4, 0x01, 0xCD, 0x16, 0x74, 0xFA, 0xB8, 0x00, 0x4C, 0xCD, 0x21};
    // The same with a wait of 1 ms (INT 15h AH=86h) before each poll.
    const std::vector<uint8_t> waits = {0xB4, 0x86, 0x31, 0xC9, 0xBA, 0xE8, 0x03, 0xCD, 0x15, 0xB4, 0x01,
                                        0xCD, 0x16, 0x74, 0xF1, 0xB8, 0x00, 0x4C, 0xCD, 0x21};
    struct Case {
        const char* name;
        const std::vector<uint8_t>* code;
        const char* scenario;
        std::vector<std::string> options;
        int code_expected;
        const char* err;
    };
    // At 1 MIPS, that the runs stay short: a poll loop is mostly INTs.
    const Case cases[] = {
        {"default", &polls, R"({"mips": 1})", {}, 0, "only polled the keyboard for 3000 ms of virtual time and the scenario has no more keys"},
        {"own_time", &polls, R"({"mips": 1, "idle_stop_ms": 500})", {}, 0, "only polled the keyboard for 500 ms"},
        {"never", &polls, R"({"mips": 1, "idle_stop_ms": 0})", {"--budget", "300000"}, 122, "instruction budget"},
        {"until_wins", &polls, R"({"mips": 1})", {"--until", "4000"}, 124, "stopped at 4000 ms"},
        {"key_pending", &polls, R"({"mips": 1, "keys": [{"key": "Esc", "at_ms": 5000}]})", {}, 0, "program ended with exit code 0"},
        {"calls_between", &waits, R"({"mips": 1})", {"--budget", "100000"}, 122, "instruction budget"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {exe_file(*c.code, std::string("idle_") + c.name)};
        args.insert(args.end(), {"-s", test::write_text(c.scenario, std::string("idle_") + c.name + ".json")});
        args.insert(args.end(), c.options.begin(), c.options.end());
        test::SimpcRun r = test::simpc(args);
        EXPECT_EQ(r.code, c.code_expected) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << ": " << r.err;
    }
}

// --save into a folder that holds an earlier run's file replaces it, and
// says so; a first save into it says nothing of the kind.
TEST(Simpc, SaveSaysWhatItReplaced)
{
    std::string dir = test::write_text("", "save_" + std::to_string(getpid()) + ".keep");
    std::remove(dir.c_str());
    std::vector<std::string> args = {"kvorta", "--stdout", "C:\\K.BAT", "--save", dir, "-q"};
    test::SimpcRun first = test::simpc(args);
    EXPECT_EQ(first.code, 0) << first.err;
    EXPECT_EQ(first.err.find("replaced"), std::string::npos) << first.err;
    std::string file = dir + "/C/K.BAT";
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    ASSERT_TRUE(in) << file;
    std::string size = std::to_string(in.tellg());
    test::SimpcRun again = test::simpc(args);
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(again.err, "simpc: --save: replaced " + file + " (an earlier file of " + size + " bytes)\n");
    std::filesystem::remove_all(dir);
}

// A machine file that is neither a scenario nor a capture says so; a
// damaged capture (not text) is still told as a capture, bad JSON as JSON.
TEST(Simpc, AMachineFileThatIsNeitherSaysSo)
{
    const struct {
        const char* name;
        std::string bytes;
        const char* err;
    } cases[] = {
        {"text.txt", "hello there\nsecond line\n", ": the header, byte offset 0: not an MPSNAP capture file, nor a "
                                                     "scenario (which begins with \"{\": docs/scenarios.md); it begins "
                                                     "with \"hello there\"\n"},
        {"empty.txt", "", ": the header, byte offset 0: not an MPSNAP capture file, nor a scenario (which begins with "
                          "\"{\": docs/scenarios.md); it is empty\n"},
        {"damaged.dat", std::string("\x05\x00\xFF\xFE", 4), "not an MPSNAP capture file (it does not begin with the "
                                                            "header section's type, 0001h)"},
        {"bad.json", "{\"os\": }", "not valid JSON: parse error at line 1"},
    };
    for (const auto& c : cases) {
        std::string path = test::write_text(c.bytes, std::to_string(getpid()) + c.name);
        test::SimpcRun r = test::simpc({"-s", path, "dovikx"});
        EXPECT_EQ(r.code, 123) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << ": " << r.err;
        std::remove(path.c_str());
    }
}

TEST(Simpc, AnEmptyFileIsPrinted)
{
    std::string quiet = exits_with(0);
    test::SimpcRun r = test::simpc({quiet, "--stdout", "C:\\OUT.TXT", "--file", "C:\\OUT.TXT", "-q"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST(Simpc, TraceFileIsWritten)
{
    std::string path = tmp("trace");
    test::SimpcRun r = test::simpc({exits_with(3), "--trace-file", path, "-q"});
    EXPECT_EQ(r.code, 3) << r.err;
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("INT 21h AX=4C03 exit, code 3"), std::string::npos) << text;
    std::remove(path.c_str());
}

// A meaning as the two tables give it, without what either says in
// parentheses beyond the other, and without the README's code quotes.
std::string bare_meaning(std::string s)
{
    s = std::regex_replace(s, std::regex("`"), "");
    s = std::regex_replace(s, std::regex("\\s*\\([^()]*\\)"), "");
    return std::regex_replace(s, std::regex("\\s+"), " ");
}

// The table of simpc's exit codes in its manual, docs/simpc.md: code and
// meaning of each row.
std::map<std::string, std::string> manual_exit_codes()
{
    std::ifstream in(std::string(TEST_SOURCE_DIR) + "/docs/simpc.md");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::map<std::string, std::string> rows;
    auto at = text.find("| Exit code | Meaning |");
    if (at == std::string::npos) return rows;
    std::string table = text.substr(at, text.find("\n\n", at) - at);
    std::regex row("\n\\| ([0-9-]+) \\| (.*) \\|(?=\n|$)");
    for (auto it = std::sregex_iterator(table.begin(), table.end(), row); it != std::sregex_iterator(); ++it)
        rows[(*it)[1]] = (*it)[2];
    return rows;
}

// --help lists every exit code of simpc's table, and the manual's table has
// the same codes with the same meanings.
TEST(Simpc, HelpAndManualListTheExitCodes)
{
    test::SimpcRun help = test::simpc({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("Usage: simpc"), std::string::npos);
    EXPECT_NE(help.out.find("--budget N"), std::string::npos);
    // What an option needs is in its description, not again after its name.
    EXPECT_EQ(help.out.find("Needs:"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("  --html FILE  "), std::string::npos) << help.out;
    // -s takes a capture as well as a scenario, and says so.
    EXPECT_NE(help.out.find("the machine: a scenario (JSON, docs/scenarios.md) or a\n"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("capture file of MPSNAP"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("Exit codes:\n  0-255  "), std::string::npos) << help.out;
    EXPECT_NE(help.out.find(simpc::exit_code_list()), std::string::npos) << help.out;

    std::map<std::string, std::string> manual = manual_exit_codes();
    ASSERT_FALSE(manual.empty()) << "no table of exit codes in docs/simpc.md";
    EXPECT_EQ(manual.count("0-255"), 1u);
    manual.erase("0-255");
    std::map<std::string, std::string> ours;
    for (const simpc::ExitCode& e : simpc::kExitCodes) ours[std::to_string(e.code)] = bare_meaning(e.meaning);
    for (auto& [code, meaning] : manual) meaning = bare_meaning(meaning);
    EXPECT_EQ(manual, ours);
}

// A text with its line breaks and indents taken out: runs of blanks one.
std::string flat(const std::string& text)
{
    std::string one;
    for (char c : text) {
        if (c == '\n') c = ' ';
        if (c != ' ' || (!one.empty() && one.back() != ' ')) one += c;
    }
    return one;
}

// simpc --scenario-keys: every section of the schema under its heading,
// each of its keys with its meaning, what it takes and its default, in 80
// columns; with a SECTION (in any case), that one alone.
TEST(Simpc, ScenarioKeysListEverySectionsKeysAndDefaults)
{
    test::SimpcRun all = test::simpc({"--scenario-keys"});
    ASSERT_EQ(all.code, 0) << all.err;
    std::istringstream lines(all.out);
    std::vector<std::string> line;
    for (std::string l; std::getline(lines, l);) {
        EXPECT_LE(l.size(), 80u) << l;
        line.push_back(l);
    }
    size_t count = 0;
    const simpc::schema::Section* const* sections = simpc::schema::sections(&count);
    for (size_t i = 0; i < count; ++i) {
        const simpc::schema::Section& s = *sections[i];
        auto head = std::find_if(line.begin(), line.end(), [&](const std::string& l) { return l.rfind(std::string(s.name) + ": ", 0) == 0; });
        ASSERT_NE(head, line.end()) << "no heading of " << s.name;
        // Its keys in its order, each at the head of a line; the lines up to
        // the next key give its meaning, what it takes and its default.
        auto at = head;
        for (const auto& f : s) {
            at = std::find_if(at, line.end(), [&](const std::string& l) { return l.rfind("  " + std::string(f.key) + " ", 0) == 0; });
            ASSERT_NE(at, line.end()) << s.name << "." << f.key << " not listed";
            std::string text;
            for (auto l = at; l != line.end() && (l == at || l->rfind("   ", 0) == 0); ++l) text += " " + l->substr(24);
            std::string one = flat(text);
            std::string where = std::string(s.name) + "." + f.key + ": " + one;
            EXPECT_NE(one.find(simpc::schema::value_text(f)), std::string::npos) << where;
            std::string d = simpc::schema::default_shown(f);
            if (d.empty()) EXPECT_EQ(one.find(" default "), std::string::npos) << where;
            else EXPECT_NE(one.find("default " + d), std::string::npos) << where;
        }
    }
    // Defaults that no document gave once, as they read.
    for (const char* want : {"default 1000", "default 10", "default \"C\"", "default 40960 (A000h)",
                             "default 0400h for the first driver, 40h paragraphs higher for each further one"})
        EXPECT_NE(flat(all.out).find(want), std::string::npos) << want;

    test::SimpcRun one = test::simpc({"--scenario-keys", "Driver_Lock"});
    ASSERT_EQ(one.code, 0) << one.err;
    EXPECT_EQ(one.out.rfind("driver_lock: the driver takes the master lock now and then\n  at dovik.driver_lock: ", 0), 0u)
        << one.out;
    EXPECT_NE(one.out.find("  hold_ms "), std::string::npos) << one.out;
    EXPECT_EQ(one.out.find("\ndovik: "), std::string::npos) << one.out;
    EXPECT_EQ(one.out.find("  nports "), std::string::npos) << one.out;
    EXPECT_NE(all.out.find(one.out), std::string::npos) << "the section alone differs from its part of the whole";
}

TEST(Simpc, VersionNamesTheSuiteAndTheEmulator)
{
    test::SimpcRun version = test::simpc({"--version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out.rfind("simpc ", 0), 0u) << version.out;
    // The emulator it runs on, at a release whose stores take the fast path.
    std::smatch emu;
    ASSERT_TRUE(std::regex_search(version.out, emu, std::regex("\nemulator: libunicorn ([0-9]+)\\.([0-9]+)\\.[0-9]+\n")))
        << version.out;
    EXPECT_GE(std::stoi(emu[1]) * 100 + std::stoi(emu[2]), 201) << version.out;
}

}  // namespace

// --- no output over an input ---------------------------------------------
//
// An output option that names one of the command's inputs (the scenario,
// the capture, the program, a font, a file the scenario names), by any name
// of it (a symbolic or a hard link), is refused with 125 before anything is
// written: the input is left as it was.

std::vector<uint8_t> bytes_of(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put_bytes(const std::string& path, const std::vector<uint8_t>& b)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// A directory of inputs for one case: k.json (kvorta's scenario), c.dat (a
// capture), prog.exe, font.psf.gz (the first font of --png), named.json
// (a scenario naming c.dat), host.json (one naming a.bin as a drive's file),
// link.json (a symbolic link to k.json), hard.dat (a hard link to c.dat),
// save/C/KVORTA.BAT (kvorta's scenario where --save save writes its output).
std::string inputs_dir(const std::string& name)
{
    namespace fs = std::filesystem;
    std::string d = tmp("over_" + name) + "/";
    fs::remove_all(d);
    fs::create_directories(d);
    std::vector<uint8_t> kvorta = bytes_of(simpc::default_scenario_path("kvorta"));
    put_bytes(d + "k.json", kvorta);
    put_bytes(d + "save/C/KVORTA.BAT", kvorta);
    put_bytes(d + "c.dat", bytes_of(test::mpsnap_capture()));
    put_bytes(d + "prog.exe", test::mz({0xB8, 0x00, 0x4C, 0xCD, 0x21}));
    std::string font = SIMPC_FONT;
    put_bytes(d + "font.psf.gz", bytes_of(font.substr(0, font.find(':'))));
    std::ofstream(d + "named.json") << R"({"capture": "c.dat"})";
    std::ofstream(d + "host.json") << R"({"drives": {"C": {"files": {"A.BIN": {"host": "a.bin"}}}}})";
    std::ofstream(d + "a.bin") << "firmware";
    fs::create_symlink("k.json", d + "link.json");
    fs::create_hard_link(d + "c.dat", d + "hard.dat");
    return d;
}

struct OverInput {
    const char* name;
    std::vector<std::string> args;  // "@" stands for the case's directory
    const char* input;              // the file (in it) that must stay as it was
    const char* says;               // with "@" too
};
void PrintTo(const OverInput& c, std::ostream* os) { *os << c.name; }

std::string at_dir(std::string s, const std::string& dir)
{
    for (size_t at = s.find('@'); at != std::string::npos; at = s.find('@', at + dir.size())) s.replace(at, 1, dir);
    return s;
}

class OutputOverInput : public ::testing::TestWithParam<OverInput> {};

TEST_P(OutputOverInput, IsRefusedBeforeAnythingIsWritten)
{
    const OverInput& c = GetParam();
    std::string d = inputs_dir(c.name);
    std::string input = d + c.input;
    std::vector<uint8_t> before = bytes_of(input);
    ASSERT_FALSE(before.empty());
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(at_dir(a, d));
    test::SimpcRun r = test::simpc(args);
    EXPECT_EQ(r.code, int(simpc::Exit::kExitUsage)) << r.err;
    EXPECT_NE(r.err.find(at_dir(c.says, d) + ": an output is never written over an input"), std::string::npos) << r.err;
    EXPECT_EQ(bytes_of(input), before) << input << " was written";
    std::filesystem::remove_all(d);
}

INSTANTIATE_TEST_SUITE_P(
    Simpc, OutputOverInput,
    ::testing::Values(
        OverInput{"html_over_the_capture", {"--diagnose", "@c.dat", "--html", "@c.dat"}, "c.dat",
                  "--html @c.dat is the capture @c.dat"},
        OverInput{"html_over_a_hard_link_of_the_capture", {"--diagnose", "@c.dat", "--html", "@hard.dat"}, "c.dat",
                  "--html @hard.dat is the capture @c.dat"},
        OverInput{"trace_file_over_the_scenario", {"-s", "@k.json", "kvorta", "--trace-file", "@k.json"}, "k.json",
                  "--trace-file @k.json is the scenario @k.json"},
        OverInput{"png_over_the_capture_run", {"-s", "@c.dat", "dovikx", "--until", "100", "--png", "@c.dat"}, "c.dat",
                  "--png @c.dat is the scenario @c.dat"},
        OverInput{"png_over_the_program", {"@prog.exe", "--png", "@./prog.exe"}, "prog.exe",
                  "--png @./prog.exe is the program @prog.exe"},
        OverInput{"png_over_a_font", {"@prog.exe", "--font", "@font.psf.gz", "--png", "@font.psf.gz"}, "font.psf.gz",
                  "--png @font.psf.gz is a font @font.psf.gz"},
        OverInput{"trace_file_over_the_capture_a_scenario_names",
                  {"-s", "@named.json", "dovikx", "--until", "100", "--trace-file", "@c.dat"}, "c.dat",
                  "--trace-file @c.dat is the capture @c.dat"},
        OverInput{"trace_file_over_a_host_file_a_scenario_names",
                  {"-s", "@host.json", "@prog.exe", "--trace-file", "@a.bin"}, "a.bin",
                  "--trace-file @a.bin is the host file of C:A.BIN @a.bin"},
        OverInput{"write_image_over_the_scenario_through_a_link", {"-s", "@k.json", "--write-image", "@link.json"},
                  "k.json", "--write-image @link.json is the scenario @k.json"},
        OverInput{"save_directory_over_the_scenario",
                  {"-s", "@k.json", "kvorta", "--stdout", "C:\\KVORTA.BAT", "--save", "@k.json"}, "k.json",
                  "--save @k.json is the scenario @k.json"},
        OverInput{"save_over_the_scenario",
                  {"-s", "@save/C/KVORTA.BAT", "kvorta", "--stdout", "C:\\KVORTA.BAT", "--save", "@save"},
                  "save/C/KVORTA.BAT", "--save @save/C/KVORTA.BAT is the scenario @save/C/KVORTA.BAT"}),
    [](const ::testing::TestParamInfo<OverInput>& i) { return std::string(i.param.name); });

// A path that names no file yet is no input: the output is written.
TEST(Simpc, AnOutputThatIsNoInputIsWritten)
{
    std::string d = inputs_dir("fresh");
    test::SimpcRun r = test::simpc({"-s", d + "k.json", "kvorta", "--trace-file", d + "trace.txt", "--stdout",
                                    "C:\\KVORTA.BAT", "--save", d + "out"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(bytes_of(d + "trace.txt").empty());
    EXPECT_FALSE(bytes_of(d + "out/C/KVORTA.BAT").empty());
    std::filesystem::remove_all(d);
}

// --html to a file that cannot be written: the reason, and 125, whatever
// the diagnosis found.
TEST(Simpc, AReportPageThatCannotBeWrittenSaysWhy)
{
    test::SimpcRun r = test::simpc({"--diagnose", test::mpsnap_capture(), "--html", "/nonexistent/dir/r.html"});
    EXPECT_EQ(r.code, int(simpc::Exit::kExitUsage)) << r.err;
    EXPECT_NE(r.err.find("cannot write /nonexistent/dir/r.html: No such file or directory"), std::string::npos) << r.err;
}
