// VELDRAX end to end: the command lines with their output and exit codes,
// the start-up checks, the chain walk, the overview.
#include "veldrax_support.h"

namespace {

using namespace veldrax_test;
using simpc::VeldraneDriver;
using json = nlohmann::json;

// --- standard output ---------------------------------------------------

const std::string kSignon =
    "\r\nVELDRAX.EXE (C) 2026 Multiport Tools \r\n"
    "Diagnostic Utility for Veldrane Multiports on IMS REAL/32 & MDOS (5.00\xC4\xC4"
    "7.51)   \r\n"
    "Counters, flow control and line state of each port.\r\n";
const std::string kHelp = kSignon +
                          "Parameters:\r\n"
                          "  /H: Display this message.\r\n"
                          "  /l: Display line state.\r\n"
                          "      DANGER: Do not select if data is being transmitted. Channel may freeze.\r\n"
                          "  /x: Delay x seconds between screen updates.\r\n"
                          "      Legal values are 1 through 255.\r\n";
// Compared byte for byte with what the program wrote, so the two blanks before the bell count. The
// next text differs from this one only in its closing words, and the kinds error1 and error2 in
// the fixture tell which of the two a command line gets.
const std::string kError1 = kSignon + "ERROR: Error in paramter list. For help VELDRAX /H  \a\r\n";
const std::string kError2 = kSignon + "ERROR: Error in paramter list. For help type VELDRAX /H.\a\r\n";
const std::string kWrongSystem = kSignon +
                                 "ERROR: This program must be run on IMS REAL/32 or MDOS (5.00\xC4\xC4"
                                 "7.51)  \r\n";
const std::string kNotLoaded = kSignon + " Driver is Not Loaded   \a\r\n";

// One line of the fixture. The kind is "help", "error1" or "error2", or "run/N/b" or "run/N/l" for
// a line that starts the display, where N is the expected pause and the letter tells whether line
// state is shown. The tail holds the arguments without a leading blank.
struct CommandLine {
    std::string kind, tail;
};

// Splits each line at its first blank: "run/5/l /l /5" would give the kind "run/5/l" and the tail
// "/l /5". A file that cannot be opened gives an empty list and no error here, so the caller has
// to check the size.
std::vector<CommandLine> command_lines()
{
    std::ifstream in(std::string(TEST_SOURCE_DIR) + "/tests/fixtures/veldrax_command_lines.txt");
    std::vector<CommandLine> v;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        size_t sp = line.find(' ');
        // Without a blank the whole line is the kind and the tail stays empty: VELDRAX started
        // with no arguments.
        v.push_back({line.substr(0, sp), sp == std::string::npos ? "" : line.substr(sp + 1)});
    }
    return v;
}

TEST(VeldraxCommandLine, OutputAndExitCodeOfEachLine)
{
    auto lines = command_lines();
    // Without this floor a missing or truncated fixture would let the loop below pass with little
    // or nothing tested.
    ASSERT_GE(lines.size(), 25u);
    for (const auto& c : lines) {
        SCOPED_TRACE("VELDRAX " + c.tail + " (" + c.kind + ")");
        // A tail as DOS passes it: a blank before the arguments.
        Outcome r = run(machine(), c.tail.empty() ? "" : " " + c.tail);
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
        // regex_match takes the whole kind, so a misspelt one in the fixture stops the test here.
        // The matches point into c.kind, which lives in lines for as long as m is used.
        ASSERT_TRUE(std::regex_match(c.kind, m, std::regex("run/(\\d+)/([bl])")));
        EXPECT_EQ(r.out(), "");
        EXPECT_EQ(r.code(), 0);
        auto delays = tick_delays(r.sim->machine());
        ASSERT_FALSE(delays.empty());
        // Only the first recorded delay is compared; the assertion before it keeps the index
        // valid.
        EXPECT_EQ(delays[0], std::stoi(m[1])) << "the pause between passes";
        bool line_state = m[2] == "l";
        // Ten cells are read, so "Transmit" is padded with two blanks to the same length as "Line
        // State".
        EXPECT_EQ(Screen::of(*r.sim).text(59, 6, 10), line_state ? "Line State" : "Transmit  ");
        // The two modes exclude each other: with line state the first counter must be above zero
        // and the second zero, without it the reverse.
        EXPECT_EQ(r.driver().msr_calls(0) > 0, line_state);
        EXPECT_EQ(r.driver().diag_calls(0) > 0, !line_state);
    }
}

