// Scenario fuzzing: mutated scenarios and option lines, from a fixed seed,
// run against the simpc command.  Each run must end in a clean result (the
// program's own exit), a clean error (simpc's message and code) or a stop by
// the simulated PC; never in a signal, a sanitizer report or a library
// exception that slipped past the schema.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

#include "harness.h"
#include "simpc_run.h"

namespace {

using nlohmann::json;

constexpr int kSeeds = 4;
constexpr int kRunsPerSeed = 60;
// Each seed's runs are split between kParts tests, so that they spread over
// the cores: each draws every run of its seed, in order, and runs its part.
constexpr int kParts = 2;

json file(const char* name)
{
    std::ifstream in(std::string(TEST_SOURCE_DIR) + "/scenarios/" + name);
    return json::parse(in, nullptr, true, true);
}

std::vector<json> bases()
{
    // Every program's default scenario, and machines that reach further.
    std::vector<json> v = {file("kvorta.json"), file("fwload.json"), file("dovikx.json"), file("VELDRAX.json")};
    v.push_back(json::parse(R"({"os": {}, "dovik": [{"segment": "0x300", "nports": 8, "input_size": [64, 128]},
        {"segment": "0x500", "board_address": "0x200000", "window_seg": "0xE000", "message_unterminated": true}],
        "drives": {"C": {"files": {"A.BIN": {"hex": "4D 5A"}, "B.TXT": "text", "C.BIN": {"bytes": [1, 2]}}},
                   "D": {"invalid": true, "fill_after": 10}},
        "keys": [{"text": "ab", "at_ms": 100}, {"key": "Esc", "after_ms": 50}], "mips": 25, "stop_at_ms": 2000})"));
    v.push_back(json::parse(R"({"murlo": {"segment": "0xE000", "mask": "3h", "generate_image": true,
        "boards": [{"slot": 0, "ports": 16, "boot_ms": 10, "ready_on_read": 3, "version": {"major": 7, "suffix": 99}},
                   {"slot": 1, "never_ready": true}]}, "current_drive": "c"})"));
    return v;
}

// Values that probe types, ranges and number forms; half of them
// plausible (small numbers in either form), so that runs get past the schema.
json palette(std::mt19937& rng)
{
    if (rng() % 2) {
        // One draw a statement: the order of draws is the same on every compiler.
        uint32_t limit = rng() % 2 ? 40 : 0x10000;
        uint32_t n = rng() % limit;
        char hex[16];
        std::snprintf(hex, sizeof hex, rng() % 2 ? "0x%X" : "%Xh", n);
        return rng() % 2 ? json(n) : json(hex);
    }
    static const json values[] = {
        -1, 0, 1, 7, 32, 33, 255, 256, 0xFFFF, 0x10000, 0xFFFFFFFFll, 0x100000000ll, 1e300, -1e300, 2.5, 8000.0,
        "0x10", "10h", "0xD000", "D000h", "0xFFFFFFFFFFFFFFFFF", "0x", "h", "abc", "", "Esc", "C:\\X.TXT", true, false,
        nullptr, json::array(), json::object(), json::array({1, 2, 3}), json::object({{"x", 1}}),
        json::array({json::object()}), std::string(300, 'z'), "\x01\x02",
    };
    std::uniform_int_distribution<size_t> pick(0, std::size(values) - 1);
    return values[pick(rng)];
}

// Every value in the tree, as a JSON pointer.
void nodes(const json& j, const json::json_pointer& at, std::vector<json::json_pointer>* out)
{
    out->push_back(at);
    if (j.is_object())
        for (auto& [k, v] : j.items()) nodes(v, at / k, out);
    else if (j.is_array())
        for (size_t i = 0; i < j.size(); ++i) nodes(j[i], at / i, out);
}

// A key of the schema, to plant where it may or may not belong.
std::string schema_key(std::mt19937& rng)
{
    size_t n = 0;
    const simpc::schema::Section* const* all = simpc::schema::sections(&n);
    const simpc::schema::Section& s = *all[rng() % n];
    return s.fields[rng() % s.count].key;
}

void mutate(json& sc, std::mt19937& rng)
{
    std::vector<json::json_pointer> at;
    nodes(sc, json::json_pointer(), &at);
    json::json_pointer p = at[rng() % at.size()];
    json& node = sc[p];
    switch (rng() % 6) {
    case 0:
    case 1:
        if (!p.empty()) node = palette(rng);
        break;
    case 2:  // a key misspelt
        if (node.is_object() && !node.empty()) {
            auto it = node.begin();
            std::advance(it, long(rng() % node.size()));
            std::string k = it.key(), typo = k;
            if (typo.size() > 1) typo.erase(rng() % typo.size(), 1);
            else typo += "_";
            json v = *it;
            node.erase(k);
            node[typo] = v;
        }
        break;
    case 3:  // a key removed
        if (node.is_object() && !node.empty()) node.erase(node.begin());
        break;
    case 4:  // a key of the schema planted here, with a probing value
        if (node.is_object()) {
            std::string k = schema_key(rng);
            node[k] = palette(rng);
        }
        break;
    case 5:  // one entry made a list of two, or a list doubled
        if (node.is_array() && !node.empty()) node.push_back(node[0]);
        else if (!p.empty() && node.is_object()) node = json::array({node, node});
        break;
    }
}

