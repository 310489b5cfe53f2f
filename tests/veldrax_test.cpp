// VELDRAX end to end: the real VELDRAX.EXE in the simulated PC, with the
// simulated multiuser system and Veldrane driver.  Standard output and exit
// codes for the command lines; the screens taken at chosen virtual times;
// the driver's own record of the calls and of every access to its memory.
#include <gtest/gtest.h>

#include <unicorn/unicorn.h>

#include <array>
#include <fstream>
#include <regex>
#include <sstream>

#include "harness.h"
#include "simpc/devices/veldrane.h"
#include "simpc/machine/cp437.h"
#include "simpc/machine/os.h"

namespace {

using simpc::VeldraneDriver;
using json = nlohmann::json;

// Nanoseconds in a millisecond: the machine's schedule and its now_ns() count in nanoseconds, the
// scenarios and shot times in milliseconds.
constexpr uint64_t kMs = 1'000'000;

std::string veldrax_exe() { return test::exe("VELDRAX"); }

// --- screens -----------------------------------------------------------

struct Screen {
    // Row first, then column, both from 0, one code page 437 byte per cell and no colours. The
    // methods put and text count columns and rows from 1 and take the column first.
    std::array<std::array<uint8_t, 80>, 25> ch;

    static Screen blank()
    {
        Screen s;
        for (auto& row : s.ch) row.fill(' ');
        return s;
    }
    // Copies the characters from the BIOS screen, which counts from 0 like ch. Attributes are not
    // taken, so a difference in colour alone goes unnoticed.
    static Screen of(simpc::Simulation& sim)
    {
        Screen s;
        for (int r = 0; r < 25; ++r)
            for (int c = 0; c < 80; ++c) s.ch[r][c] = sim.bios().char_at(c, r);
        return s;
    }
    // What DOS's console shows of standard output on a blank screen: the
    // teletype's line ends and bells, the text from the top-left corner.
    static Screen console(const std::string& out)
    {
        Screen s = blank();
        int col = 0, row = 0;
        for (char c : out) {
            if (c == '\r') col = 0;
            else if (c == '\n') ++row;
            else if (c != '\a') {
                // A line feed moves down without going back to column 0, so the text has to carry
                // its own carriage returns. There is no scrolling: output below row 25 makes at()
                // throw instead of giving a wrong picture.
                s.ch.at(row).at(col) = uint8_t(c);
                // The wrap happens as soon as column 80 is filled. A line of exactly 80 characters
                // followed by a line end therefore leaves a blank row after it.
                if (++col == 80) col = 0, ++row;
            }
        }
        return s;
    }
    // Writes over what is there, so a later put wins. Text that runs past column 80 or lies
    // outside the 25 rows throws through at() rather than spilling into the next row. Returning
    // the screen lets calls be chained.
    Screen& put(int col, int row, const std::string& text)
    {
        for (size_t i = 0; i < text.size(); ++i) ch.at(row - 1).at(col - 1 + i) = uint8_t(text[i]);
        return *this;
    }
    // Unlike put, this does not check its range: the caller keeps col + n at 81 or less and the
    // row within 1 to 25.
    std::string text(int col, int row, int n) const
    {
        return std::string(reinterpret_cast<const char*>(&ch[row - 1][col - 1]), size_t(n));
    }
    // For failure messages: the 25 rows as readable text, with the frame characters converted for
    // a modern terminal.
    std::string utf8() const
    {
        std::string s;
        for (int r = 1; r <= 25; ++r) s += simpc::cp437_to_utf8(text(1, r, 80)) + "\n";
        return s;
    }
};

void expect_screen(const Screen& got, const Screen& want, const std::string& what)
{
    // Counts the differing cells but describes just the first 8, so a shifted screen does not
    // flood the report. The count goes up only where cells differ, since the comparison comes
    // first in the condition. Positions are printed from 1, as put takes them.
    int wrong = 0;
    std::string report;
    for (int r = 0; r < 25; ++r)
        for (int c = 0; c < 80; ++c)
            if (got.ch[r][c] != want.ch[r][c] && wrong++ < 8) {
                char b[80];
                std::snprintf(b, sizeof b, "  (%d, %d): got %02X, want %02X\n", c + 1, r + 1, got.ch[r][c], want.ch[r][c]);
                report += b;
            }
    EXPECT_EQ(wrong, 0) << what << ": cells differ:\n" << report << got.utf8() << "wanted:\n" << want.utf8();
}

// Takes the screen at chosen virtual times while the program runs.
class Snapshots : public simpc::Device {
public:
    explicit Snapshots(std::vector<double> at_ms) : at_ms_(std::move(at_ms)) {}
    void start(simpc::Simulation& sim) override
    {
        // Sized before anything is scheduled, because the callbacks store by index. A shot whose
        // time the run does not reach keeps zero bytes, which match no expected text, so the test
        // fails instead of passing on a blank screen.
        shots.resize(at_ms_.size());
        for (size_t i = 0; i < at_ms_.size(); ++i)
            sim.machine().schedule(uint64_t(at_ms_[i] * kMs), [this, i, &sim] { shots[i] = Screen::of(sim); });
    }
    std::vector<Screen> shots;

private:
    std::vector<double> at_ms_;
};

// The result of a finished run. It owns the simulation, and through it the devices, so that
// memory, screen and driver records can still be examined after the program has ended.
struct Outcome {
    std::unique_ptr<simpc::Simulation> sim;
    // Points to the device owned by sim and is valid as long as sim is. It stays null where a run
    // adds no Snapshots, and at() must not be used then.
    Snapshots* snaps = nullptr;
    const Screen& at(size_t i) const { return snaps->shots.at(i); }
    // For scenarios with a "veldrane" entry; a run on plain DOS has no such device to refer to.
    VeldraneDriver& driver() const { return *sim->device<VeldraneDriver>(); }
    std::string out() const { return sim->dos().stdout_bytes(); }
    int code() const { return sim->machine().exit_code(); }
};

// Runs the program to its end with the given scenario and command tail and takes screens at
// shots_ms. The tail is passed on unchanged, so the caller supplies the leading blank.
Outcome run(const json& scenario, const std::string& tail = "", std::vector<double> shots_ms = {})
{
    Outcome r;
    // A copy, so that the caller's scenario can serve for further runs with nothing added to it.
    json sc = scenario;
    if (!sc.contains("budget")) sc["budget"] = 400'000'000;
    r.sim = std::make_unique<simpc::Simulation>(sc);
    auto snaps = std::make_unique<Snapshots>(std::move(shots_ms));
    // The raw pointer has to be taken before the move below empties the unique_ptr.
    r.snaps = snaps.get();
    r.sim->add_device(std::move(snaps));
    r.sim->run(veldrax_exe(), tail);
    // An EXPECT, since an ASSERT cannot be used in a function that returns a value. After a
    // failure here the caller's checks still run, on the state in which the program was stopped.
    EXPECT_TRUE(r.sim->machine().exited()) << r.sim->machine().stop_reason();
    return r;
}

json key(const std::string& name, double at_ms) { return {{"key", name}, {"at_ms", at_ms}}; }

// The overview is left at 100 ms, the port table at 300 ms.
json keys_to_table(double esc_ms = 300) { return json::array({key("Space", 100), key("Esc", esc_ms)}); }

// Builds the usual scenario. The "os" entry brings in the multiuser system even though it is
// empty; without it the machine is plain DOS. A null keys argument means the standard Space and
// Esc, so a test that wants no keys has to pass an empty array.
json machine(json driver = json::object(), json keys = nullptr)
{
    if (keys.is_null()) keys = keys_to_table();
    return {{"os", json::object()}, {"veldrane", std::move(driver)}, {"keys", std::move(keys)}};
}

// Address of a symbol in the program's map file (functions end in "()").
uint16_t symbol(const std::string& name)
{
    std::ifstream in(std::string(TEST_DOS_DIR) + "/VELDRAX.map");
    std::string line;
    // The name has to fill the rest of the line, so a longer symbol that begins with it does not
    // match. It goes into the expression as it stands: characters special to regular expressions
    // keep their meaning.
    std::regex re("^\\s+0x([0-9a-f]+)\\s+" + name + "\\s*$");
    std::smatch m;
    while (std::getline(in, line))
        if (std::regex_match(line, m, re)) return uint16_t(std::stoul(m[1], nullptr, 16));
    // Zero means that the symbol or the map file was not found. Callers assert on it, since
    // otherwise an address built from it would quietly be the start of the segment.
    return 0;
}

// Tick delays the program asked for, in order.
std::vector<int> tick_delays(const simpc::Machine& m)
{
    std::vector<int> v;
    // Must match the trace's wording to the letter, as the number is parsed from what follows it.
    // If the wording changes, the list comes back empty, which is why the tests check its size
    // before using it.
    static const std::string tag = "INT E0h CL=8D tick delay ";
    for (const auto& e : m.trace_log())
        if (e.text.rfind(tag, 0) == 0) v.push_back(std::stoi(e.text.substr(tag.size())));
    return v;
}

// --- standard output ---------------------------------------------------

const std::string kSignon =
    "\r\nVELDRAX.EXE (C) 2026 Multiport Tools \r\n"
    "Diagnostic Utility for Veldrane Multiports on IMS REAL/32 & MDOS (5.00\xC4\xC4"
    "7.51)   \r\n"
    "Counters, flow control and line state of each port.\r\n";
// The messages below are built from kSignon when the program starts. Constants of one source file
// are initialized in the order of their definition, so kSignon has to stay above them.
const std::string kHelp = kSignon +
                          "Parameters:\r\n"
                          "  /H: Display this message.\r\n"
                          "  /l: Display line state.\r\n"
                          "      DANGER: Do not select if data is being transmitted. Channel may freeze.\r\n"
                          "  /x: Delay x seconds between screen updates.\r\n"
                          "      Legal values are 1 through 255.\r\n";
// The two error texts differ in the word "type", the final full stop and the blanks before the
// bell. They are compared byte for byte, and the list of command lines says which of them a line
// must give.
const std::string kError1 = kSignon + "ERROR: Error in paramter list. For help VELDRAX /H  \a\r\n";
const std::string kError2 = kSignon + "ERROR: Error in paramter list. For help type VELDRAX /H.\a\r\n";
// The literal is split before "7.51" because a hex escape takes in every hex digit that follows:
// written in one piece, the 7 would become part of the second \xC4.
const std::string kWrongSystem = kSignon +
                                 "ERROR: This program must be run on IMS REAL/32 or MDOS (5.00\xC4\xC4"
                                 "7.51)  \r\n";
const std::string kNotLoaded = kSignon + " Driver is Not Loaded   \a\r\n";

struct CommandLine {
    std::string kind, tail;
};

// Reads one case per line: the kind, one blank, the command tail. The split is at the first blank,
// so further blanks belong to the tail and are tested as such. A line without a blank is a case
// with an empty tail; empty lines and lines starting with # are skipped.
std::vector<CommandLine> command_lines()
{
    std::ifstream in(std::string(TEST_SOURCE_DIR) + "/tests/fixtures/veldrax_command_lines.txt");
    std::vector<CommandLine> v;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        size_t sp = line.find(' ');
        v.push_back({line.substr(0, sp), sp == std::string::npos ? "" : line.substr(sp + 1)});
    }
    return v;
}

