// VELDRAX end to end, what the test files share: runs of the real
// VELDRAX.EXE in the simulated PC with the simulated multiuser system and
// Veldrane driver, screens taken at chosen virtual times, the map file's
// symbols, the tick delays of a run.
#pragma once
#include <gtest/gtest.h>

#include <unicorn/unicorn.h>

#include <array>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "simpc/devices/veldrane.h"
#include "simpc/machine/cp437.h"
#include "simpc/machine/os.h"

namespace veldrax_test {

using simpc::VeldraneDriver;
using json = nlohmann::json;

constexpr uint64_t kMs = 1'000'000;
constexpr int kRow0 = 9;  // the screen row of the first port of a table page

inline std::string veldrax_exe() { return test::exe("VELDRAX"); }

// --- screens -----------------------------------------------------------

struct Screen {
    std::array<std::array<uint8_t, 80>, 25> ch;

    static Screen blank()
    {
        Screen s;
        for (auto& row : s.ch) row.fill(' ');
        return s;
    }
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
                s.ch.at(row).at(col) = uint8_t(c);
                if (++col == 80) col = 0, ++row;
            }
        }
        return s;
    }
    Screen& put(int col, int row, const std::string& text)
    {
        for (size_t i = 0; i < text.size(); ++i) ch.at(row - 1).at(col - 1 + i) = uint8_t(text[i]);
        return *this;
    }
    std::string text(int col, int row, int n) const
    {
        return std::string(reinterpret_cast<const char*>(&ch[row - 1][col - 1]), size_t(n));
    }
    std::string utf8() const
    {
        std::string s;
        for (int r = 1; r <= 25; ++r) s += simpc::cp437_to_utf8(text(1, r, 80)) + "\n";
        return s;
    }
};

inline void expect_screen(const Screen& got, const Screen& want, const std::string& what)
{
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
        shots.resize(at_ms_.size());
        for (size_t i = 0; i < at_ms_.size(); ++i)
            sim.machine().schedule(uint64_t(at_ms_[i] * kMs), [this, i, &sim] { shots[i] = Screen::of(sim); });
    }
    std::vector<Screen> shots;

private:
    std::vector<double> at_ms_;
};

struct Outcome {
    std::unique_ptr<simpc::Simulation> sim;
    Snapshots* snaps = nullptr;
    const Screen& at(size_t i) const { return snaps->shots.at(i); }
    VeldraneDriver& driver() const { return *sim->device<VeldraneDriver>(); }
    std::string out() const { return sim->dos().stdout_bytes(); }
    int code() const { return sim->machine().exit_code(); }
};

inline Outcome run(const json& scenario, const std::string& tail = "", std::vector<double> shots_ms = {})
{
    Outcome r;
    json sc = scenario;
    if (!sc.contains("budget")) sc["budget"] = 400'000'000;
    r.sim = std::make_unique<simpc::Simulation>(sc);
    r.sim->machine().set_write_audits(test::write_audits_asked());
    auto snaps = std::make_unique<Snapshots>(std::move(shots_ms));
    r.snaps = snaps.get();
    r.sim->add_device(std::move(snaps));
    r.sim->run(veldrax_exe(), tail);
    EXPECT_TRUE(r.sim->machine().exited()) << r.sim->machine().stop_reason();
    return r;
}

inline json key(const std::string& name, double at_ms) { return {{"key", name}, {"at_ms", at_ms}}; }

// The overview is left at 100 ms, the port table at 300 ms.
inline json keys_to_table(double esc_ms = 300) { return json::array({key("Space", 100), key("Esc", esc_ms)}); }

inline json machine(json driver = json::object(), json keys = nullptr)
{
    if (keys.is_null()) keys = keys_to_table();
    return {{"os", json::object()}, {"veldrane", std::move(driver)}, {"keys", std::move(keys)}};
}

// Address of a symbol in the program's map file (functions end in "()").
inline uint16_t symbol(const std::string& name)
{
    std::ifstream in(std::string(TEST_DOS_DIR) + "/VELDRAX.map");
    std::string line;
    std::regex re("^\\s+0x([0-9a-f]+)\\s+" + name + "\\s*$");
    std::smatch m;
    while (std::getline(in, line))
        if (std::regex_match(line, m, re)) return uint16_t(std::stoul(m[1], nullptr, 16));
    return 0;
}

// Tick delays the program asked for, in order.
inline std::vector<int> tick_delays(const simpc::Machine& m)
{
    std::vector<int> v;
    static const std::string tag = "INT E0h CL=8D tick delay ";
    for (const auto& e : m.trace_log())
        if (e.text.rfind(tag, 0) == 0) v.push_back(std::stoi(e.text.substr(tag.size())));
    return v;
}

}  // namespace veldrax_test
