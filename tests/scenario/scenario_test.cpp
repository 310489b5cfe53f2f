// The scenario schema and the memory map: every bad scenario is refused
// before anything runs, with the file, the field and what was expected.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "harness.h"
#include "simpc/devices/dovik.h"
#include "simpc/devices/murlo.h"
#include "simpc_run.h"

namespace {

// Loads the scenario text from a file and builds the machine of it, as
// simpc does; returns the error, or "" when the scenario was taken.
std::string refusal(const std::string& text)
{
    std::string path = test::write_text(text, "scenario_" + std::to_string(getpid()) + ".json");
    try {
        nlohmann::json sc = simpc::load_scenario(path);
        simpc::Simulation sim(std::move(sc), simpc::ScenarioSource(path));
    } catch (const simpc::ScenarioError& e) {
        std::string what = e.what();
        EXPECT_EQ(what.rfind(path + ": ", 0), 0u) << "the message does not begin with the file: " << what;
        return what.substr(std::min(what.size(), path.size() + 2));
    }
    return "";
}

struct Bad {
    const char* name;
    const char* json;
    const char* path;    // the field the message must name first
    const char* expect;  // and a part of what it says
};

void PrintTo(const Bad& b, std::ostream* os) { *os << b.name; }

class BadScenario : public ::testing::TestWithParam<Bad> {};

TEST_P(BadScenario, IsRefusedNamingTheField)
{
    const Bad& b = GetParam();
    std::string why = refusal(b.json);
    ASSERT_FALSE(why.empty()) << "taken: " << b.json;
    EXPECT_EQ(why.rfind(b.path, 0), 0u) << why;
    EXPECT_NE(why.find(b.expect), std::string::npos) << why;
}

const std::string kDeep = std::string(5000, '[') + std::string(5000, ']');
// A list of keys one longer than the most there may be.
const std::string kKeys100001 = [] {
    std::string l;
    for (int i = 0; i < 100001; ++i) l += i ? ",1" : "1";
    return R"({"keys": [)" + l + "]}";
}();
// A per-port list of 33 entries, one more than a driver has ports.
const std::string kInputSize33 = [] {
    std::string l;
    for (int i = 0; i < 33; ++i) l += i ? ", 1" : "1";
    return R"({"dovik": {"input_size": [)" + l + "]}}";
}();
const std::string kDeepInside = "{\"comment\": " + std::string(40, '[') + std::string(40, ']') + "}";

INSTANTIATE_TEST_SUITE_P(
    Schema, BadScenario,
    ::testing::Values(
        // The top level is an object.
        Bad{"top_list", "[1, 2]", "a scenario is a JSON object", "a list"},
        Bad{"top_number", "7", "a scenario is a JSON object", "7"},
        Bad{"top_string", "\"kvorta\"", "a scenario is a JSON object", "\"kvorta\""},
        Bad{"top_null", "null", "a scenario is a JSON object", "null"},
        Bad{"not_json", "{\"os\": {},\n \"budget\": }", "not valid JSON", "line 2"},
        Bad{"empty_file", "", "not valid JSON", "parse error"},
        // Unknown keys, with the nearest known one.
        Bad{"misspelt_top", R"({"curent_drive": "C"})", "curent_drive", "did you mean \"current_drive\""},
        Bad{"misspelt_dovik", R"({"dovik": {"nprots": 4}})", "dovik.nprots", "did you mean \"nports\""},
        Bad{"misspelt_board", R"({"murlo": {"boards": [{"ports": 8}, {"port": 8}]}})", "murlo.boards[1].port",
            "did you mean \"ports\""},
        Bad{"unknown_far_off", R"({"os": {"colour": 1}})", "os.colour", "the keys there are name, empty_chain"},
        // Values out of range are refused, never wrapped.
        Bad{"nports_wraps", R"({"dovik": {"nports": "0x100000010"}})", "dovik.nports", "from 0 to 32"},
        Bad{"ioport_wraps", R"({"dovik": {"ioport": 70000}})", "dovik.ioport", "from 0 to 65535"},
        Bad{"segment_wraps", R"({"dovik": {"segment": "0x10100"}})", "dovik.segment", "256 to 1791"},
        Bad{"mask_wraps", R"({"murlo": {"mask": 511}})", "murlo.mask", "from 0 to 255"},
        Bad{"budget_negative", R"({"budget": -1})", "budget", "got -1"},
        Bad{"budget_huge", R"({"budget": 1e300})", "budget", "got 1e+300"},
        Bad{"budget_zero", R"({"budget": 0})", "budget", "from 1 to"},
        Bad{"fraction", R"({"mips": 2.5})", "mips", "from 1 to 1000"},
        Bad{"mips_zero", R"({"mips": 0})", "mips", "from 1 to 1000"},
        Bad{"stop_negative", R"({"stop_at_ms": -5})", "stop_at_ms", "got -5"},
        Bad{"at_ms_huge", R"({"keys": [{"key": "Esc", "at_ms": 1e30}]})", "keys[0].at_ms", "got 1e+30"},
        Bad{"after_ms_negative", R"({"keys": [{"key": "a"}, {"key": "b", "after_ms": -1}]})", "keys[1].after_ms", "got -1"},
        Bad{"boot_negative", R"({"murlo": {"boards": [{"boot_ms": -1}]}})", "murlo.boards[0].boot_ms", "got -1"},
        Bad{"slot_out", R"({"murlo": {"boards": [{"slot": 9}]}})", "murlo.boards[0].slot", "from 0 to 7"},
        Bad{"slot_negative", R"({"murlo": {"boards": [{"slot": -1}]}})", "murlo.boards[0].slot", "from 0 to 7"},
        Bad{"per_port_entry", R"({"dovik": {"input_size": [100, 200, 70000]}})", "dovik.input_size[2]", "65535"},
        // A list of the wrong length: its length and the lengths allowed.
        Bad{"per_port_empty", R"({"dovik": {"input_size": []}})", "dovik.input_size",
            "or a list of 1 to 32 of them, got an empty list"},
        Bad{"per_port_too_long", kInputSize33.c_str(), "dovik.input_size", "or a list of 1 to 32 of them, got a list of 33"},
        Bad{"drivers_empty", R"({"dovik": []})", "dovik", "or a list of 1 to 24 of them, got an empty list"},
        Bad{"key_at_and_after", R"({"keys": [{"key": "a"}, {"key": "b", "at_ms": 5, "after_ms": 1}]})", "keys[1]",
            "a key entry has \"at_ms\" or \"after_ms\", not both"},
        Bad{"keys_too_many", kKeys100001.c_str(), "keys", "a list of at most 100000 entries, got a list of 100001"},
        // A host path with a NUL in it says so (it named no file, and no reason was given).
        Bad{"capture_nul", R"({"capture": "\u0000"})", "capture", "a host file's path, which holds no NUL character"},
        Bad{"host_file_nul", R"({"drives": {"C": {"files": {"A.BIN": {"host": "a\u0000b"}}}}})",
            "drives.C.files[\"A.BIN\"].host", "a host file's path, which holds no NUL character"},
        Bad{"port_of_a_driver_of_no_ports", R"({"dovik": {"nports": 0, "traffic": [{"rx_per_s": 5}]}})",
            "dovik.traffic[0].port", "port 0 of a driver that has none (its nports is 0)"},
        Bad{"second_driver", R"({"dovik": [{"nports": 4}, {"nports": 40}]})", "dovik[1].nports", "from 0 to 32"},
        // One number syntax everywhere: JSON integers, 0x.. and ..h strings.
        Bad{"hex_without_marker", R"({"murlo": {"segment": "D000"}})", "murlo.segment", "\"0x1F\" or \"1Fh\""},
        Bad{"decimal_string", R"({"drives": {"C": {"free_clusters": "100"}}})", "drives.C.free_clusters", "hex string"},
        Bad{"hex_too_long", R"({"budget": "0x10000000000000000"})", "budget", "got \"0x10000000000000000\""},
        Bad{"bad_hex_digit", R"({"dovik": {"ioport": "0x32G"}})", "dovik.ioport", "got \"0x32G\""},
        // Types.
        Bad{"os_list", R"({"os": []})", "os", "expected an object"},
        Bad{"keys_object", R"({"keys": {"key": "Esc"}})", "keys", "a list"},
        Bad{"flag_number", R"({"os": {"empty_chain": 1}})", "os.empty_chain", "true or false"},
        Bad{"name_too_long", R"({"dovik": {"name": "$$DOVIK2X"}})", "dovik.name", "at most 8 characters"},
        Bad{"key_and_text", R"({"keys": [{"key": "a", "text": "b"}]})", "keys[0]", "either \"key\" or \"text\""},
        Bad{"key_unknown", R"({"keys": [{"key": "F13"}]})", "keys[0].key", "key name"},
        Bad{"drive_letter", R"({"drives": {"CC": {}}})", "drives.CC", "drive letter"},
        Bad{"current_drive_digit", R"({"current_drive": "1"})", "current_drive", "drive letter"},
        Bad{"current_drive_empty", R"({"current_drive": ""})", "current_drive", "a string of 1 to 2 characters"},
        Bad{"drive_empty_key", R"({"drives": {"": {}}})", "drives[\"\"]", "drive letter"},
        Bad{"file_hex_odd", R"({"drives": {"C": {"files": {"A.BIN": {"hex": "4D 5"}}}}})",
            "drives.C.files[\"A.BIN\"].hex", "pairs"},
        Bad{"file_two_forms", R"({"drives": {"C": {"files": {"A.BIN": {"hex": "4D", "bytes": [77]}}}}})",
            "drives.C.files[\"A.BIN\"]", "one of \"hex\", \"bytes\" or \"host\""},
        Bad{"file_byte", R"({"drives": {"C": {"files": {"A.BIN": {"bytes": [77, 256]}}}}})",
            "drives.C.files[\"A.BIN\"].bytes[1]", "from 0 to 255"},
        Bad{"suffix_two_chars", R"({"murlo": {"boards": [{"version": {"suffix": "ab"}}]}})",
            "murlo.boards[0].version.suffix", "one character"},
        Bad{"board_not_4k", R"({"dovik": {"board_address": "0xD8800"}})", "dovik.board_address", "4 KB"},
        // Every section: Veldrane, line changes, the driver lock, traffic, the BIOS, DOS, file names.
        Bad{"veldrane_segment", R"({"veldrane": {"segment": "0x0250"}})", "veldrane.segment", "multiple of 100h"},
        Bad{"veldrane_offset", R"({"veldrane": {"offset": "0xFC0"}})", "veldrane.offset", "from 0 to 4010"},
        Bad{"veldrane_overlap", R"({"veldrane": {"offset": "0x100", "more_data": "0x120"}})", "veldrane.more_data",
            "overlaps the header"},
        Bad{"veldrane_entry", R"({"veldrane": {"serial_entry": "0x10"}})", "veldrane.serial_entry", "1000h to 1FFDh"},
        Bad{"veldrane_65_ports", R"({"veldrane": {"msr": [)" "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,"
            "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0" R"(]}})", "veldrane.msr", "1 to 64"},
        Bad{"veldrane_text_empty", R"({"veldrane": {"receive_text": ""}})", "veldrane.receive_text", "1 to 65535"},
        Bad{"veldrane_diagnostics", R"({"veldrane": {"diagnostics": [true, 1]}})", "veldrane.diagnostics[1]", "true or false"},
        Bad{"veldrane_tick_zero", R"({"veldrane": {"tick_ms": 0}})", "veldrane.tick_ms", "from 1 to 1000"},
        Bad{"line_change_port", R"({"dovik": {"line_changes": [{"at_ms": 5, "port": 32}]}})", "dovik.line_changes[0].port",
            "from 0 to 31"},
        Bad{"line_change_key", R"({"dovik": {"line_changes": [{"at": 5}]}})", "dovik.line_changes[0].at", "unknown key"},
        Bad{"lock_every_zero", R"({"dovik": {"driver_lock": {"every_ms": 0}}})", "dovik.driver_lock.every_ms", "from 1 to"},
        Bad{"lock_hold_text", R"({"dovik": {"driver_lock": {"hold_ms": "ten"}}})", "dovik.driver_lock.hold_ms", "hex string"},
        Bad{"traffic_rate", R"({"dovik": {"traffic": [{"rx_per_s": 10000001}]}})", "dovik.traffic[0].rx_per_s",
            "from 0 to 10000000"},
        Bad{"traffic_port_past_driver", R"({"dovik": {"nports": 4, "traffic": [{"port": 9, "rx_per_s": "0x10"}]}})",
            "dovik.traffic[0].port", "beyond the driver's 4 ports"},
        Bad{"traffic_by_place_past_driver", R"({"dovik": {"nports": 1, "traffic": [{}, {"rx_per_s": 5}]}})",
            "dovik.traffic[1].port", "port 1 is beyond the driver's 1 port (0)"},
        Bad{"traffic_every_not_precise", R"({"dovik": [{}, {"traffic": [{"rx_every": 100}]}]})",
            "dovik[1].traffic[0].rx_every", "needs \"precise\": true"},
        Bad{"bios_no_wait", R"({"bios": {"no_wait": "yes"}})", "bios.no_wait", "true or false"},
        Bad{"bios_unknown", R"({"bios": {"wait": 1}})", "bios.wait", "unknown key"},
        Bad{"dos_memory_top", R"({"dos": {"memory_top": "0x700"}})", "dos.memory_top", "from 2048 to 40960"},
        Bad{"dos_fail_alloc", R"({"dos": {"fail_alloc": [65536]}})", "dos.fail_alloc[0]", "from 0 to 65535"},
        Bad{"dos_files", R"({"dos": {"files": 4}})", "dos.files", "from 5 to 255"},
        Bad{"dos_file_name", R"({"drives": {"C": {"files": {"A?.TXT": "x"}}}})", "drives.C.files[\"A?.TXT\"]",
            "a DOS file name"},
        Bad{"stdout_name", R"({"stdout": "C:\\OUT<.TXT"})", "stdout", "a DOS file name"},
        Bad{"stdout_drive_only", R"({"stdout": "C:"})", "stdout", "a file's DOS path"},
        Bad{"stdout_directory", R"({"stdout": "C:\\LOGS\\"})", "stdout", "a file's DOS path"},
        Bad{"file_under_other_drive", R"({"drives": {"C": {"files": {"D:\\A.TXT": "x"}}, "D": {}}})",
            "drives.C.files[\"D:\\\\A.TXT\"]", "listed under drive C"},
        Bad{"stdout_no_drive", R"({"stdout": "Z:\\X.BAT"})", "stdout", "drive Z:, which the scenario does not have"},
        Bad{"current_drive_missing", R"({"current_drive": "D"})", "current_drive", "not among the scenario's drives"},
        // Rules across the fields of the Dovik board, in the schema.
        Bad{"master_at_odd", R"({"dovik": {"master_at": 2}})", "dovik.master_at", "a multiple of 4"},
        Bad{"master_at_past_ring", R"({"dovik": {"master_at": 64}})", "dovik.master_at", "from 0 to 60"},
        Bad{"pending_past_ring", R"({"dovik": {"pending_requests": 16}})", "dovik.pending_requests", "from 0 to 15"},
        Bad{"reply_ms_text", R"({"dovik": {"reply_ms": "soon"}})", "dovik.reply_ms", "hex string"},
        Bad{"head_past_ring", R"({"dovik": {"input_size": 64, "input_head": [0, 64]}})", "dovik.input_head[1]",
            "port 1's position 64 is past its ring of 64 bytes"},
        Bad{"rings_past_window", R"({"dovik": {"nports": 32, "input_size": 2048}})", "dovik.input_size",
            "of the board's 65536"},
        Bad{"driver_data_past_area", R"({"dovik": {"segment": "0x6F0", "offset": "0xF0"}})", "dovik.segment",
            "lie in 01000h to 06FFFh"},
        Bad{"default_segment_past_area", R"({"dovik": [{}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}]})",
            "dovik[12].offset", "by default 0700h for driver 12"},
        Bad{"board_low_outside", R"({"dovik": {"board_address": "0xA0000"}})", "dovik.board_address", "C0000h to EFFFFh"},
        Bad{"board_in_hma", R"({"dovik": {"board_address": "0x101000"}})", "dovik.board_address", "110000h and above"},
        Bad{"window_not_own", R"({"dovik": {"window_seg": "0xD000"}})", "dovik.window_seg", "the board's own segment (D800h)"},
        Bad{"unterminated_nul", R"({"dovik": {"message": "", "message_unterminated": true}})", "dovik.message_unterminated",
            "not empty"},
        Bad{"two_boards_one_slot", R"({"murlo": {"boards": [{"slot": 1}, {}, {"slot": 3}]}})", "murlo.boards[1].slot",
            "two Murlo boards in slot 1"},
        Bad{"slot_by_place", R"({"murlo": {"boards": [{}, {}, {}, {}, {}, {}, {}, {}, {"slot": 0}]}})", "murlo.boards",
            "at most 8"},
        Bad{"number_overflow", R"({"budget": 1e999})", "not valid JSON", "the number 1e999 is too large"},
        // Nesting: refused while parsing, nothing deeper is ever built.
        Bad{"nested_5000", kDeep.c_str(), "nested deeper than 32 levels", ""},
        Bad{"nested_in_a_value", kDeepInside.c_str(), "nested deeper than 32 levels", ""},
        // The memory map.
        Bad{"murlo_on_video", R"({"murlo": {"segment": "B800h"}})", "murlo.segment (the board memory area) at B8000h",
            "overlaps video memory"},
        Bad{"murlo_on_bios", R"({"murlo": {"segment": "0xF000"}})", "murlo.segment", "overlaps the BIOS"},
        Bad{"two_boards_one_address", R"({"dovik": [{"board_address": "0xD0000"}, {"board_address": "0xD0000"}]})",
            "dovik[1].board_address", "overlaps dovik[0].board_address"},
        Bad{"murlo_over_board", R"({"murlo": {"segment": "0xD800"}, "dovik": {"board_address": "0xD0000"}})",
            "murlo.segment (the board memory area) at D8000h-D8FFFh", "overlaps dovik.board_address"},
        Bad{"two_drivers_one_segment", R"({"dovik": [{"segment": "0x500"}, {"segment": "0x500", "board_address": "0xC0000"}]})",
            "dovik[1].segment", "overlaps dovik[0].segment"},
        Bad{"board_past_4gb", R"({"dovik": {"board_address": "0xFFFFF000"}})", "dovik.board_address",
            "ends past the 4 GB line"},
        Bad{"two_boards_above_1mb", R"({"dovik": [{"board_address": "0x200000"},
                                                  {"board_address": "0x200000", "window_seg": "0xE000"}]})",
            "dovik[1].board_address", "overlaps dovik[0].board_address"},
        Bad{"two_views", R"({"dovik": [{"board_address": "0x200000"}, {"board_address": "0x300000"}]})",
            "dovik[1].window_seg", "overlaps dovik[0].window_seg"}),
    [](const ::testing::TestParamInfo<Bad>& i) { return std::string(i.param.name); });

