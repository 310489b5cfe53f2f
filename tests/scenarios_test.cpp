// The scenarios that ship for people (scenarios/faults/), the scenario
// features they rely on (host files, file names with a drive letter), the
// console device, and what the simpc command writes (--screens, --png, the
// trace, the program's output).
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "harness.h"
#include "simpc_run.h"
#include "simpc/cli/png.h"
#include "simpc/cli/screens.h"
#include "simpc/devices/murlo.h"
#include "simpc/capture/capture.h"
#include "simpc/desk/diagnose.h"
#include "simpc/desk/diagnose_output.h"

namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string scenario_path(const std::string& name) { return std::string(TEST_SOURCE_DIR) + "/scenarios/" + name; }

// ===========================================================================
// The fault scenarios, each with what it must show.

struct Ran {
    simpc::Simulation& sim;
    const simpc::ScreenLog& screens;
    // The screen at the last key the program saw (the one that ends it).
    const std::string& at_last_key() const { return screens.shots().at(screens.shots().size() - 2).text; }
    std::string row(int r, int col, int width) const
    {
        std::string line = sim.bios().row_text(r);
        return line.substr(size_t(col), size_t(width));
    }
};

struct Fault {
    const char* name;     // file in scenarios/faults/ without .json
    const char* program;
    std::function<void(const Ran&)> check;
    const char* tail = "";
};

void PrintTo(const Fault& f, std::ostream* os) { *os << f.name << " " << f.program; }

// A site fault: mpsnap's capture of the machine, diagnosed, gives exactly
// these findings ("rule port", the port as the monitor shows it).
std::function<void(const Ran&)> diagnosed(std::multiset<std::string> expected)
{
    return [expected](const Ran& r) {
        const auto* f = r.sim.dos().file("C:\\MPSNAP.DAT");
        ASSERT_NE(f, nullptr) << r.sim.dos().stdout_bytes();
        simpc::Capture c = simpc::parse_capture(*f, "MPSNAP.DAT");
        simpc::Diagnosis d = simpc::diagnose(c);
        std::multiset<std::string> got;
        for (const auto& x : d.findings) got.insert(x.rule + " " + (x.port < 0 ? "-" : std::to_string(x.port)));
        EXPECT_EQ(got, expected) << simpc::diagnosis_text(d);
    };
}
constexpr const char* kSnap = "/N:3 /I:2 /L";

// The three line-state rows of the port page (rows 10-12 of the window from
// screen row 2, column 29 of the window from screen column 2): one text of
// 19 characters that says why, the same on each row, and no line state.
std::string line_state_reason(const std::string& screen)
{
    std::vector<std::string> rows;
    std::istringstream in(screen);
    std::string line;
    while (std::getline(in, line)) rows.push_back(line);
    std::vector<std::string> texts;
    for (int row = 10; row <= 12; ++row) {
        // Rows are UTF-8: columns 29 to 47 counted by characters.
        std::string s = rows.at(size_t(row));
        size_t col = 0, i = 0, from = 0, to = 0;
        for (; i <= s.size(); ++col) {
            if (col == 29) from = i;
            if (col == 48) {
                to = i;
                break;
            }
            if (i == s.size()) break;
            unsigned char c = static_cast<unsigned char>(s[i]);
            i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        }
        texts.push_back(s.substr(from, to - from));
    }
    EXPECT_EQ(texts[0], texts[1]);
    EXPECT_EQ(texts[1], texts[2]);
    for (const std::string& t : texts) {
        EXPECT_NE(t, "Up                 ");
        EXPECT_NE(t, "Down               ");
        EXPECT_NE(t, "Press \"L\" If Wanted");
        EXPECT_NE(t.find_first_not_of(' '), std::string::npos) << "a blank line-state row";
    }
    return texts[0];
}

std::string reason_shown[2];

