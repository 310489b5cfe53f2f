// The diskette's READ.ME against the programs it describes: VELDRAX's
// parameters are those its help lists, and mpsnap's sample run prints the
// lines READ.ME shows for it, each whole (at the left margin, as the
// program's lines are up to 79 characters).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <regex>
#include <sstream>

#include "fwload/exit_codes.h"
#include "harness.h"
#include "kvorta/exit_codes.h"
#include "mpsnap/exit_codes.h"
#include "simpc/scenario.h"
#include "veldrax/exit_codes.h"

namespace {

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        lines.push_back(l);
    }
    return lines;
}

std::vector<std::string> readme()
{
    std::ifstream in(std::string(TEST_SOURCE_DIR) + "/dist/READ.ME");
    std::stringstream s;
    s << in.rdbuf();
    auto lines = lines_of(s.str());
    EXPECT_GT(lines.size(), 100u) << "dist/READ.ME not read";
    return lines;
}

// The lines of READ.ME from the one that starts with `first` to the next
// underlined heading.
std::vector<std::string> section(const std::string& first)
{
    auto all = readme();
    std::vector<std::string> out;
    bool in = false;
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].rfind(first, 0) == 0) in = true;
        else if (in && i + 1 < all.size() && !all[i + 1].empty() && all[i + 1].find_first_not_of('-') == std::string::npos)
            break;
        if (in) out.push_back(all[i]);
    }
    return out;
}

std::string lower(std::string s)
{
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A program's exit codes as its header writes them: code -> meaning.
using Codes = std::map<int, std::string>;
#define EXIT_CODE_ROW(name, code, meaning) {code, meaning},
const struct {
    const char* heading;  // its section of READ.ME
    const char* manual;   // docs/...
    Codes codes;
} kPrograms[] = {
    {"VELDRAX - ", "VELDRAX.md", {VELDRAX_EXIT_CODES(EXIT_CODE_ROW)}},
    {"MPSNAP - ", "mpsnap.md", {MPSNAP_EXIT_CODES(EXIT_CODE_ROW)}},
    {"KVORTA - ", "kvorta.md", {KVORTA_EXIT_CODES(EXIT_CODE_ROW)}},
    {"FWLOAD - ", "fwload.md", {FWLOAD_EXIT_CODES(EXIT_CODE_ROW)}},
};
#undef EXIT_CODE_ROW

// Each program's exit codes, as its header names them, are those READ.ME's
// section lists ("Exit code N:") and those of the manual's table, each row
// beginning with the header's meaning.
TEST(DistReadme, ExitCodesAreThoseTheProgramsName)
{
    for (const auto& p : kPrograms) {
        std::set<int> listed, named;
        for (const auto& [code, meaning] : p.codes) named.insert(code);
        std::smatch m;
        for (const std::string& line : section(p.heading))
            if (std::regex_search(line, m, std::regex("^  Exit code ([0-9]+):"))) listed.insert(std::stoi(m[1]));
        EXPECT_EQ(listed, named) << p.heading << "in READ.ME";

        std::ifstream in(std::string(TEST_SOURCE_DIR) + "/docs/" + p.manual);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto at = text.find("| Exit code | Meaning |");
        ASSERT_NE(at, std::string::npos) << "no table of exit codes in docs/" << p.manual;
        std::string table = text.substr(at, text.find("\n\n", at) - at);
        Codes rows;
        std::regex row("\n\\| ([0-9]+) \\| (.*) \\|(?=\n|$)");
        for (auto it = std::sregex_iterator(table.begin(), table.end(), row); it != std::sregex_iterator(); ++it)
            rows[std::stoi((*it)[1])] = (*it)[2];
        ASSERT_EQ(rows.size(), p.codes.size()) << "docs/" << p.manual;
        for (const auto& [code, meaning] : p.codes) {
            ASSERT_EQ(rows.count(code), 1u) << "docs/" << p.manual << ": no row for exit code " << code;
            EXPECT_EQ(rows[code].rfind(meaning, 0), 0u) << "docs/" << p.manual << ", exit code " << code << ": \""
                                                      << rows[code] << "\" does not begin \"" << meaning << "\"";
        }
    }
}

TEST(DistReadme, VeldraxParametersAreThoseOfItsHelp)
{
    auto sim = test::run("VELDRAX", {{"os", nlohmann::json::object()}}, "/h");
    ASSERT_TRUE(sim->machine().exited()) << sim->machine().stop_reason();
    std::vector<std::string> help;  // "/H", "/l", "/x"
    std::regex param("^  (/[A-Za-z]+): ");
    for (const auto& l : lines_of(sim->dos().stdout_bytes())) {
        std::smatch m;
        if (std::regex_search(l, m, param)) help.push_back(m[1]);
    }
    ASSERT_EQ(help.size(), 3u) << sim->dos().stdout_bytes();

    auto text = section("VELDRAX - ");
    ASSERT_FALSE(text.empty()) << "no VELDRAX section";
    std::string usage;
    std::vector<std::string> listed;
    std::regex item("^  (/[A-Za-z]+)  +");
    for (const auto& l : text) {
        if (l.rfind("  VELDRAX [", 0) == 0) usage = l;
        std::smatch m;
        if (std::regex_search(l, m, item)) listed.push_back(m[1]);
    }
    ASSERT_FALSE(usage.empty()) << "no usage line in the VELDRAX section";
    EXPECT_EQ(listed, help) << "READ.ME's parameters of VELDRAX are not those of VELDRAX /h";
    for (const auto& p : help)
        if (lower(p) != "/h") EXPECT_NE(usage.find("[" + p + "]"), std::string::npos) << usage << " lacks " << p;
}

TEST(DistReadme, MpsnapSampleRunPrintsTheLinesShown)
{
    // The sample command line, and the lines READ.ME shows after it.
    auto text = section("MPSNAP - ");
    std::string tail;
    std::vector<std::string> shown;
    for (size_t i = 0; i < text.size(); ++i) {
        if (tail.empty() && text[i].rfind("  MPSNAP /N:", 0) == 0) tail = text[i].substr(9);
        if (shown.empty() && text[i].rfind("MPSNAP: capture 1 of ", 0) == 0)
            for (size_t j = i; j < text.size() && !text[j].empty(); ++j) shown.push_back(text[j]);
    }
    ASSERT_FALSE(tail.empty()) << "no sample MPSNAP command line";
    ASSERT_GE(shown.size(), 3u) << "no sample lines of MPSNAP's run";

    auto sc = simpc::load_scenario(std::string(TEST_SOURCE_DIR) + "/scenarios/mpsnap.json");
    auto sim = test::run("mpsnap", sc, tail);
    ASSERT_TRUE(sim->machine().exited()) << sim->machine().stop_reason();
    EXPECT_EQ(sim->machine().exit_code(), 0);
    EXPECT_EQ(lines_of(sim->dos().stdout_bytes()), shown) << "MPSNAP " << tail;
}

}  // namespace