// A key given twice in one object is refused with both places (the parser
// would keep the second, and the first, 0 here, would never be checked);
// the same key in two objects, in a value or in a comment is no duplicate.
TEST(Scenario, DuplicateKeysAreRefusedWithBothPlaces)
{
    struct Case {
        const char* json;
        const char* refused;  // the message after the file name; nullptr: taken
    };
    const Case cases[] = {
        {R"({"mips": 0, "mips": 10})",
         "mips: the key \"mips\" is given twice, at line 1, column 2 and at line 1, column 13"},
        {"{\"os\": {},\n \"dovik\": {\"traffic\": [{\"port\": 1},\n  {\"port\": 2, \"port\": 3}]}}",
         "dovik.traffic[1].port: the key \"port\" is given twice, at line 3, column 4 and at line 3, column 15"},
        {R"({"drives": {"C": {"files": {"A.TXT": "a", "A.TXT": "b"}}}})",
         "drives.C.files[\"A.TXT\"]: the key \"A.TXT\" is given twice"},
        {R"({"budget": 5, "bud\u0067et": 6})", "budget: the key \"budget\" is given twice"},
        {R"({"murlo": {"boards": [{"ports": 1}, {"ports": 2}]}, "comment": "ports"})", nullptr},
        {"{\"mips\": 5, // \"mips\": 6\n \"comment\": \"\\\"mips\\\": 7\"}", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        std::string why = refusal(c.json);
        if (!c.refused) EXPECT_EQ(why, "");
        else EXPECT_EQ(why.rfind(c.refused, 0), 0u) << why;
    }
}

// A comment ends where the parser ends it, for every check of the text: a
// "//" comment at LF, CR or the end of the text; a NUL byte is refused
// wherever it stands (the parser would end a comment at it, and the
// document at one outside a string); an unclosed "/*" or a lone "/" is
// refused as such.  Once a comment ending in CR hid its next line from the
// duplicate and depth checks, which the parser read.
TEST(Scenario, EveryCheckEndsACommentWhereTheParserDoes)
{
    const std::string deep = std::string(33, '[') + std::string(33, ']');
    struct Case {
        std::string json;
        const char* refused;  // the message after the file name; nullptr: taken
    };
    const Case cases[] = {
        {"{\"mips\": 0, //x\n \"mips\": 10}", "mips: the key \"mips\" is given twice, at line 1, column 2 and at line 2, column 2"},
        {"{\"mips\": 0, //x\r \"mips\": 10}", "mips: the key \"mips\" is given twice, at line 1, column 2 and at line 1, column 18"},
        {"{\"mips\": 0, //x\r\n \"mips\": 10}", "mips: the key \"mips\" is given twice, at line 1, column 2 and at line 2, column 2"},
        {std::string("{\"mips\": 0, //x\0 \"mips\": 10}", 29), "not valid JSON: a NUL byte at line 1, column 16 (JSON holds none)"},
        {std::string("{\"mips\": 10}\0{\"mips\": 0}", 24), "not valid JSON: a NUL byte at line 1, column 13"},
        {std::string("{\"comment\": \"a\0b\"}", 18), "not valid JSON: a NUL byte at line 1, column 15"},
        {"{\"mips\": 10} // \"mips\": 0", nullptr},
        {"{\"mips\": 10} //", nullptr},
        {"{\"mips\": 10} /* \"mips\": 0", "not valid JSON: the comment at line 1, column 14 has no end (*/)"},
        {"{\"mips\": 10} /* *", "not valid JSON: the comment at line 1, column 14 has no end (*/)"},
        {"{\"mips\": 10} /**/", nullptr},
        {"{\"mips\": 10 /* \r\n */ , /**/ \"budget\": 5}", nullptr},
        {"{\"mips\": 10} /", "not valid JSON: a '/' at line 1, column 14 that begins no comment (// or /*)"},
        {"{\"mips\": 10, / \"budget\": 5}", "not valid JSON: a '/' at line 1, column 14 that begins no comment"},
        // Nesting past 32 levels after such a comment is refused before the parse.
        {"{\"comment\": 0, //x\r \"budget\": " + deep + "}", "nested deeper than 32 levels"},
        {"{\"comment\": 0, /* x */ \"budget\": " + deep + "}", "nested deeper than 32 levels"},
        {"{\"comment\": \"x\" // " + deep + "\r}", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        std::string why = refusal(c.json);
        if (!c.refused) EXPECT_EQ(why, "");
        else EXPECT_EQ(why.rfind(c.refused, 0), 0u) << why;
    }
    // The depth check alone, at the same boundaries.
    EXPECT_TRUE(simpc::nested_deeper_than("//x\r" + deep, 32));
    EXPECT_TRUE(simpc::nested_deeper_than("/*x*/" + deep, 32));
    EXPECT_FALSE(simpc::nested_deeper_than("//x" + deep, 32));
    EXPECT_FALSE(simpc::nested_deeper_than("/*x" + deep, 32));
}

// The rules across fields at their limits: each value at the limit, one
// inside it and one past it, taken or refused naming the field.
TEST(Scenario, CrossFieldRulesAtTheirLimits)
{
    struct Case {
        const char* json;
        const char* refused;  // the field the message begins with; nullptr: taken
    };
    const Case cases[] = {
        // The Dovik driver's 754 bytes of data end at 07000h at the most.
        {R"({"dovik": {"segment": "0x600", "offset": "0xD0D"}})", nullptr},
        {R"({"dovik": {"segment": "0x600", "offset": "0xD0E"}})", nullptr},
        {R"({"dovik": {"segment": "0x600", "offset": "0xD0F"}})", "dovik.segment"},
        {R"({"dovik": {"segment": "0x100"}})", nullptr},
        // The message and the rings fill the board's 65536 bytes at the most
        // (the rings from 1000h on).
        {R"({"dovik": {"nports": 1, "input_size": 60000, "output_size": 1439}})", nullptr},
        {R"({"dovik": {"nports": 1, "input_size": 60000, "output_size": 1440}})", nullptr},
        {R"({"dovik": {"nports": 1, "input_size": 60000, "output_size": 1441}})", "dovik.input_size"},
        // A board below 1 MB in C0000h-EFFFFh, above it at 100000h or from 110000h on.
        {R"({"dovik": {"board_address": "0xBF000"}})", "dovik.board_address"},
        {R"({"dovik": {"board_address": "0xC0000"}})", nullptr},
        {R"({"dovik": {"board_address": "0xE0000"}})", nullptr},
        {R"({"dovik": {"board_address": "0xE1000"}})", "dovik.board_address"},
        {R"({"dovik": {"board_address": "0x100000"}})", nullptr},
        {R"({"dovik": {"board_address": "0x101000"}})", "dovik.board_address"},
        {R"({"dovik": {"board_address": "0x10F000"}})", "dovik.board_address"},
        {R"({"dovik": {"board_address": "0x110000"}})", nullptr},
        // The view of a board above 1 MB: a 4 KB aligned segment in C000h to E000h.
        {R"({"dovik": {"board_address": "0x200000", "window_seg": "0xBF00"}})", "dovik.window_seg"},
        {R"({"dovik": {"board_address": "0x200000", "window_seg": "0xC000"}})", nullptr},
        {R"({"dovik": {"board_address": "0x200000", "window_seg": "0xE000"}})", nullptr},
        {R"({"dovik": {"board_address": "0x200000", "window_seg": "0xE100"}})", "dovik.window_seg"},
        {R"({"dovik": {"board_address": "0x200000", "window_seg": "0xD080"}})", "dovik.window_seg"},
        // A ring position inside its ring; traffic on the driver's ports.
        {R"({"dovik": {"input_size": 64, "input_head": 63, "output_size": 64, "output_tail": 63}})", nullptr},
        {R"({"dovik": {"input_size": 64, "input_head": 64}})", "dovik.input_head"},
        {R"({"dovik": {"output_size": 64, "output_tail": [0, 64]}})", "dovik.output_tail[1]"},
        {R"({"dovik": {"nports": 4, "traffic": [{"port": 3, "rx_per_s": 1}]}})", nullptr},
        {R"({"dovik": {"nports": 4, "traffic": [{"port": 4, "rx_per_s": 1}]}})", "dovik.traffic[0].port"},
        // The Veldrane entry point (offset 40h + serial_entry) in 1000h to 1FFDh.
        {R"({"veldrane": {"serial_entry": "0xFBF"}})", "veldrane.serial_entry"},
        {R"({"veldrane": {"serial_entry": "0xFC0"}})", nullptr},
        {R"({"veldrane": {"serial_entry": "0x1FBD"}})", nullptr},
        {R"({"veldrane": {"serial_entry": "0x1FBE"}})", "veldrane.serial_entry"},
        // The header (86 bytes at offset), the counters (1028) and the settings (256) apart.
        {R"({"veldrane": {"offset": "0x100", "more_data": "0x156", "extra_ptr": "0x55A"}})", nullptr},
        {R"({"veldrane": {"offset": "0x100", "more_data": "0x155", "extra_ptr": "0x600"}})", "veldrane.more_data"},
        {R"({"veldrane": {"offset": "0x100", "more_data": "0x156", "extra_ptr": "0x559"}})", "veldrane.extra_ptr"},
        {R"({"veldrane": {"offset": "0x500", "more_data": "0xFC", "extra_ptr": "0x600"}})", nullptr},
        {R"({"veldrane": {"offset": "0x500", "more_data": "0xFD", "extra_ptr": "0x600"}})", "veldrane.more_data"},
        {R"({"veldrane": {"offset": "0x100", "more_data": "0x600", "extra_ptr": "0x000"}})", nullptr},
        {R"({"veldrane": {"offset": "0x100", "more_data": "0x600", "extra_ptr": "0x001"}})", "veldrane.extra_ptr"},
        // A replayed capture brings its own system and drivers: with none of them.
        {R"({"capture": "x.dat", "os": {}})", "\"capture\" rebuilds"},
        {R"({"capture": "x.dat", "dovik": {}})", "\"capture\" rebuilds"},
        {R"({"capture": "x.dat", "veldrane": {}})", "\"capture\" rebuilds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        std::string why = refusal(c.json);
        if (!c.refused) {
            EXPECT_EQ(why, "");
            continue;
        }
        EXPECT_EQ(why.rfind(c.refused, 0), 0u) << why;
    }
}

// The same values in each of the number forms, in fields of every section.
TEST(Scenario, OneNumberSyntaxEverywhere)
{
    for (const char* free : {"20000", "\"0x4E20\"", "\"4E20h\"", "20000.0"}) {
        std::string text = std::string(R"({"drives": {"C": {"free_clusters": )") + free +
                           R"(}}, "murlo": {"segment": "0xD000", "mask": "3h", "boards": [{"slot": "0x1"}]},
                              "dovik": {"ioport": "2C0h", "nports": "0x8", "board_address": 917504},
                              "keys": [{"key": "Esc", "at_ms": "0x10"}], "mips": "0xA"})";
        ASSERT_EQ(refusal(text), "") << free;
        std::string path = test::write_text(text, "forms_" + std::to_string(getpid()) + ".json");
        simpc::Simulation sim(simpc::load_scenario(path), simpc::ScenarioSource(path));
        EXPECT_EQ(sim.dos().drive('C').free_clusters, 20000) << free;
        auto* murlo = sim.device<simpc::MurloBoards>();
        ASSERT_NE(murlo, nullptr);
        EXPECT_EQ(murlo->segment(), 0xD000);
        EXPECT_EQ(murlo->presence(), 3);
        EXPECT_NE(murlo->board(1), nullptr);
        auto* dovik = sim.device<simpc::DovikDriver>();
        ASSERT_NE(dovik, nullptr);
        EXPECT_EQ(dovik->board_address(), 0xE0000u);
    }
}

TEST(Scenario, NumberForms)
{
    struct Case {
        nlohmann::json v;
        std::optional<uint64_t> want;
    };
    const Case cases[] = {
        {0, 0u},          {65535, 65535u},   {"0x0", 0u},          {"0XfF", 255u},  {"FFh", 255u},
        {"0ffH", 255u},   {1000.0, 1000u},   {"0xFFFFFFFFFFFFFFFF", UINT64_MAX},  {-1, std::nullopt},
        {2.5, std::nullopt},  {1e20, std::nullopt},  {"12", std::nullopt},  {"0x", std::nullopt},
        {"h", std::nullopt},  {" 0x1", std::nullopt},  {"0x1 ", std::nullopt},  {"0x10000000000000000", std::nullopt},
        {true, std::nullopt}, {nullptr, std::nullopt}, {nlohmann::json::array(), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(simpc::parse_number(c.v), c.want) << c.v.dump();
}

// The scenarios the suite ships all pass the schema.
TEST(Scenario, ShippedScenariosAreValid)
{
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator(std::string(TEST_SOURCE_DIR) + "/scenarios")) {
        if (e.path().extension() != ".json") continue;
        ++n;
        EXPECT_NO_THROW(simpc::Simulation(simpc::load_scenario(e.path().string()))) << e.path();
    }
    EXPECT_GE(n, 3);
}

// Each default the schema holds is a value the schema itself takes: a
// number in its range (each port's, for a per-port list) that its rule
// passes, a text of an allowed length.  A default mistyped out of range
// would give every scenario without the key a machine no scenario could ask for.
TEST(Scenario, EveryDefaultPassesItsOwnField)
{
    using simpc::schema::Kind;
    size_t count = 0;
    const simpc::schema::Section* const* all = simpc::schema::sections(&count);
    int defaults = 0;
    for (size_t i = 0; i < count; ++i)
        for (const auto& f : *all[i]) {
            if (!f.has_default) continue;
            ++defaults;
            std::string where = std::string(all[i]->name) + "." + f.key;
            const simpc::schema::Field& v = f.kind == Kind::one_or_list ? *f.item : f;
            switch (v.kind) {
            case Kind::integer:
                EXPECT_GE(f.default_number, v.lo) << where;
                EXPECT_LE(f.default_number, v.hi) << where;
                if (v.rule) EXPECT_EQ(v.rule(nlohmann::json(f.default_number)), "") << where;
                break;
            case Kind::flag: EXPECT_LE(f.default_number, 1u) << where; break;
            case Kind::character: EXPECT_LE(f.default_number, 0xFFu) << where; break;
            case Kind::text: {
                ASSERT_NE(f.default_text, nullptr) << where;
                size_t n = std::strlen(f.default_text);
                // An empty text stands for none (counting bytes), as a key left out does.
                if (n) EXPECT_GE(n, v.lo) << where;
                EXPECT_LE(n, v.hi) << where;
                if (v.rule) EXPECT_EQ(v.rule(nlohmann::json(f.default_text)), "") << where;
                break;
            }
            default: ADD_FAILURE() << where << ": a default of a kind that takes none";
            }
        }
    EXPECT_GT(defaults, 80);
}

// The reader of a section's fields: the scenario's value, else the
// schema's default; a per-port list gives ports beyond it its last entry.
// Asking it for a key the section lacks, for the default of a key that
// has none, or with a default of one's own for a key whose default the
// schema holds, is the caller's fault and throws.
TEST(Scenario, FieldsReadTheValueElseTheSchemasDefault)
{
    nlohmann::json v = nlohmann::json::parse(R"({"nports": "0x0C", "msr": [1, 2], "t_char": 7, "diag1": [],
                                                 "diagnostics": [true, false], "name": "VX"})");
    simpc::Fields f(v, "veldrane");
    EXPECT_EQ(f.number("nports"), 12u);
    EXPECT_EQ(f.number("offset"), 0x0040u);  // the schema's
    EXPECT_EQ(f.text("name"), "VX");
    EXPECT_EQ(f.text("revision"), "V1.42");
    struct Port {
        const char* key;
        int port;
        uint64_t want;
    };
    for (const Port& p : {Port{"msr", 0, 1}, Port{"msr", 1, 2}, Port{"msr", 40, 2}, Port{"t_char", 63, 7},
                          Port{"msr_high", 5, 0xA5}, Port{"diag1", 3, 0}})
        EXPECT_EQ(f.per_port(p.key, p.port), p.want) << p.key << " port " << p.port;
    EXPECT_TRUE(f.per_port_flag("diagnostics", 0));
    EXPECT_FALSE(f.per_port_flag("diagnostics", 9));
    nlohmann::json none = nlohmann::json::object();
    EXPECT_TRUE(simpc::Fields(none, "veldrane").per_port_flag("diagnostics", 9));
    EXPECT_EQ(f.number("sysdat", 0x1234), 0x1234u);  // worked out by the caller

    EXPECT_THROW(f.number("no_such_key"), std::logic_error);
    EXPECT_THROW(f.number("sysdat"), std::logic_error);
    EXPECT_THROW(f.number("offset", 0x40), std::logic_error);
    EXPECT_THROW(simpc::Fields(v, "no such section"), std::logic_error);
}

// What the BIOS, DOS and the OS are handed: the scenario's values, numbers
// as integers however written, the schema's defaults for the keys left out
// (in the objects, lists and maps below too), and no value for a key whose
// default the machine works out or that has none.
TEST(Scenario, CompletedPartsHoldEveryDefaultAndIntegers)
{
    nlohmann::json sc = nlohmann::json::parse(R"({"comment": "c", "mips": "0x14", "current_drive": "d:",
        "drives": {"d": {"free_clusters": "10h", "files": {"A.BIN": {"bytes": ["0x4D", 90]}, "B.TXT": "b"}}},
        "keys": [{"key": "Esc", "after_ms": "64h"}, {"text": "ab"}]})");
    simpc::check_scenario(sc, "t.json");
    nlohmann::json top = simpc::schema::completed(sc, simpc::schema::top());
    const nlohmann::json none = nlohmann::json::object();
    EXPECT_EQ(top["mips"], 20);
    EXPECT_EQ(top["current_drive"], "d:");
    EXPECT_EQ(top["comment"], "c");
    const nlohmann::json& d = top["drives"]["d"];
    EXPECT_EQ(d["free_clusters"], 16);
    EXPECT_EQ(d["bytes_per_sector"], simpc::Fields(none, "drive").number("bytes_per_sector"));
    EXPECT_EQ(d["invalid"], false);
    EXPECT_FALSE(d.contains("fill_after"));  // none: the drive takes what the host bounds
    EXPECT_EQ(d["files"]["A.BIN"]["bytes"], nlohmann::json::parse("[77, 90]"));
    EXPECT_EQ(d["files"]["B.TXT"], "b");
    EXPECT_EQ(top["keys"][0]["after_ms"], 100);
    EXPECT_FALSE(top["keys"][1].contains("at_ms"));  // right after the key before it
    EXPECT_FALSE(top.contains("stop_at_ms"));
    EXPECT_FALSE(top.contains("dos"));  // an object is there when the scenario has it

    // An object the scenario leaves out, completed, is the section's defaults.
    nlohmann::json dos = simpc::schema::completed(none, simpc::schema::section("dos"));
    for (const char* k : {"memory_top", "files", "date"}) EXPECT_EQ(dos[k], simpc::Fields(none, "dos").number(k)) << k;
    EXPECT_FALSE(dos.contains("fail_alloc"));

    // A per-port list stays a list, its entries integers; a character its code.
    nlohmann::json v = nlohmann::json::parse(R"({"msr": ["0x10", 32], "t_char": "7h"})");
    nlohmann::json vc = simpc::schema::completed(v, simpc::schema::section("veldrane"));
    EXPECT_EQ(vc["msr"], nlohmann::json::parse("[16, 32]"));
    EXPECT_EQ(vc["t_char"], 7);
    EXPECT_EQ(vc["msr_high"], simpc::Fields(v, "veldrane").per_port("msr_high", 0));
    EXPECT_EQ(vc["diagnostics"], true);
    nlohmann::json version = nlohmann::json::parse(R"({"suffix": "b"})");
    EXPECT_EQ(simpc::schema::completed(version, simpc::schema::section("version"))["suffix"], int('b'));
}