// The scenario has no "os" entry, which makes it plain DOS. The arguments are valid ones, as a bad
// command line would end the program with its own message before the system is checked.
TEST(VeldraxStartUp, WrongSystemOnPlainDos)
{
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

// Like run(), but with the chain edited. The device must be added before the simulation runs, or
// its start() would come too late. The exit is checked with EXPECT because ASSERT cannot be used
// in a function that returns a value. No snapshots are taken, so r.snaps is not set here.
Outcome run_with_chain(const json& scenario, std::function<void(simpc::Simulation&)> edit)
{
    Outcome r;
    r.sim = std::make_unique<simpc::Simulation>(scenario);
    r.sim->add_device(std::make_unique<ChainEdit>(std::move(edit)));
    r.sim->run(veldrax_exe());
    EXPECT_TRUE(r.sim->machine().exited()) << r.sim->machine().stop_reason();
    return r;
}

// Writes the far pointer in a header's first four bytes, offset word first, then segment. The
// header itself is given as a linear address: link(m, 0x700, 0x9000, 0) puts 0000h at 700h and
// 9000h at 702h.
void link(simpc::Machine& m, uint32_t header, uint16_t seg, uint16_t off)
{
    m.write16(header, off);
    m.write16(header + 2, seg);
}

// A null edit leaves the chain as the simulation built it.
struct NotLoaded {
    const char* name;
    json scenario;
    std::function<void(simpc::Simulation&)> edit;
};

class VeldraxNotLoaded : public ::testing::TestWithParam<NotLoaded> {};

// A chain walk that never ends fails the exited() check in run_with_chain, so the looping chains
// also test that the program gives up by itself.
TEST_P(VeldraxNotLoaded, MessageAndCodeOne)
{
    json sc = GetParam().scenario;
    sc["keys"] = keys_to_table();
    sc["budget"] = 5'000'000;
    // Calling an empty std::function throws, so a case without an edit gets one that does nothing.
    Outcome r = run_with_chain(sc, GetParam().edit ? GetParam().edit : [](simpc::Simulation&) {});
    EXPECT_EQ(r.out(), kNotLoaded);
    EXPECT_EQ(r.code(), 1);
    expect_screen(Screen::of(*r.sim), Screen::console(r.out()), "only standard output on the screen");
}

// A linear address: header i stands at 700h + 32 * i, so header 1 is at 720h and header 9 at 820h.
constexpr uint32_t kOsHeaders = 0x700;  // the OS's headers, 32 bytes apart

// In the first loop 0072:0000 is linear 720h, the very header being edited. In the second, header
// 9 is linked to 0070:0040, linear 740h, which is header 2, otherwise written 0074:0000; comparing
// segment and offset pairs alone need not notice the repeat. The name cases show that all eight
// characters must match, case included.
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
                      // Built from the last header to the first, so that each one's successor is
                      // already known. Header 299, at 92560h, gets the old second entry of the
                      // chain; header 0 comes last and leaves 9000:0000 for the link from NUL.
                      for (int i = 299; i >= 0; --i) {
                          uint32_t h = base + 32u * uint32_t(i);
                          link(m, h, next_seg, next_off);
                          m.write(h + 10, "DUMMY   ", 8);
                          // The base and the step of 32 are multiples of 16, so the shift loses
                          // nothing and the offset is 0.
                          next_seg = uint16_t(h >> 4);
                          next_off = 0;
                      }
                      link(m, kOsHeaders, next_seg, next_off);
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// The first header in chain order that carries the name wins.
TEST(VeldraxStartUp, FirstHeaderWithTheNameWins)
{
    Outcome r;
    json sc = {{"os", json::object()}, {"veldrane", {{"segment", "0x0300"}, {"offset", "0x0010"}}},
               {"keys", json::array({key("Esc", 100)})}};
    r.sim = std::make_unique<simpc::Simulation>(sc);
    r.sim->add_device(std::make_unique<ChainEdit>([](simpc::Simulation& s) {
        // A second header with the name right after the driver, with nonsense
        // in its fields.
        simpc::Machine& m = s.machine();
        uint32_t h = 0x90000;
        // The junk goes in first and the name and link over it; in the other order it would wipe
        // them out.
        std::vector<uint8_t> junk(128, 0xEE);
        m.write(h, junk.data(), junk.size());
        m.write(h + 10, "VELDRN2$", 8);
        auto* d = s.device<VeldraneDriver>();
        uint32_t at = simpc::linear(d->segment(), d->header_offset());
        // The driver's old link is copied before the driver is pointed at the new header. The
        // other way round, the new header would be linked to itself and the rest of the chain
        // lost.
        m.write16(h, m.read16(at));
        m.write16(h + 2, m.read16(at + 2));
        link(m, at, 0x9000, 0x0000);
    }));
    // Taken at 90 ms, before the Esc at 100 ms. The simulation takes ownership of the device, so
    // the plain pointer kept in r is good only while r.sim lives.
    auto snaps = std::make_unique<Snapshots>(std::vector<double>{90});
    r.snaps = snaps.get();
    r.sim->add_device(std::move(snaps));
    r.sim->run(veldrax_exe());
    ASSERT_TRUE(r.sim->machine().exited()) << r.sim->machine().stop_reason();
    EXPECT_EQ(r.out(), "");
    EXPECT_EQ(r.code(), 0);
    // The second header would have shown its own place, 9000:0000.
    EXPECT_EQ(r.at(0).text(1, 6, 30), "Driver location.... 0300:0010 ");
}

// --- the overview --------------------------------------------------------

Screen overview(const std::vector<std::pair<int, std::string>>& rows)
{
    // Rows not passed in stay blank and are compared as such, so stray text on them fails. The two
    // rules are 79 cells wide, leaving column 80 blank.
    Screen s = Screen::blank();
    s.put(1, 2, "VELDRAX.EXE (C) 2026 Multiport Tools  VELDRAN.SYS Overview");
    s.put(1, 3, std::string(79, '\xCD'));
    s.put(1, 4, "VELDRAN.SYS Overview");
    for (const auto& [row, text] : rows) s.put(1, row, text);
    s.put(1, 24, std::string(79, '\xCD'));
    s.put(1, 25, "ESC = Exit, Any key = port info");
    return s;
}

// The values differ so that a line reading the wrong field shows up: "FIFO size" must be max_fifo,
// 1024, and not fifo_size, 64. The driver's end combines its segment, 0300, with resident_ptr as
// the offset.
TEST(VeldraxOverview, WholeScreenAndEscEndsAtOnce)
{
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
    // The overview is made without a single call to the driver.
    EXPECT_EQ(r.driver().calls(), 0);
    // Esc comes at 100 ms of simulated time, which leaves the program less than 10 ms to end.
    EXPECT_LT(r.sim->machine().now_ns(), 110 * kMs);
}

// One field of the driver set to a value, and the text expected on its row, without the trailing
// blanks.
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
    // Padded to the full row, so that anything left behind the value fails. A code without a text
    // of its own must leave just the label.
    want.resize(80, ' ');
    EXPECT_EQ(Screen::of(*r.sim).text(1, d.row, 80), want) << d.key << " = " << d.value;
}

// The board type is "Expandable" for the values with bit 40h set: 41h and C0h have it, BFh does
// not. The 16 bit field is matched as a whole byte, so 31h shows nothing although 30h is "Yes".
// The port has at least three hex digits (2Ah gives 02A, 1234h stays whole), Sysdat four. 65535
// and 255 would come out negative if read as signed. The revision with percent signs must appear
// as it is, not be taken as a format.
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
        // Test names may hold only letters, digits and underscores, so a text value is named by
        // its index in the list, as in revision_text21; a number appears in decimal, 40h as
        // product_id_64.
        std::string v = info.param.value.is_string() ? "text" + std::to_string(info.index)
                                                     : std::to_string(info.param.value.template get<int>());
        return std::string(info.param.key) + "_" + v;
    });


}  // namespace