TEST(VeldraxCommandLine, OutputAndExitCodeOfEachLine)
{
    auto lines = command_lines();
    // Without this a fixture file that is missing or cannot be opened would give no cases, and the
    // loop would pass having tested nothing.
    ASSERT_GE(lines.size(), 25u);
    for (const auto& c : lines) {
        SCOPED_TRACE("VELDRAX " + c.tail + " (" + c.kind + ")");
        // A tail as DOS passes it: a blank before the arguments.
        Outcome r = run(machine(), c.tail.empty() ? "" : " " + c.tail);
        // These kinds end before any screen work: help with code 0, both errors with code 1. The
        // branch checks that and goes on to the next line; what follows it is for lines that reach
        // the port table.
        if (c.kind == "help" || c.kind == "error1" || c.kind == "error2") {
            EXPECT_EQ(r.out(), c.kind == "help" ? kHelp : c.kind == "error1" ? kError1 : kError2);
            EXPECT_EQ(r.code(), c.kind == "help" ? 0 : 1);
            // Nothing on the screen but standard output through DOS's
            // console, and not even the system looked at.
            expect_screen(Screen::of(*r.sim), Screen::console(r.out()), "screen");
            EXPECT_EQ(r.driver().calls(), 0);
            for (const auto& e : r.sim->machine().trace_log()) EXPECT_EQ(e.text.find("4451"), std::string::npos);
            continue;
        }
        std::smatch m;
        // A kind such as run/15300/b gives the pause in ticks and the mode, b for the blocked
        // column and l for the line state.
        ASSERT_TRUE(std::regex_match(c.kind, m, std::regex("run/(\\d+)/([bl])")));
        EXPECT_EQ(r.out(), "");
        EXPECT_EQ(r.code(), 0);
        auto delays = tick_delays(r.sim->machine());
        ASSERT_FALSE(delays.empty());
        EXPECT_EQ(delays[0], std::stoi(m[1])) << "the pause between passes";
        bool line_state = m[2] == "l";
        // The program leaves the table on the screen when it ends, so no shot is needed. The
        // mode's heading starts at column 59 of row 6.
        EXPECT_EQ(Screen::of(*r.sim).text(59, 6, 10), line_state ? "Line State" : "Transmit  ");
        // The two modes ask the driver through different functions, and a run must use just the
        // one of its mode: asking for line state without /l would be as wrong as not asking with
        // it.
        EXPECT_EQ(r.driver().msr_calls(0) > 0, line_state);
        EXPECT_EQ(r.driver().diag_calls(0) > 0, !line_state);
    }
}

TEST(VeldraxStartUp, WrongSystemOnPlainDos)
{
    // The scenario has neither "os" nor "veldrane". The tail is a valid one, so the message comes
    // from the system check and not from the parameters.
    Outcome r = run({{"keys", keys_to_table()}}, " /l /5");
    EXPECT_EQ(r.out(), kWrongSystem);
    EXPECT_EQ(r.code(), 1);
    expect_screen(Screen::of(*r.sim), Screen::console(r.out()), "only standard output on the screen");
    for (const auto& e : r.sim->machine().trace_log())
        EXPECT_EQ(e.text.find("INT E0h"), std::string::npos) << "no OS call on plain DOS: " << e.text;
}

// A device that rewrites the device chain once the drivers are linked.
struct ChainEdit : simpc::Device {
    std::function<void(simpc::Simulation&)> edit;
    explicit ChainEdit(std::function<void(simpc::Simulation&)> f) : edit(std::move(f)) {}
    void start(simpc::Simulation& sim) override { edit(sim); }
};

// Like run, but with the device chain edited and without a tail or shots. It leaves snaps null and
// sets no budget of its own; the caller puts one into the scenario.
Outcome run_with_chain(const json& scenario, std::function<void(simpc::Simulation&)> edit)
{
    Outcome r;
    r.sim = std::make_unique<simpc::Simulation>(scenario);
    r.sim->add_device(std::make_unique<ChainEdit>(std::move(edit)));
    r.sim->run(veldrax_exe());
    EXPECT_TRUE(r.sim->machine().exited()) << r.sim->machine().stop_reason();
    return r;
}

// Sets the link at the start of a DOS device header: a far pointer, offset word first, segment
// word second. header is a linear address, the target a segment and an offset.
void link(simpc::Machine& m, uint32_t header, uint16_t seg, uint16_t off)
{
    m.write16(header, off);
    m.write16(header + 2, seg);
}

struct NotLoaded {
    const char* name;
    json scenario;
    // May be null, meaning that the chain stays as the scenario builds it.
    std::function<void(simpc::Simulation&)> edit;
};

class VeldraxNotLoaded : public ::testing::TestWithParam<NotLoaded> {};

TEST_P(VeldraxNotLoaded, MessageAndCodeOne)
{
    json sc = GetParam().scenario;
    sc["keys"] = keys_to_table();
    // Far less than run allows: a program that follows a looping chain without end is to be
    // stopped soon and then fails the check that it exited.
    sc["budget"] = 5'000'000;
    // ChainEdit calls its function without testing it, and calling an empty std::function throws,
    // so null is replaced by one that does nothing.
    Outcome r = run_with_chain(sc, GetParam().edit ? GetParam().edit : [](simpc::Simulation&) {});
    EXPECT_EQ(r.out(), kNotLoaded);
    EXPECT_EQ(r.code(), 1);
    expect_screen(Screen::of(*r.sim), Screen::console(r.out()), "only standard output on the screen");
}

// Linear 700h is 0070:0000. The second header is then at 0072:0000, the target of the header
// linked to itself. In the other loop the tenth header, at 820h, is linked to 0070:0040, which is
// linear 740h, the third header under a different segment and offset.
constexpr uint32_t kOsHeaders = 0x700;  // the OS's headers, 32 bytes apart