const Fault kFaults[] = {
    {"plain_dos", "dovikx",
     [](const Ran& r) {
         EXPECT_NE(r.at_last_key().find("Dovik Diags Require IMS REAL/32 or MDOS"), std::string::npos)
             << r.at_last_key();
         EXPECT_EQ(r.sim.bios().bells(), 2);
     }},
    {"driver_not_loaded", "dovikx",
     [](const Ran& r) {
         EXPECT_NE(r.at_last_key().find("Dovik Corvane Multiuser Driver is Not Loaded"), std::string::npos)
             << r.at_last_key();
         EXPECT_EQ(r.sim.bios().bells(), 2);
     }},
    {"full_disk", "kvorta",
     [](const Ran& r) {
         EXPECT_EQ(r.sim.machine().exit_code(), 1);
         ASSERT_NE(r.sim.dos().file("C:\\KVORTA.BAT"), nullptr);
         EXPECT_EQ(r.sim.dos().file("C:\\KVORTA.BAT")->size(), 100u);
         EXPECT_NE(r.sim.dos().stderr_bytes(), "");
         // The message is on the screen, the cut-short script is not.
         EXPECT_EQ(r.row(0, 0, 7), "kvorta:");
     }},
    {"board_never_ready", "fwload",
     [](const Ran& r) {
         EXPECT_EQ(r.sim.machine().exit_code(), 3);
         const std::string& tty = r.sim.bios().teletype();
         EXPECT_NE(tty.find("Unit #1 has  8 Ports Available as COM8a - COM8h"), std::string::npos) << tty;
         EXPECT_NE(tty.find("\r\nUnit #2 Failed to Initialize\a\a\r\n"), std::string::npos) << tty;
     }},
    {"board_above_gap", "fwload",
     [](const Ran& r) {
         EXPECT_EQ(r.sim.machine().exit_code(), 4);
         const std::string& tty = r.sim.bios().teletype();
         EXPECT_NE(tty.find("Unit #1 has  8 Ports"), std::string::npos) << tty;
         EXPECT_EQ(tty.substr(tty.size() - 24), "\r\nUnit #3 Not Loaded\a\a\r\n");
         EXPECT_EQ(r.sim.device<simpc::MurloBoards>()->board(2)->holds, 0);
     }},
    {"board_not_answering", "dovikx",
     [](const Ran& r) { reason_shown[0] = line_state_reason(r.at_last_key()); }},
    {"driver_holds_lock", "dovikx",
     [](const Ran& r) {
         reason_shown[1] = line_state_reason(r.at_last_key());
         // Each fault says its own reason.
         if (!reason_shown[0].empty()) EXPECT_NE(reason_shown[1], reason_shown[0]);
     }},
    {"stuck_reader", "mpsnap", diagnosed({"input-not-read 7"}), kSnap},
    {"output_held_by_cts", "mpsnap", diagnosed({"output-not-sent 3"}), kSnap},
    {"board_not_answering", "mpsnap", diagnosed({"board-silent -"}), kSnap},
    {"carrier_drops", "mpsnap", diagnosed({"carrier-down 4", "line-changes 4"}), kSnap},
    {"veldrane_xoff", "mpsnap", diagnosed({"port-blocked 5"}), kSnap},
};

class FaultScenario : public ::testing::TestWithParam<Fault> {};

TEST_P(FaultScenario, ShowsWhatItIsFor)
{
    const Fault& f = GetParam();
    auto sc = simpc::load_scenario(scenario_path(std::string("faults/") + f.name + ".json"));
    EXPECT_TRUE(sc.contains("comment")) << "a scenario for people says what it shows";
    simpc::Simulation sim(sc);
    simpc::ScreenLog screens(sim);
    sim.run(test::exe(f.program), f.tail);
    screens.take("end");
    ASSERT_TRUE(sim.machine().exited()) << sim.machine().stop_reason();
    ASSERT_GE(screens.shots().size(), 1u);
    f.check(Ran{sim, screens});
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultScenario, ::testing::ValuesIn(kFaults),
                         [](const auto& info) {
                             return std::string(info.param.name) + (*info.param.tail ? "_diagnosed" : "");
                         });

