// dovikx's buffer dump of a board whose memory begins exactly at 1 MB (the
// driver's address byte 16): the first address that must be read through
// the remapped area, since the driver's view at window_seg shows the board's
// records there but not its rings.  Beside it a board above 1 MB and one
// below, read through the window.
#include <gtest/gtest.h>

#include <cstdio>

#include "harness.h"
#include "simpc/devices/dovik.h"
#include "simpc/machine/os.h"

namespace {

constexpr uint64_t kMs = 1'000'000;

// The dump window (5, 2, 77, 24): its (col, row) on the 0-based screen.
int dump_col(int col) { return 3 + col; }
int dump_row(int row) { return row; }

// The bytes just before position p of a counting ring (byte i is i mod 256)
// of that size, n of them, oldest first, zeros in front when it is smaller.
std::vector<uint8_t> before(uint16_t p, uint16_t size, size_t n)
{
    std::vector<uint8_t> v(n, 0);
    size_t take = std::min<size_t>(n, size);
    for (size_t i = 0; i < take; ++i) v[n - 1 - i] = uint8_t((p + size - 1 - i) % size);
    return v;
}

// The hexadecimal rows of the dump as shown: from row `first`, 15 a row.
std::string shown(simpc::Simulation& sim, int first, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i)
        for (int k = 0; k < 3; ++k)
            s += char(sim.bios().char_at(dump_col(12 + 3 * int(i % 15)) + k, dump_row(first + int(i / 15))));
    return s;
}

std::string hex(const std::vector<uint8_t>& v)
{
    std::string s;
    char b[4];
    for (uint8_t x : v) std::snprintf(b, sizeof b, "%02X ", x), s += b;
    return s;
}

// Takes the dump's rows at a virtual time.
class Shot : public simpc::Device {
public:
    explicit Shot(double ms) : ms_(ms) {}
    void start(simpc::Simulation& sim) override
    {
        sim.machine().schedule(uint64_t(ms_ * kMs), [this, &sim] {
            in = shown(sim, 4, 75);
            out = shown(sim, 11, 150);
        });
    }
    std::string in, out;

private:
    double ms_;
};

struct Board {
    const char* name;
    const char* address;
    int refreshes;  // page-table refresh calls: 2 when the rings are read through the remap
};
class DovikxDumpBoardAt : public ::testing::TestWithParam<Board> {};

TEST_P(DovikxDumpBoardAt, TheBoardsOwnRingBytes)
{
    const Board& b = GetParam();
    nlohmann::json driver = {{"board_address", b.address}, {"input_size", 64},    {"output_size", 512},
                             {"input_bytes", "count"},     {"output_bytes", "count"}, {"input_tail", 10},
                             {"output_head", 5}};
    auto key = [](const char* k, double ms) { return nlohmann::json{{"key", k}, {"at_ms", ms}}; };
    nlohmann::json sc = {{"os", nlohmann::json::object()},
                         {"dovik", driver},
                         {"keys", {key("Space", 1000), key("Enter", 2000), key("B", 3000), key("Esc", 3500),
                                   key("Esc", 4000)}},
                         {"budget", 200'000'000}};
    simpc::Simulation sim(sc);
    auto shot = std::make_unique<Shot>(3400);
    Shot* s = shot.get();
    sim.add_device(std::move(shot));
    sim.run(test::exe("dovikx"));
    ASSERT_TRUE(sim.machine().exited()) << sim.machine().stop_reason();
    EXPECT_EQ(s->in, hex(before(10, 64, 75))) << "received by the board";
    EXPECT_EQ(s->out, hex(before(5, 512, 150))) << "sent by the board";
    EXPECT_EQ(sim.device<simpc::MultiuserOs>()->page_table_refreshes(), b.refreshes);
}

INSTANTIATE_TEST_SUITE_P(Addresses, DovikxDumpBoardAt,
                         ::testing::Values(Board{"ExactlyOneMegabyte", "0x100000", 2},
                                           Board{"AboveOneMegabyte", "0x110000", 2},
                                           Board{"BelowOneMegabyte", "0xD8000", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