// A drive the scenario does not describe, C: or one a file is put on, has
// the schema's drive defaults: DOS holds none of its own.
TEST(Scenario, AnUndescribedDriveTakesTheSchemasDefaults)
{
    simpc::Simulation sim(nlohmann::json::parse(R"({"drives": {"E": {"total_clusters": 7}}})"));
    sim.dos().put_file("F:\\X.TXT", {'x'});
    nlohmann::json none = nlohmann::json::object();
    simpc::Fields want(none, "drive");
    for (char letter : {'C', 'F'}) {
        const simpc::Drive& d = sim.dos().drive(letter);
        EXPECT_EQ(d.bytes_per_sector, want.number("bytes_per_sector")) << letter;
        EXPECT_EQ(d.sectors_per_cluster, want.number("sectors_per_cluster")) << letter;
        EXPECT_EQ(d.total_clusters, want.number("total_clusters")) << letter;
        EXPECT_EQ(d.free_clusters, want.number("free_clusters")) << letter;
        EXPECT_FALSE(d.invalid) << letter;
    }
    EXPECT_EQ(sim.dos().drive('E').total_clusters, 7);
    EXPECT_EQ(sim.dos().drive('E').free_clusters, want.number("free_clusters"));
}

// The top level holds the schema's own keys and those each device declares
// beside itself, every key once; the sections the keys lead to, the
// devices' among them, are each found by a name of their own, a word (as
// simpc --scenario-keys takes it).
TEST(Scenario, TheDevicesKeysAreGatheredIntoTheSchema)
{
    std::set<std::string> keys;
    for (const auto& f : simpc::schema::top()) EXPECT_TRUE(keys.insert(f.key).second) << f.key << " twice";
    for (const simpc::schema::Part* p : simpc::schema::device_parts())
        for (size_t i = 0; i < p->count; ++i) EXPECT_EQ(keys.count(p->keys[i].key), 1u) << p->keys[i].key;
    size_t count = 0;
    const simpc::schema::Section* const* all = simpc::schema::sections(&count);
    ASSERT_GT(count, 0u);
    EXPECT_EQ(all[0], &simpc::schema::top());
    std::set<std::string> names;
    for (size_t i = 0; i < count; ++i) {
        std::string name = all[i]->name;
        EXPECT_TRUE(names.insert(name).second) << name << " twice";
        EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string::npos) << name;
        EXPECT_EQ(&simpc::schema::section(name.c_str()), all[i]) << name;
    }
    for (const char* s : {"dovik", "traffic", "line_change", "driver_lock", "murlo", "murlo_board", "version", "veldrane"})
        EXPECT_EQ(names.count(s), 1u) << s;
}