TEST(FaultScenarios, EachFileIsTestedAndDocumented)
{
    std::string doc = read_text(std::string(TEST_SOURCE_DIR) + "/docs/scenarios.md");
    int files = 0;
    for (const auto& e : fs::directory_iterator(scenario_path("faults"))) {
        std::string stem = e.path().stem().string();
        ++files;
        bool tested = false;
        for (const Fault& f : kFaults) tested |= stem == f.name;
        EXPECT_TRUE(tested) << e.path() << " has no test";
        EXPECT_NE(doc.find("faults/" + stem + ".json"), std::string::npos) << stem << " is not in docs/scenarios.md";
    }
    std::set<std::string> names;
    for (const Fault& f : kFaults) names.insert(f.name);
    EXPECT_EQ(files, int(names.size()));
}

// ===========================================================================
// Files of a scenario: host files, names with or without a drive letter.

TEST(ScenarioFiles, HostFileIsReadRelativeToTheScenario)
{
    // A customer's firmware image beside the scenario, loaded by fwload.
    fs::path dir = fs::path(test::temp_dir()) / "host_file_scenario";
    fs::create_directories(dir / "images");
    auto img = simpc::murlo_default_image();
    std::ofstream(dir / "images" / "murlo.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(img.data()), std::streamsize(img.size()));
    std::ofstream(dir / "machine.json") << R"({
        "drives": {"C": {"files": {"C:\\MURLO.BIN": {"host": "images/murlo.bin"}}}},
        "murlo": {"boards": [{"ports": 16}]}
    })";
    fs::path cwd = fs::current_path();
    fs::current_path(fs::temp_directory_path());  // not the scenario's folder
    auto sc = simpc::load_scenario((dir / "machine.json").string());
    fs::current_path(cwd);
    simpc::Simulation sim(sc);
    ASSERT_NE(sim.dos().file("C:\\MURLO.BIN"), nullptr);
    EXPECT_EQ(*sim.dos().file("C:\\MURLO.BIN"), img);
    sim.run(test::exe("fwload"));
    EXPECT_EQ(sim.machine().exit_code(), 0);
    EXPECT_NE(sim.bios().teletype().find("Unit #1 has 16 Ports"), std::string::npos);
}

TEST(ScenarioFiles, MissingHostFileIsNamed)
{
    nlohmann::json sc = {{"drives", {{"C", {{"files", {{"MURLO.BIN", {{"host", "/nonexistent/murlo.bin"}}}}}}}}}};
    try {
        simpc::Simulation sim(sc);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent/murlo.bin"), std::string::npos) << e.what();
    }
}

TEST(ScenarioFiles, NamesWithOrWithoutTheDriveLetter)
{
    nlohmann::json sc = {
        {"drives",
         {{"C", {{"files", {{"C:\\A.TXT", "a"}, {"B.TXT", "b"}, {"\\SUB\\C.TXT", "c"}, {"c:/d.txt", "d"}}}}},
          {"D", {{"files", {{"D:\\E.TXT", "e"}}}}}}}};
    simpc::Simulation sim(sc);
    for (auto [name, want] : {std::pair{"C:\\A.TXT", "a"}, {"C:\\B.TXT", "b"}, {"C:\\SUB\\C.TXT", "c"},
                              {"C:\\D.TXT", "d"}, {"D:\\E.TXT", "e"}, {"\\A.TXT", "a"}}) {
        const auto* f = sim.dos().file(name);
        ASSERT_NE(f, nullptr) << name;
        EXPECT_EQ(std::string(f->begin(), f->end()), want) << name;
    }
    EXPECT_EQ(sim.dos().file("D:\\A.TXT"), nullptr);
}

TEST(ScenarioFiles, NameOnAnotherDrivesListIsAnError)
{
    nlohmann::json sc = {{"drives", {{"C", {{"files", {{"D:\\A.TXT", "a"}}}}}}}};
    EXPECT_THROW(simpc::Simulation sim(sc), std::runtime_error);
}

// ===========================================================================
// The console device: standard output not redirected, and standard error,
// appear on the screen as DOS writes them.