std::vector<std::string> option_line(std::mt19937& rng, const std::string& trace_path)
{
    static const char* numbers[] = {"1", "5", "100", "0x10", "3000", "20000", "0", "abc", "-1", "1e3",
                                    "99999999999999999999", "", "2.5"};
    std::vector<std::string> a;
    bool budget = false;
    int n = int(rng() % 3);
    for (int i = 0; i < n; ++i) {
        switch (rng() % 10) {
        case 0: a.insert(a.end(), {"--until", numbers[rng() % std::size(numbers)]}); break;
        case 1: a.insert(a.end(), {"--budget", numbers[rng() % std::size(numbers)]}); budget = true; break;
        case 2: a.insert(a.end(), {"--runaway", numbers[rng() % std::size(numbers)]}); break;
        case 3: a.insert(a.end(), {"--tail", std::string(rng() % 200, 'x')}); break;
        case 4: a.insert(a.end(), {"--stdout", rng() % 2 ? "C:\\OUT.TXT" : "C:\\*"}); break;
        case 5: a.insert(a.end(), {"--file", "C:\\OUT.TXT"}); break;
        case 6: a.push_back(rng() % 2 ? "--screen" : "--colours"); break;
        case 7: a.push_back("--trace"); break;
        case 8: a.insert(a.end(), {"--trace-file", rng() % 2 ? trace_path : "/nonexistent/t"}); break;
        case 9: a.push_back(rng() % 3 == 0 ? "-i" : rng() % 2 ? "-q" : "--bogus"); break;  // -i: no terminal here
        }
    }
    // Short runs: the fuzz is about input, not about long programs.
    if (!budget) a.insert(a.end(), {"--budget", "1500000"});
    return a;
}

class ScenarioFuzz : public ::testing::TestWithParam<int> {};

TEST_P(ScenarioFuzz, EveryRunEndsCleanly)
{
    const int seed = GetParam() / kParts, part = GetParam() % kParts;
    std::mt19937 rng(0x5EED0000u + unsigned(seed));
    std::vector<json> base = bases();
    std::string tag = std::to_string(getpid());
    std::string sc_path = test::temp_dir() + "fuzz_" + tag + ".json";
    std::string trace_path = test::temp_dir() + "fuzz_trace_" + tag;
    std::string not_mz = test::write_text("MY: not a program", "fuzz_notmz_" + tag + ".exe");
    int results = 0, errors = 0, stops = 0, crashes = 0;
    // SIMPC_FUZZ_RUNS: the runs of each seed, for a longer fuzz by hand.
    int runs = std::getenv("SIMPC_FUZZ_RUNS") ? std::max(1, std::atoi(std::getenv("SIMPC_FUZZ_RUNS"))) : kRunsPerSeed;
    const int first = runs * part / kParts, end = runs * (part + 1) / kParts;
    for (int i = 0; i < end; ++i) {
        json sc = base[rng() % base.size()];
        int mutations = int(rng() % 3);
        for (int m = 0; m < mutations; ++m) mutate(sc, rng);
        std::string text = sc.dump();
        if (rng() % 12 == 0) text = text.substr(0, rng() % (text.size() + 1));  // cut short
        static const char* programs[] = {"kvorta", "fwload", "dovikx", "VELDRAX", "kvorta", "fwload", "dovikx", "VELDRAX", "nosuch"};
        std::string program = rng() % 16 == 0 ? not_mz : programs[rng() % std::size(programs)];
        std::vector<std::string> args = {"-s", sc_path, program};
        for (auto& o : option_line(rng, trace_path)) args.push_back(o);
        if (i < first) continue;  // the other part's run
        std::ofstream(sc_path, std::ios::binary) << text;

        test::SimpcRun r = test::simpc(args);
        std::string what = "run " + std::to_string(i) + ": simpc";
        for (auto& a : args) what += " '" + a + "'";
        what += "\nscenario: " + text.substr(0, 2000) + "\nstderr: " + r.err.substr(0, 2000);
        if (std::getenv("SIMPC_FUZZ_VERBOSE")) std::cout << "run " << i << ": exit " << r.code << ": " << r.err.substr(0, 300) << "\n";
        bool crashed = r.signal != 0 || r.err.find("Sanitizer") != std::string::npos ||
                       r.err.find("runtime error:") != std::string::npos ||
                       r.err.find("json.exception") != std::string::npos ||  // a gap in the schema
                       r.err.find("basic_string") != std::string::npos;
        if (crashed) {
            ++crashes;
            ADD_FAILURE() << "signal " << r.signal << ", " << what;
        } else if (r.code >= 0 && r.code <= 4) ++results;  // the programs' own codes (fwload's 4: a board left unloaded)
        else if (r.code == 120 || r.code == 123 || r.code == 125 || r.code == 126 || r.code == 127) ++errors;
        else if (r.code == 122 || r.code == 124) ++stops;
        else ADD_FAILURE() << "exit code " << r.code << "\n" << what;
    }
    std::remove(sc_path.c_str());
    std::remove(trace_path.c_str());
    std::cout << "fuzz seed " << seed << ", runs " << first << " to " << end - 1 << ": " << results << " clean results, "
              << errors << " clean errors, " << stops << " stops, " << crashes << " crashes\n";
}

INSTANTIATE_TEST_SUITE_P(Seeds, ScenarioFuzz, ::testing::Range(0, kSeeds * kParts));

}  // namespace