// docs/scenarios.md names every key the schema knows, in backquotes.
TEST(Scenario, DocumentationNamesEveryKey)
{
    std::ifstream in(std::string(TEST_SOURCE_DIR) + "/docs/scenarios.md");
    std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(doc.empty());
    size_t count = 0;
    const simpc::schema::Section* const* all = simpc::schema::sections(&count);
    std::set<std::string> keys;
    for (size_t i = 0; i < count; ++i)
        for (const auto& f : *all[i]) keys.insert(f.key);
    EXPECT_GT(keys.size(), 50u);
    for (const auto& k : keys) EXPECT_NE(doc.find("`" + k + "`"), std::string::npos) << "docs/scenarios.md lacks `" << k << "`";
}

// --- docs/scenarios.md's tables held to the schema ---------------------

// The numbers of a cell in order: decimal (1,000 with commas or not), hex
// with an h ("FFFFh", "0800h") or 0x.
std::vector<uint64_t> numbers_of(const std::string& cell)
{
    static const std::regex number(R"(0x[0-9A-Fa-f]+|\b[0-9A-F]+h\b|\b\d{1,3}(?:,\d{3})+\b|\b\d+\b)");
    std::vector<uint64_t> out;
    for (auto it = std::sregex_iterator(cell.begin(), cell.end(), number); it != std::sregex_iterator(); ++it) {
        std::string t = it->str();
        if (t.rfind("0x", 0) == 0) out.push_back(std::stoull(t.substr(2), nullptr, 16));
        else if (t.back() == 'h') out.push_back(std::stoull(t.substr(0, t.size() - 1), nullptr, 16));
        else {
            t.erase(std::remove(t.begin(), t.end(), ','), t.end());
            out.push_back(std::stoull(t));
        }
    }
    return out;
}

