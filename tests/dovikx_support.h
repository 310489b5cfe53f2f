// dovikx end to end, what the test files share: the screens as the
// layouts make them, runs of the real dovikx.exe in the simulated PC with
// screens taken at chosen virtual times, the port page's tick-delay shots,
// the write audit of the line-state exchange, the dump window.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness.h"
#include "simpc/devices/dovik.h"
#include "simpc/machine/cp437.h"
#include "simpc/machine/os.h"

namespace dovikx_test {

constexpr uint8_t kGrey = 0x07, kWhite = 0x0F;
constexpr uint64_t kMs = 1'000'000;
// The sign-on stays 5 s when no key is typed; the overview is drawn right
// after, in some 10 ms.  The program polls for a key without pause there, so
// the tests leave it soon.
constexpr double kOverviewShownMs = 5040;
constexpr double kAfterOverviewMs = 5041;

struct Screen {
    std::array<std::array<uint16_t, 80>, 25> cell;  // attr << 8 | char

    static Screen blank()
    {
        Screen s;
        for (auto& row : s.cell) row.fill(uint16_t(kGrey << 8 | ' '));
        return s;
    }
    static Screen of(simpc::Simulation& sim)
    {
        Screen s;
        for (int r = 0; r < 25; ++r)
            for (int c = 0; c < 80; ++c)
                s.cell[r][c] = uint16_t(sim.bios().attr_at(c, r) << 8 | sim.bios().char_at(c, r));
        return s;
    }
    // Text at a 1-based screen position.
    Screen& put(int col, int row, const std::string& text, uint8_t attr = kGrey)
    {
        for (size_t i = 0; i < text.size(); ++i)
            cell.at(row - 1).at(col - 1 + i) = uint16_t(attr << 8 | uint8_t(text[i]));
        return *this;
    }
    // A double-line frame on the outermost cells of a window (screen corners).
    Screen& frame(int l, int t, int r, int b)
    {
        put(l, t, "\xC9").put(r, t, "\xBB").put(l, b, "\xC8").put(r, b, "\xBC");
        for (int c = l + 1; c < r; ++c) put(c, t, "\xCD").put(c, b, "\xCD");
        for (int y = t + 1; y < b; ++y) put(l, y, "\xBA").put(r, y, "\xBA");
        return *this;
    }
    Screen& clear(int l, int t, int r, int b)
    {
        for (int y = t; y <= b; ++y) put(l, y, std::string(r - l + 1, ' '));
        return *this;
    }
    uint8_t ch(int col, int row) const { return uint8_t(cell[row - 1][col - 1]); }
    uint8_t attr(int col, int row) const { return uint8_t(cell[row - 1][col - 1] >> 8); }
    std::string text(int col, int row, int n) const
    {
        std::string s;
        for (int i = 0; i < n; ++i) s += char(ch(col + i, row));
        return s;
    }
    std::string utf8() const
    {
        std::string s;
        for (int r = 1; r <= 25; ++r) s += simpc::cp437_to_utf8(text(1, r, 80)) + "\n";
        return s;
    }
    bool operator==(const Screen& o) const { return cell == o.cell; }
};

// Every cell, with the first differences named by position.
inline void expect_screen(const Screen& got, const Screen& want, const std::string& what)
{
    int shown = 0, wrong = 0;
    std::string report;
    for (int r = 0; r < 25; ++r)
        for (int c = 0; c < 80; ++c) {
            if (got.cell[r][c] == want.cell[r][c]) continue;
            ++wrong;
            if (shown++ < 8) {
                char b[96];
                std::snprintf(b, sizeof b, "  (%d, %d): got %02X attr %02X, want %02X attr %02X\n", c + 1, r + 1,
                              got.cell[r][c] & 0xFF, got.cell[r][c] >> 8, want.cell[r][c] & 0xFF,
                              want.cell[r][c] >> 8);
                report += b;
            }
        }
    EXPECT_EQ(wrong, 0) << what << ": cells differ:\n" << report << got.utf8();
}

// Takes the screen at chosen virtual times while the program runs.
class Snapshots : public simpc::Device {
public:
    explicit Snapshots(std::vector<double> at_ms) : at_ms_(std::move(at_ms)) {}
    void start(simpc::Simulation& sim) override
    {
        shots.resize(at_ms_.size());
        polls.resize(at_ms_.size());
        for (size_t i = 0; i < at_ms_.size(); ++i)
            sim.machine().schedule(uint64_t(at_ms_[i] * kMs), [this, i, &sim] {
                shots[i] = Screen::of(sim);
                polls[i] = sim.bios().polls();
            });
    }
    std::vector<Screen> shots;
    std::vector<uint64_t> polls;  // keyboard polls so far, at each shot

private:
    std::vector<double> at_ms_;
};

struct Run {
    std::unique_ptr<simpc::Simulation> sim;
    Snapshots* snaps;
    const Screen& at(size_t i) const { return snaps->shots.at(i); }
};

inline Run run(const nlohmann::json& scenario, std::vector<double> shots_ms = {})
{
    Run r;
    nlohmann::json sc = scenario;
    // A key the program never sees would leave it polling: stop it early.
    if (!sc.contains("budget")) sc["budget"] = 20'000'000;
    r.sim = std::make_unique<simpc::Simulation>(sc);
    r.sim->machine().set_write_audits(test::write_audits_asked());
    auto snaps = std::make_unique<Snapshots>(std::move(shots_ms));
    r.snaps = snaps.get();
    r.sim->add_device(std::move(snaps));
    r.sim->run(test::exe("dovikx"));
    EXPECT_TRUE(r.sim->machine().exited()) << r.sim->machine().stop_reason();
    return r;
}

inline nlohmann::json key(const std::string& name, double at_ms) { return {{"key", name}, {"at_ms", at_ms}}; }

// A REAL/32 machine with one Dovik driver; the overview is left with Esc.
inline nlohmann::json machine(nlohmann::json driver = nlohmann::json::object(), nlohmann::json keys = nullptr)
{
    if (driver.is_null()) driver = nlohmann::json::object();
    if (keys.is_null()) keys = nlohmann::json::array({key("Esc", kAfterOverviewMs)});
    return {{"os", nlohmann::json::object()}, {"dovik", std::move(driver)}, {"keys", std::move(keys)}};
}

// With DOVIKX_WRITE_FIXTURES set, a fixture is written from the screen the
// test expects (built from the layouts here) instead of being read.
inline std::string fixture(const std::string& name, const Screen* expected = nullptr)
{
    if (expected && std::getenv("DOVIKX_WRITE_FIXTURES")) {
        std::ofstream(std::string(TEST_SOURCE_DIR) + "/tests/fixtures/" + name) << expected->utf8();
    }
    std::ifstream in(std::string(TEST_SOURCE_DIR) + "/tests/fixtures/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// --- expected screens, from the screen layouts ------------------------

// Inside the overview window (8, 2, 73, 24): window position -> screen.
constexpr int ox(int col) { return 7 + col; }
constexpr int oy(int row) { return 1 + row; }

struct Overview {
    std::string date = "01/11/97";
    std::string location = "0400:0000", end = "0400:1A40", ports = "16", window = "D800:0000",
                sysdat = "0060:0000", ioport = "320", first = "1", type = "Corvane/2 or Corvane Plus",
                board = "0D800:0", in = "1024", out = "512";
};

// The overview without its message.
inline Screen overview_screen(const Overview& o)
{
    Screen s = Screen::blank();
    s.frame(8, 2, 73, 24);
    s.put(ox(22), oy(2), "Driver Overview", kWhite);
    s.put(ox(3), oy(4), "Driver Date........." + o.date);
    s.put(ox(3), oy(5), "Driver Location....." + o.location);
    s.put(ox(3), oy(6), "Driver end.........." + o.end);
    s.put(ox(3), oy(7), "Ports Supported....." + o.ports);
    s.put(ox(3), oy(8), "Data Window........." + o.window);
    s.put(ox(3), oy(9), "Sysdat (OS Data)...." + o.sysdat);
    s.put(ox(3), oy(10), "Board IO Port......." + o.ioport);
    s.put(ox(3), oy(11), "First Port.........." + o.first);
    s.put(ox(3), oy(12), "Board Type.........." + o.type);
    s.put(ox(3), oy(13), "Board Location......" + o.board);
    s.put(ox(3), oy(14), "Port 1 Input Size..." + o.in);
    s.put(ox(3), oy(15), "Port 1 Output Size.." + o.out);
    s.put(ox(3), oy(16), "Dovik Software Msg..");
    s.put(ox(2), oy(21), std::string(64, '\xC4'));
    s.put(ox(3), oy(22), "Esc", kWhite).put(ox(6), oy(22), " = Exit to DOS, ");
    s.put(ox(22), oy(22), "Any Key", kWhite).put(ox(29), oy(22), " = Display Port Info");
    return s;
}

// The message window (30, 17, 72, 22): text written from its (1, 1), wrapping
// at its right edge and scrolling it alone; CR and LF act as on the console.
// Its last row is the screen row of the horizontal line, so a text that
// reaches that row writes over the line there, and scrolling moves the line.
inline Screen& put_message(Screen& s, const std::string& text)
{
    std::array<std::vector<uint16_t>, 6> rows;
    for (int i = 0; i < 6; ++i) rows[i].assign(s.cell[16 + i].begin() + 29, s.cell[16 + i].begin() + 72);
    const std::vector<uint16_t> blank_row(43, uint16_t(kGrey << 8 | ' '));
    int x = 0, y = 0;
    auto down = [&] {
        if (++y == 6) {
            for (int i = 0; i < 5; ++i) rows[i] = rows[i + 1];
            rows[5] = blank_row;
            y = 5;
        }
    };
    for (char c : text) {
        if (c == '\r') x = 0;
        else if (c == '\n') down();
        else {
            rows[y][x] = uint16_t(kGrey << 8 | uint8_t(c));
            if (++x == 43) {
                x = 0;
                down();
            }
        }
    }
    for (int i = 0; i < 6; ++i) std::copy(rows[i].begin(), rows[i].end(), s.cell[16 + i].begin() + 29);
    return s;
}

inline const std::string kDefaultMessage = "Corvane firmware 3.10 running";

inline Screen signon_screen()
{
    Screen s = Screen::blank();
    s.frame(22, 10, 58, 15);
    s.put(23, 12, "       dovikx.exe  01/11/97 ");
    s.put(23, 13, " Copyright 2026 Multiport Tools   ");
    return s;
}

inline Screen wrong_system_screen()
{
    Screen s = Screen::blank();
    s.frame(12, 9, 68, 14);
    s.put(14, 11, "Dovik Diags Require IMS REAL/32 or MDOS (5.00\xC4\xC4" "7.6x)");
    s.put(14, 12, "Please Press Esc Key To Exit...");
    return s;
}

inline Screen not_loaded_screen()
{
    Screen s = Screen::blank();
    s.frame(15, 8, 66, 15);
    s.put(17, 10, "Dovik Corvane Multiuser Driver is Not Loaded  ");
    s.put(17, 11, "IMS REAL/32 OS.  Run DOVIK For More Help.     ");
    s.put(17, 13, "Please Press Esc Key to Exit...");
    return s;
}

// --- start-up ----------------------------------------------------------

// --- the port page -------------------------------------------------------

// Inside the port window (2, 2, 79, 24): window position -> screen.
constexpr int px(int col) { return 1 + col; }
constexpr int py(int row) { return 1 + row; }

inline const std::string kPress = "Press \"L\" If Wanted";

struct Port {
    std::string num = "1  ", in_head = "0000", in_tail = "0000", in_last = "00 (.)", out_tail = "0000",
                out_head = "0000", out_last = "00 (.)";
    std::string cts = kPress, dsr = kPress, cd = kPress;
    std::string type = "AUX/Printer       ", hs = "None", rw = "No ", ww = "No ", baud = "4800 (8/None/1)     ";
    bool paused = false, line = false;
};

inline std::string pad(const std::string& s, size_t n) { return s + std::string(n > s.size() ? n - s.size() : 0, ' '); }

// The instruction rows and the pause indication.
inline Screen& put_instructions(Screen& s, bool paused, bool line)
{
    s.put(px(14), py(3), paused ? "DISPLAY PAUSED" : "              ", paused ? kWhite : kGrey);
    int c = px(3);
    auto piece = [&](int row, const std::string& t, uint8_t a) {
        s.put(c, py(row), t, a);
        c += int(t.size());
    };
    piece(21, "Esc", kWhite), piece(21, " = Exit, ", kGrey), piece(21, "PgDn", kWhite);
    piece(21, " = Next port, ", kGrey), piece(21, "PgUp", kWhite), piece(21, " = Prior Port, ", kGrey);
    if (paused) piece(21, "Any Key", kWhite), piece(21, " = Resume Display", kGrey);
    else piece(21, "P", kWhite), piece(21, " = Pause Display       ", kGrey);
    c = px(3);
    piece(22, "Home", kWhite), piece(22, " = First port, ", kGrey), piece(22, "End", kWhite);
    piece(22, " = Last Port, ", kGrey), piece(22, "B", kWhite), piece(22, " = Buffers, ", kGrey);
    piece(22, "L", kWhite), piece(22, " = Line State ", kGrey), piece(22, line ? "OFF" : "ON ", kGrey);
    return s;
}

// The pause indication and the instruction rows of a screen against the
// ones that the flags give.
inline void expect_instructions(const Screen& got, bool paused, bool line, const std::string& what)
{
    Screen want = Screen::blank();
    put_instructions(want, paused, line);
    auto same = [&](int row, int from, int to) {
        for (int col = from; col <= to; ++col)
            EXPECT_EQ(got.cell[py(row) - 1][px(col) - 1], want.cell[py(row) - 1][px(col) - 1])
                << what << ": row " << row << " column " << col << "\n" << got.utf8();
    };
    same(3, 14, 27);
    same(21, 3, 76);
    same(22, 3, 76);
}

// The whole port page as the labels and one port's values make it.
inline Screen port_screen(const Port& p)
{
    Screen s = Screen::blank();
    s.frame(2, 2, 79, 24);
    s.put(px(2), py(20), std::string(76, '\xC4'));
    s.put(px(30), py(2), "Port Information", kWhite).put(px(3), py(3), "Port:", kWhite);
    s.put(px(3), py(4), "Data In", kWhite).put(px(3), py(7), "Data Out", kWhite);
    s.put(px(3), py(10), "Line State ", kWhite).put(px(3), py(14), "OS Data ", kWhite).put(px(3), py(17), "Driver", kWhite);
    const char* labels[] = {nullptr, nullptr, nullptr, nullptr, "Host ptr.......", "Board ptr......", "Last OS read...",
                            "Host PTR.......", "Board PTR......", "Last OS Write..", "CTS............",
                            "DSR............", "CD.............", nullptr, "Channel type...", "Handshaking....",
                            nullptr, "Reader Waits...", "Writer Waits...", "Baud Rate......"};
    for (int r = 0; r < 20; ++r)
        if (labels[r]) s.put(px(14), py(r), labels[r]);
    s.put(px(9), py(3), p.num);
    const std::string* v[] = {&p.in_head, &p.in_tail, &p.in_last, &p.out_tail, &p.out_head, &p.out_last,
                              &p.cts,     &p.dsr,     &p.cd};
    for (int i = 0; i < 9; ++i) s.put(px(29), py(4 + i), *v[i]);
    s.put(px(29), py(14), p.type).put(px(29), py(15), pad(p.hs, 27));
    s.put(px(29), py(17), p.rw).put(px(29), py(18), p.ww).put(px(29), py(19), p.baud);
    return put_instructions(s, p.paused, p.line);
}

// Records the screen and the machine's counters at every tick delay the
// program asks for: by then a refresh of the port page is complete.
class AtTickDelay : public simpc::Device {
public:
    struct Shot {
        uint64_t ns;
        uint16_t ticks;
        Screen screen;
        uint64_t video_writes, polls, instructions;
        int bells;
    };
    void start(simpc::Simulation& sim) override
    {
        auto& m = sim.machine();
        auto os = m.interrupt_handler(0xE0);
        m.on_interrupt(0xE0, [this, &sim, &m, os] {
            if (m.reg8(simpc::R8::CL) == 0x8D)
                shots.push_back({m.now_ns(), m.reg(simpc::R::DX), Screen::of(sim), m.video_writes(),
                                 sim.bios().polls(), m.instructions(), sim.bios().bells()});
            os();
        });
    }
    // The last refresh before a virtual time (ms).
    const Shot& before(double ms) const
    {
        const Shot* s = nullptr;
        for (const Shot& x : shots)
            if (x.ns < uint64_t(ms * kMs)) s = &x;
        if (!s) throw std::runtime_error("no refresh before " + std::to_string(ms) + " ms");
        return *s;
    }
    std::vector<Shot> shots;
};

struct PortRun {
    std::unique_ptr<simpc::Simulation> sim;
    AtTickDelay* delays;
    Snapshots* snaps;
    const Screen& at(size_t i) const { return snaps->shots.at(i); }
    const AtTickDelay::Shot& before(double ms) const { return delays->before(ms); }
    simpc::DovikDriver& driver() const { return *sim->device<simpc::DovikDriver>(); }
};

// The port page entered from the overview with Space at kPage; keys as
// (name, ms after that); Esc at the end unless the keys end the program.
constexpr double kPage = kAfterOverviewMs;
inline PortRun port_run(nlohmann::json driver, const std::vector<std::pair<std::string, double>>& keys,
                 nlohmann::json extra = nlohmann::json::object(), std::vector<double> shots_ms = {}, bool esc = true)
{
    nlohmann::json k = nlohmann::json::array({key("Space", kPage)});
    double last = 0;
    for (auto& [name, ms] : keys) {
        k.push_back(key(name, kPage + ms));
        last = ms;
    }
    if (esc) k.push_back(key("Esc", kPage + last + 300));
    nlohmann::json sc = machine(std::move(driver), k);
    for (auto& [name, v] : extra.items()) sc[name] = v;
    if (!sc.contains("budget")) sc["budget"] = 200'000'000;
    PortRun r;
    r.sim = std::make_unique<simpc::Simulation>(sc);
    r.sim->machine().set_write_audits(test::write_audits_asked());
    auto d = std::make_unique<AtTickDelay>();
    r.delays = d.get();
    r.sim->add_device(std::move(d));
    auto snaps = std::make_unique<Snapshots>(std::move(shots_ms));
    r.snaps = snaps.get();
    r.sim->add_device(std::move(snaps));
    r.sim->run(test::exe("dovikx"));
    EXPECT_TRUE(r.sim->machine().exited()) << r.sim->machine().stop_reason();
    return r;
}

// --- the line-state request -------------------------------------------------

constexpr uint32_t kDriver = 0x4000, kBoard = 0xD8000;
constexpr uint32_t kLock = kDriver + 47, kInTail = kBoard + 6, kOutTail = kBoard + 14, kOutRing = kBoard + 0xFC0;

struct Write {
    uint32_t address;
    int size;
    uint64_t value;
    bool operator==(const Write& o) const { return address == o.address && size == o.size && value == o.value; }
};
inline std::ostream& operator<<(std::ostream& os, const Write& w)
{
    return os << std::hex << w.address << "/" << w.size << "=" << w.value << std::dec;
}

inline std::vector<Write> audit(const PortRun& r)
{
    std::vector<Write> v;
    for (const auto& w : r.driver().writes()) v.push_back({w.address, w.size, w.value & ((1ull << (8 * w.size)) - 1)});
    return v;
}

// One exchange, step by step: lock, input tail to the output head, the
// request's four bytes in order, the output tail past it, the input tail to
// the reply, the lock released.
inline std::vector<Write> exchange(uint16_t at, uint8_t chan, uint16_t reply_at)
{
    uint16_t next = uint16_t(at + 4 >= 64 ? 0 : at + 4);
    return {{kLock, 1, 0xFF},           {kInTail, 2, at},         {kOutRing + at, 1, 0x11},
            {kOutRing + at + 1, 1, chan}, {kOutRing + at + 2, 1, 0xFF}, {kOutRing + at + 3, 1, 0xFF},
            {kOutTail, 2, next},        {kInTail, 2, reply_at},   {kLock, 1, 0x00}};
}

// --- the buffer dump ----------------------------------------------------------

// Inside the dump window (5, 2, 77, 24): window position -> screen.
constexpr int dx(int col) { return 4 + col; }
constexpr int dy(int row) { return 1 + row; }

// The dump window over a screen, its data from the 75 and 150 bytes given.
inline Screen dump_screen(Screen s, const std::vector<uint8_t>& in, const std::vector<uint8_t>& out, bool hex)
{
    s.clear(5, 2, 77, 24).frame(5, 2, 77, 24);
    s.put(dx(2), dy(21), std::string(71, '\xC4'));
    s.put(dx(3), dy(22), "ESC", kWhite).put(dx(6), dy(22), " = Exit, ").put(dx(15), dy(22), "A", kWhite);
    s.put(dx(16), dy(22), " = ASCII Display, ").put(dx(34), dy(22), "H", kWhite).put(dx(35), dy(22), " = HEX Display ");
    s.put(dx(30), dy(2), "Buffers", kWhite);
    s.put(dx(18), dy(3), "Received By Board (75 Displayed)").put(dx(3), dy(4), "Oldest\xC4\x10");
    s.put(dx(57), dy(8), "\x11\xC4Most Recent").put(dx(19), dy(10), "Sent By Board (150 Displayed)");
    s.put(dx(3), dy(11), "Oldest\xC4\x10").put(dx(57), dy(20), "\x11\xC4Most Recent");
    auto bytes = [&](const std::vector<uint8_t>& v, int row) {
        for (size_t i = 0; i < v.size(); ++i) {
            char b[4];
            if (hex) std::snprintf(b, sizeof b, "%02X ", v[i]);
            else b[0] = v[i] < 0x20 ? '.' : char(v[i]), b[1] = b[2] = ' ', b[3] = 0;
            s.put(dx(12 + 3 * int(i % 15)), dy(row + int(i / 15)), std::string(b, 3));
        }
    };
    bytes(in, 4);
    bytes(out, 11);
    return s;
}

// Counting rings: byte i of a ring is i (mod 256).  The bytes just before
// position p of a ring of that size, n of them, oldest first, zeros in front
// when the ring is smaller.
inline std::vector<uint8_t> before(uint16_t p, uint16_t size, size_t n)
{
    std::vector<uint8_t> v(n, 0);
    size_t take = std::min<size_t>(n, size);
    for (size_t i = 0; i < take; ++i) v[n - 1 - i] = uint8_t((p + size - 1 - i) % size);
    return v;
}

inline nlohmann::json dump_port(uint16_t in_size, uint16_t in_tail, uint16_t out_size, uint16_t out_head)
{
    return {{"input_size", in_size},   {"output_size", out_size},   {"input_bytes", "count"},
            {"output_bytes", "count"}, {"input_tail", in_tail},     {"output_head", out_head}};
}

// --- figures -------------------------------------------------------------

// Address of a function of no arguments in the program's map file: its
// symbol, or (built as a whole, where the symbols are local and unnamed in
// the map) the section of its own that each function is compiled into,
// named after it.
inline uint16_t symbol(const std::string& name)
{
    std::ifstream in(std::string(TEST_DOS_DIR) + "/dovikx.map");
    std::string line;
    std::regex by_symbol("^\\s+0x([0-9a-f]+)\\s+" + name + "\\(\\)\\s*$");
    std::string section = " .text._Z" + std::to_string(name.size()) + name + "v";
    std::regex placed("^\\s+0x([0-9a-f]+)\\s+0x[0-9a-f]+\\s+\\S+\\s*$");
    std::smatch m;
    uint16_t in_section = 0;
    bool after_section = false;
    while (std::getline(in, line)) {
        if (std::regex_match(line, m, by_symbol)) return uint16_t(std::stoul(m[1], nullptr, 16));
        if (after_section && !in_section && std::regex_match(line, m, placed))
            in_section = uint16_t(std::stoul(m[1], nullptr, 16));
        after_section = line == section;
    }
    return in_section;
}

}  // namespace dovikx_test