TEST(ConsoleDevice, KvortaScriptAppearsOnTheScreen)
{
    auto sim = test::run("kvorta", {{"drives", {{"C", test::drive(1000, 1, 1000)}}}});
    EXPECT_EQ(sim->bios().row_text(0).substr(0, 10), "@echo off ");
    EXPECT_EQ(sim->bios().row_text(2).substr(0, 34), ":" + std::string(32, '\xCD') + " ");
    EXPECT_EQ(sim->bios().row_text(7).substr(0, 16), "set DISKROOM=1 M");
    // The last line has no line end: the cursor stays after it.
    EXPECT_EQ(sim->bios().cursor_row(), 12);
    EXPECT_EQ(sim->bios().cursor_col(), 69);
    // Nothing is lost for simpc's own standard output.
    EXPECT_EQ(sim->dos().stdout_bytes().substr(0, 11), "@echo off\r\n");
}

TEST(ConsoleDevice, RedirectedOutputStaysOffTheScreen)
{
    auto sim = test::run("kvorta", {{"stdout", "C:\\K.BAT"}, {"drives", {{"C", test::drive(1000, 1, 1000)}}}});
    EXPECT_EQ(sim->machine().exit_code(), 0);
    for (int r = 0; r < simpc::kRows; ++r) EXPECT_EQ(sim->bios().row_text(r), std::string(80, ' ')) << r;
}

TEST(ConsoleDevice, TabsBackspaceAndLineEnds)
{
    // mov ah,40h; mov bx,HANDLE; mov cx,LEN; mov dx,0112h; int 21h; mov ax,4C00h; int 21h; text
    auto program = [](uint8_t handle, const std::string& text) {
        std::vector<uint8_t> code = {0xB4, 0x40, 0xBB, handle, 0x00, 0xB9, uint8_t(text.size()), 0x00,
                                     0xBA, 0x12, 0x01, 0xCD, 0x21, 0xB8, 0x00, 0x4C, 0xCD, 0x21};
        for (char c : text) code.push_back(uint8_t(c));
        return test::write_temp(test::mz(code), "console.exe");
    };
    for (uint8_t handle : {1, 2}) {
        simpc::Simulation sim(nlohmann::json::object());
        sim.run(program(handle, "A\tB\r\nabcdefgh\tX\r\nxyz\bQ\a\r\n"));
        ASSERT_TRUE(sim.machine().exited()) << sim.machine().stop_reason();
        EXPECT_EQ(sim.bios().row_text(0).substr(0, 10), "A       B ") << int(handle);
        EXPECT_EQ(sim.bios().row_text(1).substr(0, 18), "abcdefgh        X ") << int(handle);
        EXPECT_EQ(sim.bios().row_text(2).substr(0, 4), "xyQ ") << int(handle);
        EXPECT_EQ(sim.bios().bells(), 1);
        EXPECT_EQ(sim.bios().cursor_row(), 3);
    }
}

// ===========================================================================
// --png: the screen drawn with the font, in the attribute's colours.

TEST(ScreenPicture, CellsInTheirColoursWithTheFontsGlyphs)
{
    simpc::CellFont font = simpc::load_cell_font(SIMPC_FONT);
    EXPECT_EQ(font.missing, 0) << "code page 437 characters without a glyph";
    simpc::Simulation sim(nlohmann::json::object());
    auto cell = [&](int col, int row, uint8_t ch, uint8_t attr) {
        sim.machine().write8(simpc::kVideo + 2 * (row * 80 + col), ch);
        sim.machine().write8(simpc::kVideo + 2 * (row * 80 + col) + 1, attr);
    };
    cell(0, 0, 'A', 0x1E);    // yellow on blue
    cell(1, 0, 0xDB, 0x0C);   // full block, light red
    cell(79, 24, 'x', 0xCF);  // blinking white on red: red, white
    std::vector<uint8_t> png = simpc::screen_png(sim.bios(), font);

    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
    auto be32 = [&](size_t at) { return uint32_t(png[at] << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3]); };
    EXPECT_EQ(be32(16), 640u);
    EXPECT_EQ(be32(20), 400u);
    // The pixels: inflate the one IDAT chunk.
    size_t at = 8;
    std::vector<uint8_t> z;
    while (at + 8 <= png.size()) {
        uint32_t len = be32(at);
        std::string type(png.begin() + long(at) + 4, png.begin() + long(at) + 8);
        if (type == "IDAT") z.insert(z.end(), png.begin() + long(at) + 8, png.begin() + long(at) + 8 + len);
        at += 12 + len;
    }
    std::vector<uint8_t> raw(400 * 641);
    uLongf n = raw.size();
    ASSERT_EQ(uncompress(raw.data(), &n, z.data(), uLong(z.size())), Z_OK);
    ASSERT_EQ(n, raw.size());
    auto pixel = [&](int x, int y) { return raw[size_t(y) * 641 + 1 + size_t(x)]; };
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 8; ++x) {
            bool on = font.glyph['A'][size_t(y)] & (0x80 >> x);
            EXPECT_EQ(pixel(x, y), on ? 0x0E : 0x01) << x << "," << y;
            EXPECT_EQ(pixel(8 + x, y), 0x0C);
            EXPECT_EQ(pixel(16 + x, y), 0x00);  // a blank grey cell
            bool xon = font.glyph['x'][size_t(y)] & (0x80 >> x);
            EXPECT_EQ(pixel(632 + x, 384 + y), xon ? 0x0F : 0x04);
        }
}