// The numbers a Value cell gives of a key, in order.
std::vector<uint64_t> range_numbers(const simpc::schema::Field& f)
{
    using simpc::schema::Kind;
    switch (f.kind) {
    case Kind::integer: return f.hi == UINT64_MAX ? std::vector<uint64_t>{f.lo} : std::vector<uint64_t>{f.lo, f.hi};
    case Kind::text:
        if (f.lo == f.hi) return {f.lo};
        return f.lo == 0 ? std::vector<uint64_t>{f.hi} : std::vector<uint64_t>{f.lo, f.hi};
    case Kind::list: {
        std::vector<uint64_t> v{f.hi};
        if (f.item->kind == Kind::integer) v.insert(v.end(), {f.item->lo, f.item->hi});
        return v;
    }
    case Kind::one_or_list: {
        std::vector<uint64_t> v = range_numbers(*f.item);
        v.insert(v.end(), {1, f.hi});
        return v;
    }
    case Kind::character: return {0, 255};
    default: return {};
    }
}

// The words a Value cell says of the key's kind (an integer's none), and
// those it may not say.
std::set<std::string> kind_words(const simpc::schema::Field& f)
{
    using simpc::schema::Kind;
    switch (f.kind) {
    case Kind::integer: return {};
    case Kind::flag: return {"true or false"};
    case Kind::text: return {"characters"};
    case Kind::list: return {"list"};
    case Kind::one_or_list: {
        std::set<std::string> w = kind_words(*f.item);
        w.insert("list");
        return w;
    }
    case Kind::character: return {"a character"};
    default: return {"object"};
    }
}
bool says_its_kind(const simpc::schema::Field& f, const std::string& cell)
{
    std::set<std::string> want = kind_words(f);
    for (const char* w : {"true or false", "characters", "list", "a character", "object"})
        if ((cell.find(w) != std::string::npos) != (want.count(w) > 0)) return false;
    return true;
}