// The cases in which the driver must count as absent: no such header, a name that differs in
// length or case, a chain that runs in circles, and one so long that the program gives up before
// it reaches the driver.
INSTANTIATE_TEST_SUITE_P(
    Chains, VeldraxNotLoaded,
    ::testing::Values(
        NotLoaded{"NoDriverInTheChain", {{"os", json::object()}}, nullptr},
        NotLoaded{"EmptyChain", {{"os", {{"empty_chain", true}}}, {"veldrane", json::object()}}, nullptr},
        NotLoaded{"SevenCharacters", {{"os", json::object()}, {"veldrane", {{"name", "VELDRN2"}}}}, nullptr},
        NotLoaded{"LowerCase", {{"os", json::object()}, {"veldrane", {{"name", "veldrn2$"}}}}, nullptr},
        // A header linked to itself, the driver never reached.
        NotLoaded{"HeaderLinkedToItself",
                  {{"os", json::object()}},
                  [](simpc::Simulation& s) { link(s.machine(), kOsHeaders + 32, 0x0072, 0x0000); }},
        // The same header reached again under another segment:offset.
        NotLoaded{"LoopThroughAnotherAddress",
                  {{"os", json::object()}},
                  [](simpc::Simulation& s) { link(s.machine(), kOsHeaders + 9 * 32, 0x0070, 0x0040); }},
        // 300 headers before the driver: longer than any real chain.
        NotLoaded{"ChainBeyondTheBound",
                  {{"os", json::object()}, {"veldrane", json::object()}},
                  [](simpc::Simulation& s) {
                      simpc::Machine& m = s.machine();
                      auto* os = s.device<simpc::MultiuserOs>();
                      auto chain = os->chain();
                      uint32_t base = 0x90000;
                      // NUL -> 300 fresh headers -> the rest of the chain (the driver first).
                      uint16_t next_off = chain.at(1).second, next_seg = chain.at(1).first;
                      // Built from the last header to the first, so that the address of the next
                      // one is known whenever a link is written.
                      for (int i = 299; i >= 0; --i) {
                          // Headers 32 bytes apart start on paragraph boundaries, so each can be
                          // addressed with offset 0: the last, at 92560h, is 9256:0000.
                          uint32_t h = base + 32u * uint32_t(i);
                          link(m, h, next_seg, next_off);
                          // In a DOS device header the 8-character name follows the link, the
                          // attribute word and the two entry offsets: 4 + 2 + 2 + 2 = 10.
                          m.write(h + 10, "DUMMY   ", 8);
                          next_seg = uint16_t(h >> 4);
                          next_off = 0;
                      }
                      // Last of all the NUL header is turned to the first new one, at 9000:0000.
                      // The driver is still in the chain, behind 300 others, and the program must
                      // report it as not loaded.
                      link(m, kOsHeaders, next_seg, next_off);
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// The first header in chain order that carries the name wins.
TEST(VeldraxStartUp, FirstHeaderWithTheNameWins)
{
    // Put together by hand, because this test needs both an edited chain and a shot, and neither
    // run nor run_with_chain offers the two together.
    Outcome r;
    json sc = {{"os", json::object()}, {"veldrane", {{"segment", "0x0300"}, {"offset", "0x0010"}}},
               {"keys", json::array({key("Esc", 100)})}};
    r.sim = std::make_unique<simpc::Simulation>(sc);
    r.sim->add_device(std::make_unique<ChainEdit>([](simpc::Simulation& s) {
        // A second header with the name right after the driver, with nonsense
        // in its fields.
        simpc::Machine& m = s.machine();
        uint32_t h = 0x90000;
        // The filler makes a wrong choice visible: taken from this header, the fields of the
        // overview would show EEh bytes.
        std::vector<uint8_t> junk(128, 0xEE);
        m.write(h, junk.data(), junk.size());
        m.write(h + 10, "VELDRN2$", 8);
        auto* d = s.device<VeldraneDriver>();
        uint32_t at = simpc::linear(d->segment(), d->header_offset());
        // The new header takes over the driver's link before link below overwrites it. In the
        // other order the rest of the chain would be lost and the new header would point to
        // itself.
        m.write16(h, m.read16(at));
        m.write16(h + 2, m.read16(at + 2));
        link(m, at, 0x9000, 0x0000);
    }));
    auto snaps = std::make_unique<Snapshots>(std::vector<double>{90});
    r.snaps = snaps.get();
    r.sim->add_device(std::move(snaps));
    r.sim->run(veldrax_exe());
    ASSERT_TRUE(r.sim->machine().exited()) << r.sim->machine().stop_reason();
    EXPECT_EQ(r.out(), "");
    EXPECT_EQ(r.code(), 0);
    // 0300:0010 is the scenario's driver; the second header would show as 9000:0000. The trailing
    // blank checks that nothing follows the address.
    EXPECT_EQ(r.at(0).text(1, 6, 30), "Driver location.... 0300:0010 ");
}

// --- the overview --------------------------------------------------------

Screen overview(const std::vector<std::pair<int, std::string>>& rows)
{
    // Builds the expected overview from the lines a test names by row. Rows not named stay blank
    // and are compared as blank, so a line the program prints in excess is found too.
    Screen s = Screen::blank();
    s.put(1, 2, "VELDRAX.EXE (C) 2026 Multiport Tools  VELDRAN.SYS Overview");
    s.put(1, 3, std::string(79, '\xCD'));
    s.put(1, 4, "VELDRAN.SYS Overview");
    for (const auto& [row, text] : rows) s.put(1, row, text);
    s.put(1, 24, std::string(79, '\xCD'));
    s.put(1, 25, "ESC = Exit, Any key = port info");
    return s;
}

TEST(VeldraxOverview, WholeScreenAndEscEndsAtOnce)
{
    // The values differ from one another where they could be mistaken for each other, such as 12
    // supported and 16 board ports, so a field read from the wrong place shows. Some appear in hex
    // (sysdat, ioport), others in decimal (nports, max_fifo).
    json d = {{"segment", "0x0300"}, {"offset", "0x0123"}, {"more_data", "0x0200"}, {"extra_ptr", "0x0700"},
              {"serial_entry", "0x0F00"}, {"revision", "V1.45b"}, {"nports", 12}, {"board_ports", 16},
              {"total_boxes", 2}, {"sysdat", "0x1234"}, {"ioport", "0x2A0"}, {"max_fifo", 1024},
              {"fifo_size", 64}, {"instruct_counter", 77}, {"product_id", 0}, {"bit16", "0x10"},
              {"resident_ptr", "0xBEEF"}, {"load_version", 3}, {"load_rev", 10}, {"load_subrev", 0}};
    Outcome r = run(machine(d, json::array({key("Esc", 100)})), "", {90});
    Screen want = overview({{6, "Driver location.... 0300:0123"},
                            {7, "Driver end......... 0300:BEEF"},
                            {8, "Driver revision.... V1.45b"},
                            {9, "Supported ports.... 12"},
                            {10, "Board ports........ 16"},
                            {11, "Total boxes........ 2"},
                            {12, "Sysdat............. 1234"},
                            {13, "Board port......... 2A0"},
                            {14, "FIFO size.......... 1024"},
                            {15, "Output FIFO room... 77"},
                            {16, "Board type......... 8 port non-expandable"},
                            {17, "16 bit............. No. 16 bit board in 8 bit slot"},
                            {18, "Download version... 3.10.0"}});
    expect_screen(r.at(0), want, "overview");
    // Esc: code 0 at once, the overview left on the screen, no port table.
    EXPECT_EQ(r.code(), 0);
    EXPECT_EQ(r.out(), "");
    expect_screen(Screen::of(*r.sim), want, "after Esc");
    // The overview comes from the driver's memory alone; its entry point is not called before the
    // port table.
    EXPECT_EQ(r.driver().calls(), 0);
    // Esc comes at 100 ms, so the program has less than 10 ms to end: no pause may lie in between.
    EXPECT_LT(r.sim->machine().now_ns(), 110 * kMs);
}

// One case of the overview: a single field of the driver changed from its default, and the whole
// text expected on its row.
struct Decoding {
    const char* key;
    json value;
    int row;
    std::string shown;
};

class VeldraxOverviewLine : public ::testing::TestWithParam<Decoding> {};

TEST_P(VeldraxOverviewLine, Decoded)
{
    const Decoding& d = GetParam();
    Outcome r = run(machine({{d.key, d.value}}, json::array({key("Esc", 100)})));
    std::string want = d.shown;
    // Padded to the full width, so anything after the expected text fails the test. For a code
    // without a meaning this demands a line that ends after its label.
    want.resize(80, ' ');
    EXPECT_EQ(Screen::of(*r.sim).text(1, d.row, 80), want) << d.key << " = " << d.value;
}

// For product_id bit 40h decides first: 41h and C0h are expandable as well. Without it 0 and 1
// have a text, and 2 or BFh leave the line empty. bit16 is compared as a whole byte, so 31h is not
// taken for 30h. The port address has at least three hex digits (02A) and grows to four. A
// revision of "%s%d %x" must appear as it is, not serve as a format.
INSTANTIATE_TEST_SUITE_P(
    Fields, VeldraxOverviewLine,
    ::testing::Values(Decoding{"product_id", 0, 16, "Board type......... 8 port non-expandable"},
                      Decoding{"product_id", 1, 16, "Board type......... 4 port non-expandable"},
                      Decoding{"product_id", 2, 16, "Board type......... "},
                      Decoding{"product_id", 0x40, 16, "Board type......... Expandable"},
                      Decoding{"product_id", 0x41, 16, "Board type......... Expandable"},
                      Decoding{"product_id", 0xC0, 16, "Board type......... Expandable"},
                      Decoding{"product_id", 0xBF, 16, "Board type......... "},
                      Decoding{"bit16", 0x00, 17, "16 bit............. No"},
                      Decoding{"bit16", 0x10, 17, "16 bit............. No. 16 bit board in 8 bit slot"},
                      Decoding{"bit16", 0x20, 17, "16 bit............. No. Board set for 8 bit operation"},
                      Decoding{"bit16", 0x30, 17, "16 bit............. Yes"},
                      Decoding{"bit16", 0x31, 17, "16 bit............. "},
                      Decoding{"bit16", 0x40, 17, "16 bit............. "},
                      Decoding{"ioport", 0x2A, 13, "Board port......... 02A"},
                      Decoding{"ioport", 0x2A0, 13, "Board port......... 2A0"},
                      Decoding{"ioport", 0x1234, 13, "Board port......... 1234"},
                      Decoding{"ioport", 0, 13, "Board port......... 000"},
                      Decoding{"sysdat", 0x2A, 12, "Sysdat............. 002A"},
                      Decoding{"max_fifo", 65535, 14, "FIFO size.......... 65535"},
                      Decoding{"nports", 255, 9, "Supported ports.... 255"},
                      Decoding{"nports", 0, 9, "Supported ports.... 0"},
                      // The revision: up to its NUL, at most its 10 bytes (the
                      // request-header pointer that follows is not 0).
                      Decoding{"revision", "1234567890", 8, "Driver revision.... 1234567890"},
                      Decoding{"revision", "%s%d %x", 8, "Driver revision.... %s%d %x"},
                      Decoding{"revision", "", 8, "Driver revision.... "}),
    [](const auto& info) {
        // Test names may hold letters, digits and underscores alone, and the revisions contain
        // other characters or nothing, so texts are named by their index and numbers by their
        // value.
        std::string v = info.param.value.is_string() ? "text" + std::to_string(info.index)
                                                     : std::to_string(info.param.value.template get<int>());
        return std::string(info.param.key) + "_" + v;
    });

// --- the port table --------------------------------------------------------

constexpr int kRow0 = 9;  // the first port of a page

// The expected table without its rows. Positions count from 1; the frame takes columns 5 to 73 and
// rows 5 to 21, which leaves rows 9 to 16 for a page of 8 ports.
Screen table_frame(bool line_state, int nports)
{
    Screen s = Screen::blank();
    s.put(32, 4, "Veldrane Ports");
    s.put(5, 5, "\xC9" + std::string(67, '\xCD') + "\xBB");
    // Draws plain sides over the whole height first. The separators on rows 8 and 19 come after
    // and put their junctions over them, so the order matters.
    for (int r = 6; r <= 20; ++r) s.put(5, r, "\xBA").put(73, r, "\xBA");
    s.put(5, 8, "\xCC" + std::string(67, '\xCD') + "\xB9");
    s.put(5, 19, "\xCC" + std::string(67, '\xCD') + "\xB9");
    s.put(5, 21, "\xC8" + std::string(67, '\xCD') + "\xBC");
    if (line_state) {
        s.put(7, 6, "Port  Trans  Trans  Recv   Protocol     Last  Last  Line State");
        s.put(7, 7, "Type  Space  Count  Count  CTS DSR XON  Recv  Sent  CTS  DSR  DCD");
    } else {
        s.put(7, 6, "Port  Trans  Trans  Recv   Protocol     Last  Last  Transmit  ");
        s.put(7, 7, "Type  Space  Count  Count  CTS DSR XON  Recv  Sent  Blocked      ");
    }
    // The longer line appears as soon as there is a second page, from 9 ports on; with 8 it is
    // still the short one.
    s.put(7, 20, nports > 8 ? "ESC = Exit ,PgDn = Next ports, PgUp = Last Ports" : "ESC = Exit ");
    return s;
}

// Lays out a row whose first character goes to column 7. The text in last then starts 52
// characters on, at column 59, under the mode's heading. The values are hex with leading zeros,
// the port number decimal and two wide, so port 3 begins with a blank.
std::string port_row(int port, uint16_t space, uint16_t tx, uint16_t rx, uint8_t prot, uint8_t r, uint8_t t,
                     const std::string& last)
{
    char b[96];
    // Padded to four characters so that both answers keep the columns after them in place. Bits 4,
    // 2 and 1 of prot are shown in this order as CTS, DSR and XON.
    auto yn = [](bool on) { return on ? "Yes " : "No  "; };
    std::snprintf(b, sizeof b, "%2u    %04X   %04X   %04X   %s%s%s %02X    %02X    %s", port, space, tx, rx,
                  yn(prot & 4), yn(prot & 2), yn(prot & 1), r, t, last.c_str());
    return b;
}

TEST(VeldraxPortTable, FivePortsInBlockedMode)
{
    // The ports take the extremes of each field: rooms of 0 and FFFFh, counters up to FFFFh,
    // characters that are control codes or above 7Fh and must appear as hex. The three diag
    // entries serve five ports, the last one counting for ports 3 and 4 as well.
    json d = {{"nports", 5},
              {"transmit_space", {0x400, 0x1F, 0, 0xFFFF, 14}},
              {"transmit_counter", {1, 0x22, 0x333, 0x4444, 0xFFFF}},
              {"receive_counter", {0xABCD, 2, 3, 4, 5}},
              {"p_prot", {0, 1, 2, 4, 7}},
              {"r_char", {0x41, 0, 0xFF, 0x0D, 0x7F}},
              {"t_char", {0x61, 0x80, 0x0A, 0, 0x20}},
              {"diag1", {0, 4, 0}},
              {"diag2", {0, 0, 0x40}}};
    // Five ports are one page, so PgDn and 9 have nowhere to go. One shot is taken before them,
    // the other after them and before Esc.
    Outcome r = run(machine(d, json::array({key("Space", 100), key("PgDn", 200), key("9", 300), key("Esc", 400)})), "",
                {150, 390});
    Screen want = table_frame(false, 5);
    want.put(7, 9, port_row(0, 0x400, 1, 0xABCD, 0, 0x41, 0x61, "No           "));
    want.put(7, 10, port_row(1, 0x1F, 0x22, 2, 1, 0, 0x80, "Yes rcvd XOFF"));
    want.put(7, 11, port_row(2, 0, 0x333, 3, 2, 0xFF, 0x0A, "Yes DCD down "));
    want.put(7, 12, port_row(3, 0xFFFF, 0x4444, 4, 4, 0x0D, 0, "Yes DCD down "));
    want.put(7, 13, port_row(4, 14, 0xFFFF, 5, 7, 0x7F, 0x20, "Yes DCD down "));
    expect_screen(r.at(0), want, "five ports");
    // The page keys change nothing, not even a repaint: the settings are
    // read once, the counters on every pass.
    expect_screen(r.at(1), want, "after PgDn and 9");
    expect_screen(Screen::of(*r.sim), want, "left on the screen by Esc");
    auto& dv = r.driver();
    // Painting the rows anew would read the setting again, so a count of 1 proves that neither
    // page key caused a repaint. The room is expected once per call for port 4, which is once per
    // pass.
    EXPECT_EQ(dv.reads_at(dv.setting_offset(0, VeldraneDriver::kPProt)), 1u);
    EXPECT_EQ(dv.reads_at(dv.counter_offset(4, VeldraneDriver::kTransmitSpace)), uint64_t(dv.diag_calls(4)));
    EXPECT_GT(dv.diag_calls(4), 10);
    // Counted from 0: the cursor is left at the start of the bottom line, below the table.
    EXPECT_EQ(r.sim->bios().cursor_col(), 0);
    EXPECT_EQ(r.sim->bios().cursor_row(), 24);
    EXPECT_EQ(r.code(), 0);
    EXPECT_TRUE(dv.writes().empty()) << dv.writes().size() << " writes into the driver";
    EXPECT_EQ(dv.diag_calls_masked(), 0);
}

// Where several bits are set, the column names the first in the program's order: XOFF (diag1 04h),
// DCD (diag2 40h), DSR (diag2 80h), CTS (diag3 20h), LCD diagnostics (diag2 10h). Port 3, with C0h
// in diag2, is DCD and not DSR; port 5, with 10h and 20h, is CTS. Port 7 sets the bits that must
// not matter.
TEST(VeldraxPortTable, BlockedReasonFirstTestWins)
{
    // diag1, diag2, diag3 (diag4 all bits set, never looked at) of ports 0 to 7.
    const std::vector<std::array<int, 3>> bytes = {{0, 0, 0},     {4, 0x40, 0},    {0, 0x40, 0x20}, {0, 0xC0, 0},
                                                   {0, 0x80, 0x20}, {0, 0x10, 0x20}, {0, 0x10, 0},  {0xFB, 0x2F, 0xDF}};
    const std::vector<std::string> texts = {"No           ", "Yes rcvd XOFF", "Yes DCD down ", "Yes DCD down ",
                                            "Yes DSR down ", "Yes CTS down ", "Yes LCD diags", "No           "};
    json d = {{"nports", 8}, {"diag4", 0xFF}};
    for (int i = 0; i < 3; ++i) {
        json v = json::array();
        // Takes the i-th byte of each port in turn, since the scenario is given by field and not
        // by port.
        for (auto& b : bytes) v.push_back(b[size_t(i)]);
        d["diag" + std::to_string(i + 1)] = v;
    }
    Outcome r = run(machine(d), "", {250});
    // One column more than the text is compared, so the last column inside the frame must be
    // blank.
    for (int p = 0; p < 8; ++p) EXPECT_EQ(r.at(0).text(59, kRow0 + p, 14), texts[size_t(p)] + " ") << "port " << p;
}

// A driver without function 0Bh for port 1: its column says so, and the four
// bytes keep what port 0's answer put there.
TEST(VeldraxPortTable, NeedsRevisionAndBytesKept)
{
    // Port 1 is given zero bytes while port 0 has four different ones. The variables still hold
    // port 0's values at the end, so the call for port 1 cannot have stored anything.
    json d = {{"nports", 2}, {"diagnostics", {true, false}}, {"diag1", {4, 0}}, {"diag2", {0x11, 0}},
              {"diag3", {0x22, 0}}, {"diag4", {0x33, 0}}};
    Outcome r = run(machine(d), "", {250});
    EXPECT_EQ(r.at(0).text(59, kRow0, 14), "Yes rcvd XOFF ");
    EXPECT_EQ(r.at(0).text(59, kRow0 + 1, 14), "Needs rev 1.4 ");
    uint16_t at = symbol("diag_ret1");
    ASSERT_NE(at, 0);
    // Map addresses are offsets in the program's segment, read8 takes linear ones. The read comes
    // after the run, from memory that the simulation still holds.
    uint32_t base = uint32_t(r.sim->program().cs) * 16;
    std::vector<uint8_t> got;
    for (const char* n : {"diag_ret1", "diag_ret2", "diag_ret3", "diag_ret4"}) got.push_back(r.sim->machine().read8(base + symbol(n)));
    EXPECT_EQ(got, std::vector<uint8_t>({4, 0x11, 0x22, 0x33}));
    // Port 1 was really asked: the text in its column follows from the driver's refusal, not from
    // leaving out the call.
    EXPECT_GT(r.driver().diag_calls(1), 0);
}

TEST(VeldraxPortTable, LineStateColumn)
{
    // Ports 0 to 7: modem status byte, the high byte beside it, transmit room.
    const std::vector<std::array<int, 3>> ports = {{0x00, 0x00, 0x400}, {0xB0, 0xFF, 0x400}, {0x10, 0x01, 0x400},
                                                   {0x20, 0x80, 0x400}, {0x80, 0x00, 0x400}, {0xB0, 0xFF, 13},
                                                   {0x4F, 0xFF, 14},    {0xB0, 0x00, 0}};
    // Bits 10h, 20h and 80h of the status byte stand for CTS, DSR and DCD, so B0h is Up three
    // times and 4Fh none. The high byte varies from 00h to FFh to show that it is ignored. Ports 5
    // and 6 stand on both sides of the limit: a room of 13 is refused, 14 is asked.
    const std::vector<std::string> texts = {"Down Down Down", "Up   Up   Up  ", "Up   Down Down", "Down Up   Down",
                                            "Down Down Up  ", "Cannot request", "Down Down Down", "Cannot request"};
    json d = {{"nports", 8}, {"msr", json::array()}, {"msr_high", json::array()}, {"transmit_space", json::array()}};
    for (auto& p : ports) {
        d["msr"].push_back(p[0]);
        d["msr_high"].push_back(p[1]);
        d["transmit_space"].push_back(p[2]);
    }
    Outcome r = run(machine(d), " /l", {250});
    Screen want = table_frame(true, 8);
    for (int p = 0; p < 8; ++p) {
        EXPECT_EQ(r.at(0).text(59, kRow0 + p, 14), texts[size_t(p)]) << "port " << p;
        // The same limit decides over the call itself: a port below it must show the refusal
        // without the driver having been called for it.
        bool asked = ports[size_t(p)][2] >= 14;
        EXPECT_EQ(r.driver().msr_calls(p) > 0, asked) << "port " << p;
        // The counters are read on every pass, the room test reads the room once more.
        auto& dv = r.driver();
        // Two reads per pass are expected of every port. A port that is not asked has no calls to
        // count passes by, so port 0, asked on each pass, gives the number.
        EXPECT_EQ(dv.reads_at(dv.counter_offset(p, VeldraneDriver::kTransmitSpace)),
                  uint64_t(2 * (asked ? dv.msr_calls(p) : dv.msr_calls(0))))
            << "port " << p;
    }
    EXPECT_TRUE(r.driver().writes().empty());
    EXPECT_EQ(r.sim->machine().exit_code(), 0);
}

// A run with several page keys: the port count, the keys and the page expected after each. keys
// and first run in parallel and need the same length.
struct Paging {
    const char* name;
    int nports;
    std::vector<std::string> keys;  // one every 200 ms from 200 ms on
    std::vector<int> first;         // the first port shown after each key
};

class VeldraxPaging : public ::testing::TestWithParam<Paging> {};

TEST_P(VeldraxPaging, PagesAtMultiplesOfEight)
{
    const Paging& pg = GetParam();
    json keys = json::array({key("Space", 50)});
    std::vector<double> shots;
    // Spacing keys and shots 100 ms apart in turn gives the program time to act on a key before
    // its shot. Esc follows 200 ms after the last key, so the last shot still falls within the
    // run.
    for (size_t i = 0; i < pg.keys.size(); ++i) {
        keys.push_back(key(pg.keys[i], 200.0 * double(i + 1)));
        shots.push_back(200.0 * double(i + 1) + 100);
    }
    keys.push_back(key("Esc", 200.0 * double(pg.keys.size() + 1)));
    Outcome r = run(machine({{"nports", pg.nports}}, keys), "", shots);
    for (size_t i = 0; i < pg.keys.size(); ++i) {
        SCOPED_TRACE("after key " + std::to_string(i + 1) + " (" + pg.keys[i] + ")");
        int first = pg.first[i];
        for (int row = 0; row < 8; ++row) {
            int p = first + row;
            if (p < pg.nports) {
                char num[4];
                std::snprintf(num, sizeof num, "%2d", p);
                EXPECT_EQ(r.at(i).text(7, kRow0 + row, 2), num);
            } else {
                // 66 blanks from column 7 reach column 72, just inside the right border, so
                // remains of the page before would be found anywhere in the row.
                EXPECT_EQ(r.at(i).text(7, kRow0 + row, 66), std::string(66, ' ')) << "row " << kRow0 + row << " blank";
            }
        }
        // The short line is padded to the 48 characters of the long one: 11 + 37.
        EXPECT_EQ(r.at(i).text(7, 20, 48),
                  pg.nports > 8 ? "ESC = Exit ,PgDn = Next ports, PgUp = Last Ports" : "ESC = Exit " + std::string(37, ' '));
    }
    auto& dv = r.driver();
    // The driver's record proves that blank rows are not asked behind the screen. Its ports end at
    // 63, so for 100 ports there is nothing to check.
    for (int p = pg.nports; p < 64; ++p) EXPECT_EQ(dv.diag_calls(p), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Counts, VeldraxPaging,
    ::testing::Values(Paging{"Five", 5, {"PgDn", "PgUp", "3", "9"}, {0, 0, 0, 0}},
                      Paging{"Eight", 8, {"PgDn", "PgUp", "Q", "I"}, {0, 0, 0, 0}},
                      Paging{"Nine", 9, {"PgUp", "PgUp", "PgDn", "PgDn"}, {8, 0, 8, 0}},
                      Paging{"Sixteen", 16, {"PgDn", "PgDn", "PgUp", "PgUp"}, {8, 0, 8, 0}},
                      Paging{"TwentyDown", 20, {"PgDn", "PgDn", "PgDn", "3", "Q"}, {8, 16, 0, 8, 16}},
                      Paging{"TwentyUp", 20, {"PgUp", "PgUp", "PgUp", "9", "I"}, {16, 8, 0, 16, 8}},
                      Paging{"KeypadAndOthers", 20, {"KP3", "x", "F1", "KP9", "Down"}, {8, 8, 8, 0, 0}},
                      Paging{"AboveSixtyFour", 100, {"PgUp", "PgDn", "PgDn"}, {56, 0, 8}}),
    [](const auto& info) { return std::string(info.param.name); });

// nports above 64: ports 0 to 63 only, and never a read past the tables.
TEST(VeldraxPortTable, MoreThanSixtyFourPortsStayInTheTables)
{
    json keys = json::array({key("Space", 100)});
    // The presses come at 200 to 1000 ms. Six of them lie before the shot at 750, which gives 6 *
    // 8 = 48, and the eighth wraps round to page 0, so pages 0 to 56 have been shown by then.
    for (int i = 0; i < 9; ++i) keys.push_back(key("PgDn", 200.0 + 100 * i));
    keys.push_back(key("Esc", 1200));
    for (bool line : {false, true}) {
        Outcome r = run(machine({{"nports", 200}}, keys), line ? " /l" : "", {750});
        auto& dv = r.driver();
        // After 6 PgDn: the page of ports 48 to 55.
        EXPECT_EQ(r.at(0).text(7, kRow0, 2), "48");
        for (int p = 0; p < 64; ++p) EXPECT_GT(line ? dv.msr_calls(p) : dv.diag_calls(p), 0) << "port " << p;
        // Where the tables end within the driver's segment. No read may fall between the counters
        // and the settings, behind the settings or between the header and the counters: an index
        // of 64 or more would land there.
        uint16_t end_counters = uint16_t(dv.more_data() + VeldraneDriver::kCountersBytes);
        uint16_t end_settings = uint16_t(dv.extra_ptr() + VeldraneDriver::kSettingsBytes);
        EXPECT_EQ(dv.reads_between(end_counters, dv.extra_ptr()), 0u);
        EXPECT_EQ(dv.reads_between(end_settings, 0x1000), 0u);
        EXPECT_EQ(dv.reads_between(uint16_t(dv.header_offset() + VeldraneDriver::kHeaderBytes), dv.more_data()), 0u);
        EXPECT_TRUE(dv.writes().empty());
    }
}

TEST(VeldraxPortTable, NoPortsGiveTheFrameAlone)
{
    // Space and two page keys come first, then the shot, then Esc: the table must stay empty, and
    // the program must still answer Esc.
    Outcome r = run(machine({{"nports", 0}}, json::array({key("Space", 100), key("PgDn", 200), key("PgUp", 300),
                                                      key("Esc", 400)})),
                "", {350});
    expect_screen(r.at(0), table_frame(false, 0), "no rows");
    auto& dv = r.driver();
    // No row means no port to ask, so neither function of the driver is called.
    EXPECT_EQ(dv.calls(), 0);
    EXPECT_EQ(dv.reads_between(dv.more_data() + 2, 0x1000), 0u) << "nothing read past the counters table's first word";
    EXPECT_EQ(r.code(), 0);
    EXPECT_GT(tick_delays(r.sim->machine()).size(), 100u) << "the loop goes on";
}

// A header far from offset 0: the tables at more_data and extra_ptr of the
// segment, the entry point at the header's offset plus serial_entry.
TEST(VeldraxPortTable, TablesInTheSegmentEntryFromTheHeader)
{
    // The two tables lie at lower offsets than the header, so an address worked out from the
    // header instead of the segment would be wrong. The entry is relative to the header: 0A00h +
    // 0700h = 1100h in segment 0500h.
    json d = {{"segment", "0x0500"}, {"offset", "0x0A00"}, {"more_data", "0x0010"}, {"extra_ptr", "0x0800"},
              {"serial_entry", "0x0700"}, {"nports", 3}, {"transmit_counter", {0x1111, 0x2222, 0x3333}},
              {"p_prot", {4, 2, 1}}, {"msr", {0x10, 0x20, 0x80}}, {"msr_high", 0}};
    Outcome r = run(machine(d), " /l", {250});
    Screen want = table_frame(true, 3);
    want.put(7, 9, port_row(0, 0x400, 0x1111, 0, 4, 0, 0, "Up   Down Down"));
    want.put(7, 10, port_row(1, 0x400, 0x2222, 0, 2, 0, 0, "Down Up   Down"));
    want.put(7, 11, port_row(2, 0x400, 0x3333, 0, 1, 0, 0, "Down Down Up  "));
    expect_screen(r.at(0), want, "tables found in the segment");
}

// Of the keys typed during a pause only the first counts; with /255 a key
// is acted on at the end of the pass after the pause, and the new page
// shows after the next pause.
TEST(VeldraxPortTable, TypeAheadDiscardedAndLongPause)
{
    // The passes start near 0.1, 255.1 and 510.1 s. The three PgDn fall into the first pause. The
    // shot at 256 s shows the second pass, still page 0, and the one at 511 s the third, page 8.
    // Esc at 520 s waits for the end of the fourth pass.
    Outcome r = run(machine({{"nports", 20}}, json::array({key("Space", 100), key("PgDn", 1000), key("PgDn", 1001),
                                                       key("PgDn", 1002), key("Esc", 520'000)})),
                " /255", {200'000, 256'000, 511'000});
    auto delays = tick_delays(r.sim->machine());
    ASSERT_GE(delays.size(), 3u);
    // A pause of 255 seconds is asked for in ticks, 60 to the second.
    EXPECT_EQ(delays[0], 15300);
    EXPECT_EQ(r.at(0).text(7, kRow0, 2), " 0");
    EXPECT_EQ(r.at(1).text(7, kRow0, 2), " 0") << "the key is acted on after the pass that follows the pause";
    EXPECT_EQ(r.at(2).text(7, kRow0, 2), " 8") << "one page on: the other two keys discarded";
    EXPECT_EQ(r.sim->bios().keys_left(), 0u);
    // The passes of page 0 are the first one and the one after the pause, at whose end the key is
    // acted on.
    EXPECT_EQ(r.driver().diag_calls(0), 2);
    EXPECT_EQ(r.driver().diag_calls(8), 2) << "the pass that draws page 8, and the one after the next pause that reads Esc";
}

// An extended key on the overview: its 0 leaves the overview, its scan code
// turns the page right after the table's first pass.
TEST(VeldraxPortTable, PageKeyOnTheOverview)
{
    Outcome r = run(machine({{"nports", 20}}, json::array({key("PgDn", 100), key("Esc", 300)})), "", {250});
    EXPECT_EQ(r.at(0).text(7, kRow0, 2), " 8");
    // If the scan code were lost or left waiting for longer, page 0 would be drawn more than once.
    EXPECT_EQ(r.driver().diag_calls(0), 1);
}

// The counters and characters move while the table runs; each pass shows
// them as the driver holds them then.
TEST(VeldraxPortTable, LiveTraffic)
{
    json d = {{"nports", 2}, {"receive_rate", {100, 0}}, {"transmit_rate", {0, 50}}, {"receive_text", "AB"},
              {"transmit_text", "xyz"}};
    // The passes are about a second apart, and both shots come some 0.4 s after one, so two
    // periods of traffic lie between the pictures: 200 characters received on port 0 and 100 sent
    // on port 1.
    Outcome r = run(machine(d, json::array({key("Space", 100), key("Esc", 5000)})), " /1", {2500, 4500});
    auto counter = [&](int shot, int col, int row) { return std::stoul(r.at(size_t(shot)).text(col, row, 4), nullptr, 16); };
    unsigned rx1 = counter(0, 27, kRow0), rx2 = counter(1, 27, kRow0);
    unsigned tx1 = counter(0, 20, kRow0 + 1), tx2 = counter(1, 20, kRow0 + 1);
    EXPECT_NEAR(rx2 - rx1, 200, 2) << "100 characters a second over 2 s";
    EXPECT_NEAR(tx2 - tx1, 100, 2);
    EXPECT_EQ(counter(1, 20, kRow0), 0u);
    // Which letter was last depends on the exact moment of the pass, so any character of the
    // port's text is accepted, in hex: A or B here, x, y or z below.
    EXPECT_TRUE(r.at(1).text(47, kRow0, 2) == "41" || r.at(1).text(47, kRow0, 2) == "42");
    std::string t = r.at(1).text(53, kRow0 + 1, 2);
    EXPECT_TRUE(t == "78" || t == "79" || t == "7A") << t;
}

// --- the simulated driver's serial entry point, on its own ------------------

// A far call to the entry, as a hand-assembled program makes it: DS = CS,
// ES = the driver's segment, interrupts off, 14 bytes reserved with BP at
// them; then the program ends with the status byte as its exit code.
std::vector<uint8_t> caller(bool set_ds, bool cli, bool set_es, bool bp_right, uint8_t function = 9)
{
    std::vector<uint8_t> c;
    auto add = [&](std::initializer_list<uint8_t> b) { c.insert(c.end(), b); };
    // DOS starts an EXE with DS and ES at its program segment prefix, not at its code. Leaving out
    // this step or the next therefore gives the driver a wrong segment, which the fault cases rely
    // on.
    if (set_ds) add({0x0E, 0x1F});                           // push cs; pop ds
    if (set_es) add({0xB8, 0x00, 0x02, 0x8E, 0xC0});         // mov ax, 0200h; mov es, ax
    add({0x83, 0xEC, 0x0E});                                 // sub sp, 14
    add({0x89, 0xE5});                                       // mov bp, sp
    // Two bytes too high: BP then no longer points to the start of the reserved area, just above
    // the return address.
    if (!bp_right) add({0x45, 0x45});                        // inc bp; inc bp
    add({0xB8, function, 0x00});                             // mov ax, function
    add({0xBA, 0x01, 0x00});                                 // mov dx, 1
    if (cli) add({0xFA});                                    // cli
    // Opcode 9Ah with offset and segment, low bytes first: 40 10 00 02 is 0200:1040, the driver's
    // entry in the default scenario.
    add({0x9A, 0x40, 0x10, 0x00, 0x02});                     // call far 0200:1040
    add({0xFB});                                             // sti
    // BP is taken from SP again because the driver may have changed it; SP is what a far return
    // leaves intact.
    add({0x89, 0xE5});                                       // mov bp, sp
    // Function 9 answers in the reserved area, function 0Bh in BL. Either way the byte goes to AL,
    // which INT 21h function 4Ch hands on as the exit code.
    if (function == 9) add({0x8A, 0x46, 0x08});              // mov al, [bp+8]
    else add({0x88, 0xD8});                                  // mov al, bl
    add({0xB4, 0x4C, 0xCD, 0x21});                           // mov ah, 4Ch; int 21h
    return c;
}

// Registers right after the far return, taken by a hook on the STI.
struct AfterCall : simpc::Device {
    // Offset of the watched instruction in the program's code, set before the device is added.
    uint32_t at = 0;
    simpc::Machine* m = nullptr;
    uint32_t esi = 0, edi = 0, ebp = 0, esp = 0, eflags = 0;
    uint16_t ds = 0, es = 0, cs = 0;
    bool seen = false;
    // Static, because Unicorn calls a plain C function; the object comes back through user. The
    // hook runs before the instruction at its address, so the flags are seen before STI changes
    // them. Further visits are ignored to keep the first picture.
    static void hook(uc_engine*, uint64_t, uint32_t, void* user)
    {
        auto* a = static_cast<AfterCall*>(user);
        if (a->seen) return;
        a->seen = true;
        a->esi = a->m->reg32(simpc::R::SI);
        a->edi = a->m->reg32(simpc::R::DI);
        a->ebp = a->m->reg32(simpc::R::BP);
        a->esp = a->m->reg32(simpc::R::SP);
        a->eflags = a->m->flags();
        a->ds = a->m->reg(simpc::R::DS);
        a->es = a->m->reg(simpc::R::ES);
        a->cs = a->m->reg(simpc::R::CS);
    }
    void start(simpc::Simulation& s) override
    {
        m = &s.machine();
        // The linear address is known once the program is loaded, so the hook is placed in start.
        // Equal begin and end addresses limit it to a single instruction.
        uint32_t lin = uint32_t(s.program().cs) * 16 + at;
        uc_hook h;
        uc_hook_add(m->engine(), &h, UC_HOOK_CODE, reinterpret_cast<void*>(&AfterCall::hook), this, lin, lin);
    }
};

// Port 1's two answers differ from each other and from port 0's zeros, so the exit code tells both
// which port and which function answered: 9Ch for the status, 5Ah for diag1.
json entry_machine() { return {{"os", json::object()}, {"veldrane", {{"nports", 2}, {"msr", {0, 0x9C}}, {"diag1", {0, 0x5A}}}}}; }

TEST(VeldraneEntry, FarCallAndReturnThroughTheStub)
{
    auto code = caller(true, true, true, true);
    // The STI follows the 5-byte far call.
    size_t sti = 0;
    while (code[sti] != 0x9A) ++sti;
    // No byte before the call has the value 9Ah, so the search finds its opcode: it is at offset
    // 19 here and the STI at 24. The assertion below guards this if the code of caller changes.
    sti += 5;
    ASSERT_EQ(code[sti], 0xFB);
    simpc::Simulation sim(entry_machine());
    auto probe = std::make_unique<AfterCall>();
    probe->at = uint32_t(sti);
    AfterCall* a = probe.get();
    sim.add_device(std::move(probe));
    sim.run(test::write_temp(test::mz(code), "msr.exe"));
    ASSERT_TRUE(sim.machine().exited()) << sim.machine().stop_reason();
    EXPECT_EQ(sim.machine().exit_code(), 0x9C) << "the status byte of port 1 at BP + 8";
    auto* d = sim.device<VeldraneDriver>();
    EXPECT_EQ(d->msr_calls(1), 1);
    // Back in the program, right after the call, everything a driver may
    // change is changed: SS and SP alone are as they were.
    ASSERT_TRUE(a->seen);
    EXPECT_EQ(a->cs, sim.program().cs);
    // These checks concern the simulated driver: it has to spoil the registers, since a program
    // that relies on them would otherwise pass its tests unnoticed.
    EXPECT_NE(a->ds, sim.program().cs);
    EXPECT_NE(a->es, 0x0200);
    EXPECT_NE(a->esi >> 16, 0u);
    EXPECT_NE(a->edi >> 16, 0u);
    EXPECT_NE(a->ebp >> 16, 0u);
    EXPECT_NE(a->esp >> 16, 0u);
    // The upper half of ESP is deliberately not 0, so the low word alone is compared: the
    // program's first SP less the 14 reserved bytes.
    EXPECT_EQ(uint16_t(a->esp), sim.program().sp - 14) << "SP right above the popped return address";
    EXPECT_NE(a->eflags & 0x0400, 0u) << "direction flag set";
    EXPECT_EQ(a->eflags & 0x0200, 0u) << "interrupts left as they were";
}

// A program that breaks one rule of the call, and a part of the message with which the simulation
// must stop it.
struct EntryFault {
    const char* name;
    std::vector<uint8_t> code;
    const char* reason;
};

class VeldraneEntryFault : public ::testing::TestWithParam<EntryFault> {};

// The run must end by being stopped, not by the program's own exit, and the reason must name the
// broken rule; otherwise a test could fail with no hint of the cause.
TEST_P(VeldraneEntryFault, StopsTheRunSayingWhy)
{
    simpc::Simulation sim(entry_machine());
    sim.run(test::write_temp(test::mz(GetParam().code), "fault.exe"));
    EXPECT_FALSE(sim.machine().exited());
    EXPECT_NE(sim.machine().stop_reason().find(GetParam().reason), std::string::npos) << sim.machine().stop_reason();
}

// The first four cases break a single condition of an otherwise correct call. The last uses
// function 0Bh, for which DS alone matters: it is stopped for DS although interrupts, ES and BP
// are wrong as well.
INSTANTIATE_TEST_SUITE_P(
    Faults, VeldraneEntryFault,
    ::testing::Values(EntryFault{"InterruptsEnabled", caller(true, false, true, true), "interrupts enabled"},
                      EntryFault{"EsNotTheDriver", caller(true, true, false, true), "not the driver's segment"},
                      EntryFault{"BpNotAboveTheReturnAddress", caller(true, true, true, false),
                                 "not at a 14-byte area"},
                      EntryFault{"DsNotTheProgram", caller(false, true, true, true), "DS="},
                      EntryFault{"DiagnosticsDsNotTheProgram", caller(false, false, false, false, 0x0B), "DS="}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VeldraneEntry, DiagnosticsAnswerInBlBhClCh)
{
    simpc::Simulation sim(entry_machine());
    // Interrupts stay on, ES is not set and BP is off by two, and the call still succeeds:
    // function 0Bh has none of these requirements. The exit code is BL, port 1's diag1.
    sim.run(test::write_temp(test::mz(caller(true, false, false, false, 0x0B)), "diag.exe"));
    ASSERT_TRUE(sim.machine().exited()) << sim.machine().stop_reason();
    EXPECT_EQ(sim.machine().exit_code(), 0x5A);
    EXPECT_EQ(sim.device<VeldraneDriver>()->diag_calls(1), 1);
}

// The board queries keep what the compiler expects across the call, whatever
// the driver does: checked at each return of get_msr and get_diags against
// the registers at their entry.
struct ContractProbe : simpc::Device {
    uint32_t base = 0, msr = 0, diags = 0, end = 0;
    simpc::Machine* m = nullptr;
    // The state at the entry of one call: the linear address it will return to and the registers
    // to compare there.
    struct Frame {
        uint32_t ret;
        std::array<uint32_t, 5> regs;  // EBX ESI EDI EBP ESP
        uint16_t ds, es;
    };
    // Entries whose return has not been seen yet, used as a stack, so that the last entered is the
    // first expected back.
    std::vector<Frame> open;
    int returns = 0;
    std::vector<std::string> faults;
    std::array<uint32_t, 5> regs() const
    {
        using simpc::R;
        return {m->reg32(R::BX), m->reg32(R::SI), m->reg32(R::DI), m->reg32(R::BP), m->reg32(R::SP)};
    }
    static void hook(uc_engine*, uint64_t address, uint32_t, void* user)
    {
        auto* p = static_cast<ContractProbe*>(user);
        using simpc::R;
        // Before the first instruction of either function SS:SP points to the return address. Its
        // low word is enough as an offset in a 64 KB segment and becomes linear with the base.
        if (address == p->msr || address == p->diags) {
            uint16_t ip = p->m->read16(simpc::linear(p->m->reg(R::SS), p->m->reg(R::SP)));
            p->open.push_back({p->base + ip, p->regs(), p->m->reg(R::DS), p->m->reg(R::ES)});
        } else if (!p->open.empty() && address == p->open.back().ret) {
            Frame f = p->open.back();
            p->open.pop_back();
            ++p->returns;
            auto now = p->regs();
            // The value was taken at the entry with the return address still on the stack. The
            // other registers must come back exactly the same.
            f.regs[4] += 4;  // the 32-bit return address popped
            const char* names[5] = {"EBX", "ESI", "EDI", "EBP", "ESP"};
            for (int i = 0; i < 5; ++i)
                if (now[size_t(i)] != f.regs[size_t(i)]) p->faults.push_back(std::string(names[i]) + " changed");
            if (p->m->reg(R::DS) != f.ds || p->m->reg(R::ES) != f.es) p->faults.push_back("DS or ES changed");
            // Compiled code expects string instructions to count upwards, so the direction flag
            // has to be clear again after the driver set it; the interrupts masked for the status
            // call have to be back on too.
            if (p->m->flags() & 0x0400) p->faults.push_back("direction flag set");
            if (!(p->m->flags() & 0x0200)) p->faults.push_back("interrupts left disabled");
        }
    }
    void start(simpc::Simulation& s) override
    {
        m = &s.machine();
        base = uint32_t(s.program().cs) * 16;
        msr = base + symbol("get_msr");
        diags = base + symbol("get_diags");
        uc_hook h;
        // Return addresses are not known in advance, so the hook covers the whole code segment and
        // picks out the instructions of interest itself.
        uc_hook_add(m->engine(), &h, UC_HOOK_CODE, reinterpret_cast<void*>(&ContractProbe::hook), this, base,
                    base + 0xFFFF);
    }
};

TEST(VeldraxBoardQueries, CallerRegistersKeptWhateverTheDriverDoes)
{
    // With a missing symbol the probe would watch the start of the segment instead and could
    // report nothing wrong without having seen a call.
    ASSERT_NE(symbol("get_msr"), 0);
    ASSERT_NE(symbol("get_diags"), 0);
    for (const char* tail : {" /l", ""}) {
        // Port 0 has room and is asked, port 1 with 13 is not. The line-state run therefore takes
        // get_msr both through the driver and past it, and the registers must be kept on either
        // way.
        simpc::Simulation sim(machine({{"nports", 2}, {"transmit_space", {0x400, 13}}}, keys_to_table(150)));
        auto probe = std::make_unique<ContractProbe>();
        ContractProbe* p = probe.get();
        sim.add_device(std::move(probe));
        sim.run(veldrax_exe(), tail);
        ASSERT_TRUE(sim.machine().exited()) << sim.machine().stop_reason();
        // A probe that saw no returns would find no faults either, so a minimum is demanded. An
        // empty stack then shows that every call that was entered also came back.
        EXPECT_GT(p->returns, 20) << tail;
        EXPECT_TRUE(p->open.empty());
        EXPECT_TRUE(p->faults.empty()) << (p->faults.empty() ? "" : p->faults[0]) << " (" << p->faults.size()
                                       << " faults" << tail << ")";
    }
}

// The driver's traffic is interrupt-time work: a program that keeps the
// interrupts masked for 200 ms sees no character arrive meanwhile.
TEST(VeldraneDevice, TrafficOnlyWithInterruptsEnabled)
{
    for (bool masked : {true, false}) {
        // The loop runs 100000h times, two instructions each, which the machine counts as about
        // 200 ms. The counter is read before the final STI, so characters let in by that STI
        // cannot be in it.
        const std::vector<uint8_t> code = {
            0xB8, 0x00, 0x02, 0x8E, 0xC0,               // mov ax, 0200h; mov es, ax
            uint8_t(masked ? 0xFA : 0xFB),              // cli or sti
            0x66, 0xB9, 0x00, 0x00, 0x10, 0x00,         // mov ecx, 100000h
            0x66, 0x49, 0x75, 0xFC,                     // l: dec ecx; jnz l
            0x26, 0xA1, 0x08, 0x01,                     // mov ax, es:[0108h]  receive_counter of port 0
            0xFB, 0xB4, 0x4C, 0xCD, 0x21,               // sti; mov ah, 4Ch; int 21h
        };
        simpc::Simulation sim({{"os", json::object()}, {"veldrane", {{"receive_rate", 1000}}}});
        sim.run(test::write_temp(test::mz(code), "masked.exe"));
        ASSERT_TRUE(sim.machine().exited()) << sim.machine().stop_reason();
        // The exit code is the low byte of the counter. The 200 characters expected fit into it; a
        // longer wait or a higher rate beyond 255 would wrap.
        if (masked) EXPECT_EQ(sim.machine().exit_code(), 0);
        else EXPECT_NEAR(sim.machine().exit_code(), 200, 5) << "1000 characters a second for 200 ms";
    }
}

// The default scenario (found whatever the case of the program's name): 20
// ports with traffic, flow stopped for each reason, ports short of room.
TEST(VeldraxScenario, DefaultMachine)
{
    std::string path = simpc::default_scenario_path(veldrax_exe());
    EXPECT_EQ(path.substr(path.size() - 12), "VELDRAX.json");
    json sc = simpc::load_scenario(path);
    // Replaces the scenario's own keys, so that the shots fall on known pages: 1100 ms on the
    // first, 1250 ms on the second, between PgDn and Esc.
    sc["keys"] = json::array({key("Space", 100), key("PgDn", 1200), key("Esc", 1300)});
    Outcome blocked = run(sc, "", {1100, 1250});
    EXPECT_EQ(blocked.code(), 0);
    EXPECT_EQ(blocked.driver().nports(), 20);
    std::vector<std::string> reasons;
    for (int row = kRow0; row < kRow0 + 8; ++row) reasons.push_back(blocked.at(0).text(59, row, 13));
    // The reasons may stand in any row of the first page; the test asks that each occurs, not
    // where.
    for (const char* r : {"Yes rcvd XOFF", "Yes DCD down ", "Yes DSR down ", "Yes CTS down ", "No           "})
        EXPECT_NE(std::find(reasons.begin(), reasons.end(), r), reasons.end()) << r;
    EXPECT_EQ(blocked.at(1).text(7, kRow0, 2), " 8");
    // The second page starts at port 8, so the row below its first is port 9 and the one five
    // below is port 13.
    EXPECT_EQ(blocked.at(1).text(59, kRow0 + 1, 13), "Yes LCD diags") << "port 9";
    EXPECT_EQ(blocked.at(1).text(59, kRow0 + 5, 13), "Yes rcvd XOFF") << "port 13: XOFF and DCD, XOFF named";
    EXPECT_NE(blocked.at(0).text(20, kRow0, 4), "0000") << "traffic on port 0";
    // A second run of the same scenario in the other mode, where a port short of room shows itself
    // in the column.
    Outcome line = run(sc, " /l", {1100});
    int cannot = 0;
    // The comparison yields 0 or 1, so the sum is the number of such rows.
    for (int row = kRow0; row < kRow0 + 8; ++row) cannot += line.at(0).text(59, row, 14) == "Cannot request";
    EXPECT_GE(cannot, 1);
}

// --- figures -------------------------------------------------------------

// Counts the program's instructions run with interrupts masked inside a
// range of its code (the hook sees the state before each instruction).
struct MaskedCounter : simpc::Device {
    // Offsets in the program's code, to being the first one no longer counted.
    uint16_t from = 0, to = 0;
    uint64_t masked = 0;
    simpc::Machine* m = nullptr;
    static void hook(uc_engine*, uint64_t, uint32_t, void* user)
    {
        auto* c = static_cast<MaskedCounter*>(user);
        if (!c->m->interrupts_enabled()) ++c->masked;
    }
    void start(simpc::Simulation& s) override
    {
        m = &s.machine();
        uint32_t base = uint32_t(s.program().cs) * 16;
        uc_hook h;
        // Unicorn includes the end address of a hook, hence the 1 taken off.
        uc_hook_add(m->engine(), &h, UC_HOOK_CODE, reinterpret_cast<void*>(&MaskedCounter::hook), this, base + from,
                    base + to - 1);
    }
};

// Instructions with interrupts masked per get_msr call, and per pass of an
// 8-port page in each mode (from one tick delay to the next).
TEST(VeldraxFigures, MaskedSpansAndPasses)
{
    for (bool line : {true, false}) {
        simpc::Simulation sim(machine({{"nports", 8}}));
        sim.machine().track_masked_spans(true);
        auto counter = std::make_unique<MaskedCounter>();
        // get_msr is measured as the code from its own start up to get_diags, which holds as long
        // as get_diags directly follows it. The assertion below catches a reversed order, not
        // another function placed between them.
        counter->from = symbol("get_msr");
        counter->to = symbol("get_diags");
        ASSERT_LT(counter->from, counter->to);
        MaskedCounter* c = counter.get();
        sim.add_device(std::move(counter));
        sim.run(veldrax_exe(), line ? " /l" : "");
        ASSERT_TRUE(sim.machine().exited()) << sim.machine().stop_reason();
        // Every masked span that reaches the driver's entry is one of get_msr's.
        size_t with_call = 0;
        // Counts the driver calls made inside masked spans, found by the interrupt that marks the
        // driver's entry in the trace. In line-state mode they must equal the status calls, in
        // blocked mode there must be none.
        for (const auto& sp : sim.machine().masked_spans())
            for (const auto& call : sp.calls) with_call += call.find("INT F6h") != std::string::npos;
        std::vector<uint64_t> at;
        static const std::string tag = "INT E0h CL=8D tick delay";
        for (const auto& e : sim.machine().trace_log())
            if (e.text.rfind(tag, 0) == 0) at.push_back(e.instructions);
        ASSERT_GE(at.size(), 3u);
        // From the second tick delay to the third: one complete pass in the running loop, with
        // nothing of the start or the overview in it.
        uint64_t pass = at[2] - at[1];
        auto* d = sim.device<VeldraneDriver>();
        if (line) {
            uint64_t calls = 0;
            for (int p = 0; p < 8; ++p) calls += uint64_t(d->msr_calls(p));
            ASSERT_GT(calls, 0u);
            EXPECT_EQ(with_call, calls);
            // An equal span on each call makes the total a multiple of the number of calls: 100
            // calls of 4 instructions give 400. The division below is then exact.
            EXPECT_EQ(c->masked % calls, 0u) << "the same span on every call";
            uint64_t per_call = c->masked / calls;
            // After the CLI: the room test (CMP, JB), the far call and the STI;
            // the driver's own INT and RETF are not in the program's code.
            std::printf("VELDRAX: %llu of its instructions run with interrupts masked per get_msr call "
                        "(after the CLI, up to the STI), besides the driver's own; ",
                        (unsigned long long)per_call);
            // CMP, JB, the far call and STI make 4. The hook sees the state before an instruction,
            // so CLI itself does not count and STI does.
            EXPECT_LE(per_call, 4u);
            RecordProperty("masked_per_get_msr", std::to_string(per_call));
        } else {
            EXPECT_EQ(with_call, 0u) << "get_diags leaves the interrupts alone";
            EXPECT_EQ(c->masked, 0u);
        }
        std::printf("%llu instructions a pass of 8 ports in %s mode\n", (unsigned long long)pass,
                    line ? "line-state" : "blocked");
        // Recorded under a name for each mode, so that the figures also stand in the test report,
        // where a change in the cost of a pass can be followed.
        RecordProperty(line ? "pass_line_state" : "pass_blocked", std::to_string(pass));
    }
}

}  // namespace