// ===========================================================================
// The simpc command's output.

std::string run_simpc(const std::string& args)
{
    std::string cmd = std::string(test::simpc_exe()) + " " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

TEST(SimpcCommand, TraceStartsOnAFreshLineWithItsHeading)
{
    // kvorta's script ends without a line end; the trace must not join it.
    std::string out = run_simpc("kvorta --trace -q");
    size_t remark = out.find("rem Copyright");
    ASSERT_NE(remark, std::string::npos) << out;
    size_t eol = out.find('\n', remark);
    ASSERT_NE(eol, std::string::npos);
    EXPECT_EQ(out.substr(remark, eol - remark).size(), 69u) << "the remark line is joined to the trace";
    std::string heading = out.substr(eol + 1, out.find('\n', eol + 1) - eol - 1);
    EXPECT_NE(heading.find("virtual time"), std::string::npos) << heading;
    EXPECT_NE(heading.find("instructions"), std::string::npos) << heading;
    EXPECT_NE(out.find("INT 21h AX=4C00 exit, code 0"), std::string::npos);
}

TEST(SimpcCommand, ScreensShowTheScreenAtEachKeyAndAtTheEnd)
{
    // The default dovikx run: each screen as the program meets its key, and
    // the last one after it cleared its screen at the end.  Its events by
    // blocks, not instruction by instruction: the screens are the same, in
    // half the time under the sanitizers.
    nlohmann::json sc = simpc::load_scenario(simpc::default_scenario_path("dovikx"));
    sc["precise"] = false;
    std::string path = test::write_text(sc.dump(), "dovikx_by_blocks.json");
    std::string out = run_simpc("-s " + path + " dovikx --screens -q");
    auto screen = [&out](int n) {
        size_t at = out.find("--- screen " + std::to_string(n) + " of 9, at ");
        size_t next = out.find("--- screen " + std::to_string(n + 1) + " of 9, at ");
        EXPECT_NE(at, std::string::npos) << "screen " << n << " in:\n" << out;
        return at == std::string::npos ? std::string() : out.substr(at, next - at);
    };
    EXPECT_NE(screen(1).find("the key Space comes"), std::string::npos) << screen(1);
    EXPECT_NE(screen(1).find("Driver Overview"), std::string::npos) << screen(1);
    EXPECT_NE(screen(2).find("Port Information"), std::string::npos) << screen(2);
    EXPECT_NE(screen(5).find("the key A comes"), std::string::npos) << screen(5);
    EXPECT_NE(screen(5).find("Buffers"), std::string::npos) << screen(5);
    EXPECT_NE(screen(9).find("end of the run"), std::string::npos) << screen(9);
    EXPECT_EQ(screen(9).find("Port Information"), std::string::npos) << screen(9);
}

TEST(SimpcCommand, OutputToAPipeIsTheProgramsBytes)
{
    // Not a terminal: code page 437 stays as it is (the rules are CDh).
    std::string out = run_simpc("kvorta -q");
    EXPECT_NE(out.find(":" + std::string(32, '\xCD') + "\r\n"), std::string::npos);
}

}  // namespace