// Whether a Default cell says the schema's default of f.
bool same_default(const simpc::schema::Field& f, const std::string& cell)
{
    using simpc::schema::Kind;
    std::string bare = cell;
    bare.erase(std::remove(bare.begin(), bare.end(), '`'), bare.end());
    const simpc::schema::Field& one = f.kind == Kind::one_or_list ? *f.item : f;
    if (f.worked_out) return bare == f.worked_out;
    if (!f.has_default) return cell == "—";
    bool quoted = cell.size() > 2 && cell.front() == '`' && cell.back() == '`';
    if (!quoted) return !f.default_text && one.kind == Kind::integer && numbers_of(cell) == std::vector<uint64_t>{f.default_number};
    nlohmann::json v = nlohmann::json::parse(bare, nullptr, false);
    if (f.default_text) return v.is_string() && v == f.default_text;
    if (one.kind == Kind::flag) return v.is_boolean() && v.get<bool>() == (f.default_number != 0);
    return one.kind == Kind::character && v.is_string() && v.get<std::string>().size() == 1 &&
           uint8_t(v.get<std::string>()[0]) == f.default_number;
}

// Where the cells of one key's row differ from the schema: "" when they agree.
std::string row_fault(const simpc::schema::Field& f, const std::string& value, const std::string& def)
{
    using simpc::schema::Kind;
    std::string at = std::string("`") + f.key + "`: ";
    if (numbers_of(value) != range_numbers(f) || !says_its_kind(f, value) ||
        (f.kind == Kind::integer && (f.hi == UINT64_MAX) != (value.find(" up") != std::string::npos)))
        return at + "Value \"" + value + "\", the schema: " + simpc::schema::value_text(f);
    std::string d = simpc::schema::default_shown(f);
    return same_default(f, def) ? "" : at + "Default \"" + def + "\", the schema: " + (d.empty() ? "none" : d);
}

// What in a text of docs/scenarios.md's kind differs from the schema: each
// section's table ("| SECTION key | Value | Default | Meaning |") with a row
// for each of its keys and no other, the Value and Default of each as the
// schema holds them.
std::vector<std::string> doc_table_faults(const std::string& doc)
{
    std::map<std::string, std::map<std::string, std::pair<std::string, std::string>>> tables;
    std::vector<std::string> faults;
    std::istringstream in(doc);
    static const std::regex head(R"(^\| (\w+) key \| Value \| Default \| Meaning \|$)");
    static const std::regex row(R"(^\| `(\w+)` \| ([^|]*) \| ([^|]*) \| .* \|$)");
    std::string section;
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_match(line, m, head)) {
            section = m[1];
            if (tables.count(section)) faults.push_back("two tables of " + section);
            tables[section];
        } else if (section.empty() || line.rfind("|---", 0) == 0) {
            continue;
        } else if (std::regex_match(line, m, row)) {
            if (!tables[section].emplace(m[1], std::make_pair(m[2].str(), m[3].str())).second)
                faults.push_back(section + ": two rows of `" + m[1].str() + "`");
        } else {
            if (line.rfind("|", 0) == 0) faults.push_back(section + ": a row not of | `key` | Value | Default | Meaning |: " + line);
            section.clear();
        }
    }
    size_t count = 0;
    const simpc::schema::Section* const* all = simpc::schema::sections(&count);
    for (size_t i = 0; i < count; ++i) {
        std::string name = all[i]->name;
        auto t = tables.find(name);
        if (t == tables.end()) {
            faults.push_back("no table of " + name);
            continue;
        }
        std::set<std::string> keys;
        for (const auto& f : *all[i]) {
            keys.insert(f.key);
            auto r = t->second.find(f.key);
            if (r == t->second.end()) faults.push_back(name + ": no row of `" + f.key + "`");
            else if (std::string why = row_fault(f, r->second.first, r->second.second); !why.empty()) faults.push_back(name + ": " + why);
        }
        for (const auto& [k, cells] : t->second)
            if (!keys.count(k)) faults.push_back(name + ": `" + k + "` is no key of the schema");
        tables.erase(t);
    }
    for (const auto& [name, rows] : tables) faults.push_back("a table of " + name + ", which the schema has no section of");
    return faults;
}

std::string scenarios_doc()
{
    std::ifstream in(std::string(TEST_SOURCE_DIR) + "/docs/scenarios.md");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// docs/scenarios.md has a table of each section of the schema, a row for
// each key with what the key takes and its default as the schema holds them.
TEST(Scenario, DocumentationTablesHoldTheSchemasKeysRangesAndDefaults)
{
    std::string doc = scenarios_doc();
    ASSERT_FALSE(doc.empty());
    for (const std::string& f : doc_table_faults(doc)) ADD_FAILURE() << "docs/scenarios.md: " << f;
}

// The check finds each kind of difference: a default, a range, a kind, a
// key missing or one the schema lacks, a worked-out default said otherwise,
// a section without its table.
TEST(Scenario, DocumentationTableCheckFindsEachDifference)
{
    std::string doc = scenarios_doc();
    struct Edit {
        const char* from;
        const char* to;
        const char* fault;  // a part of the fault it must bring
    };
    const Edit edits[] = {
        {"| `hold_ms` | 0 to 1,000,000,000 | 10 |", "| `hold_ms` | 0 to 1,000,000,000 | 20 |", "driver_lock: `hold_ms`: Default \"20\""},
        {"| `nports` | 0 to 32 | 16 |", "| `nports` | 0 to 31 | 16 |", "dovik: `nports`: Value \"0 to 31\""},
        {"| `budget` | 1 up |", "| `budget` | 1 to 2 |", "scenario: `budget`: Value"},
        {"| `name` | at most 8 characters | `\"$$DOVIK2\"` |", "| `name` | at most 8 characters | `\"$$DOVIK3\"` |",
         "dovik: `name`: Default"},
        {"| `never_ready` | true or false | `false` |", "| `never_ready` | true or false | `true` |", "murlo_board: `never_ready`: Default"},
        {"| `memory_top` | 0800h to A000h | A000h |", "| `memory_top` | 0800h to A000h | — |", "dos: `memory_top`: Default \"—\""},
        {"| `fill_after` | 0 to FFFFFFFFh | — |", "| `fill_after` | 0 to FFFFFFFFh | 0 |", "drive: `fill_after`: Default \"0\""},
        {"| `suffix` | a character or 0 to 255 | `\"a\"` |", "| `suffix` | a character or 0 to 255 | `\"b\"` |", "version: `suffix`: Default"},
        {"| `msr` | 0 to FFh, or a list of 1 to 64 |", "| `msr` | 0 to FFh |", "veldrane: `msr`: Value"},
        {"| `first_ms` | 0 to 1,000,000,000 | every_ms |", "| `first_ms` | 0 to 1,000,000,000 | 1000 |", "driver_lock: `first_ms`: Default"},
        {"| `tick_ms` | 1 to 1000 | 10 |", "| `tick_ms` | 1 to 1000 characters | 10 |", "veldrane: `tick_ms`: Value"},
        {"| `phase_us` |", "| `phase_ms` |", "traffic: no row of `phase_us`"},
        {"| `phase_us` |", "| `phase_ms` |", "traffic: `phase_ms` is no key of the schema"},
        {"| line_change key |", "| line change key |", "no table of line_change"},
    };
    for (const Edit& e : edits) {
        std::string edited = doc;
        size_t at = edited.find(e.from);
        ASSERT_NE(at, std::string::npos) << e.from;
        edited.replace(at, std::strlen(e.from), e.to);
        std::vector<std::string> faults = doc_table_faults(edited);
        bool found = std::any_of(faults.begin(), faults.end(), [&](const std::string& f) { return f.find(e.fault) != std::string::npos; });
        EXPECT_TRUE(found) << e.to << ": no fault \"" << e.fault << "\" among " << ::testing::PrintToString(faults);
    }
}

}  // namespace
