// dovikx end to end: the buffer dump, its keys, the board above 1 MB and
// the page-table remap, the windows whose cells cannot be saved.
#include "dovikx_support.h"

namespace {

using namespace dovikx_test;

struct DumpCase {
    const char* name;
    uint16_t in_size, in_tail, out_size, out_head;
};
class DovikxDump : public ::testing::TestWithParam<DumpCase> {};

// The snapshot, in hexadecimal and as characters; Esc puts back every cell.
TEST_P(DovikxDump, SnapshotShownAndCellsPutBack)
{
    const DumpCase& c = GetParam();
    auto r = port_run(dump_port(c.in_size, c.in_tail, c.out_size, c.out_head), {{"B", 300}, {"A", 600}, {"Esc", 900}},
                      {}, {kPage + 550, kPage + 850, kPage + 1150});
    const Screen& page = r.before(kPage + 290).screen;
    auto in = before(c.in_tail, c.in_size, 75), out = before(c.out_head, c.out_size, 150);
    Screen hex = dump_screen(page, in, out, true);
    expect_screen(r.at(0), hex, "hexadecimal");
    expect_screen(r.at(1), dump_screen(page, in, out, false), "characters");
    expect_screen(r.at(2), page, "after Esc");
    EXPECT_EQ(r.sim->bios().bells(), 0);
}

INSTANTIATE_TEST_SUITE_P(Queues, DovikxDump,
                         ::testing::Values(DumpCase{"Input64Output512", 64, 10, 512, 5},
                                           DumpCase{"PointersAtStart", 64, 0, 150, 0},
                                           DumpCase{"FullRings", 1024, 700, 300, 299},
                                           DumpCase{"GlyphsAndPoints", 256, 0x90, 256, 0x30},
                                           DumpCase{"EmptyRings", 0, 0, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DovikxDump, HexadecimalSnapshotFixture)
{
    auto r = port_run(dump_port(64, 10, 512, 5), {{"B", 300}, {"Esc", 600}}, {}, {kPage + 550});
    Screen want = dump_screen(r.before(kPage + 290).screen, before(10, 64, 75), before(5, 512, 150), true);
    EXPECT_EQ(want.text(dx(12), dy(4), 33), "00 00 00 00 00 00 00 00 00 00 00 ") << "11 leading zeros";
    EXPECT_EQ(r.at(0).utf8(), fixture("dovikx_dump.txt", &want));
}

// A and H only switch; repeats do nothing and ring no bell; extended keys
// act as the typed character of their scan code (F7 = A, Up = H).
struct ModeCase {
    const char* name;
    std::vector<std::string> keys;
    bool hex;
    int bells;
};
class DovikxDumpKeys : public ::testing::TestWithParam<ModeCase> {};

TEST_P(DovikxDumpKeys, Mode)
{
    const ModeCase& c = GetParam();
    std::vector<std::pair<std::string, double>> keys = {{"B", 300}};
    double t = 300;
    for (const auto& k : c.keys) keys.push_back({k, t += 100});
    keys.push_back({"Esc", t + 100});
    auto r = port_run(dump_port(64, 10, 512, 5), keys, {}, {kPage + t + 50});
    EXPECT_EQ(r.at(0).text(dx(12), dy(11), 3), c.hex ? "6F " : "o  ");
    EXPECT_EQ(r.sim->bios().bells(), c.bells);
}

INSTANTIATE_TEST_SUITE_P(Keys, DovikxDumpKeys,
                         ::testing::Values(ModeCase{"AAgain", {"A", "a"}, false, 0}, ModeCase{"HInHex", {"H", "h"}, true, 0},
                                           ModeCase{"AThenH", {"A", "H"}, true, 0}, ModeCase{"F7", {"F7"}, false, 0},
                                           ModeCase{"F7ThenUp", {"F7", "Up"}, true, 0},
                                           ModeCase{"OtherKeysRing", {"x", "PgDn", "Enter"}, true, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// B while paused: the pause ends and the rows say so before the dump opens;
// F8 opens it like B; afterwards the page goes on with the same port.
TEST(DovikxDump, FromAPausedPageWithF8)
{
    auto r = port_run(dump_port(64, 10, 512, 5), {{"PgDn", 200}, {"P", 400}, {"F8", 700}, {"Esc", 1000}},
                      {}, {kPage + 850});
    // The cells put back on Esc are those of the page as the dump opened:
    // the rows were rewritten for the pause that B ended.
    expect_instructions(r.before(kPage + 1250).screen, false, false, "after the dump");
    EXPECT_EQ(r.before(kPage + 690).screen.text(px(14), py(3), 14), "DISPLAY PAUSED");
    EXPECT_EQ(r.at(0).text(dx(30), dy(2), 7), "Buffers");
    EXPECT_EQ(r.before(kPage + 1250).screen.text(px(9), py(3), 3), "2  ");
    EXPECT_EQ(r.before(kPage + 1250).screen.text(px(14), py(3), 14), std::string(14, ' '));
}

// A board at or above 1 MB: the capture through 64 KB of our memory whose
// page-table entries point at the board, in one masked span holding both
// refresh calls and the release of the block; the page table as it was.
TEST(DovikxDump, BoardAboveOneMegabyteThroughTheRemappedArea)
{
    nlohmann::json d = dump_port(64, 10, 512, 5);
    d["board_address"] = "0x110000";
    auto r = port_run(d, {{"B", 300}, {"Esc", 600}}, {{"precise", true}}, {kPage + 550});
    auto& m = r.sim->machine();
    Screen want = dump_screen(r.before(kPage + 290).screen, before(10, 64, 75), before(5, 512, 150), true);
    expect_screen(r.at(0), want, "the board's bytes");
    // Read through window_seg the rings would be wrong: the view there
    // shows the board's records but not its rings.
    uint16_t ring = r.driver().ring_start(0, false);
    EXPECT_EQ(m.read16(0xD0000 + 16 + 2), 64) << "the record through the view";
    EXPECT_NE(m.read8(0xD0000 + ring + 20), m.read8(0x110000 + ring + 20));
    // The page table is back, in memory and in effect.
    auto* os = r.sim->device<simpc::MultiuserOs>();
    for (uint32_t n = 0; n < simpc::MultiuserOs::kPtblEntries; ++n) {
        EXPECT_EQ(m.read32(0x900 + 4 * n), n << 12 | 7u) << "entry " << n;
        EXPECT_EQ(os->page_table_in_effect()[n], n << 12 | 7u) << "entry " << n;
    }
    EXPECT_EQ(os->page_table_refreshes(), 2);
}

TEST(DovikxDump, RemapSpanHoldsBothRefreshCallsAndTheRelease)
{
    nlohmann::json d = dump_port(64, 10, 512, 5);
    d["board_address"] = "0x110000";
    simpc::Simulation sim(machine(d, {key("Space", kPage), key("B", kPage + 300), key("Esc", kPage + 600),
                                      key("Esc", kPage + 800)}));
    sim.machine().set_precise(true);
    sim.machine().track_masked_spans(true);
    sim.run(test::exe("dovikx"));
    ASSERT_TRUE(sim.machine().exited()) << sim.machine().stop_reason();
    const simpc::Machine::MaskedSpan* remap = nullptr;
    for (const auto& s : sim.machine().masked_spans())
        if (!s.calls.empty()) {
            EXPECT_EQ(remap, nullptr) << "one span with calls";
            remap = &s;
        }
    ASSERT_NE(remap, nullptr);
    ASSERT_EQ(remap->calls.size(), 3u);
    EXPECT_EQ(remap->calls[0].substr(0, 7), "INT E0h");
    EXPECT_EQ(remap->calls[1].substr(0, 7), "INT E0h");
    EXPECT_EQ(remap->calls[2].substr(0, 15), "INT 21h AX=4900");
    std::printf("dovikx: capture with remap, %llu instructions masked\n",
                (unsigned long long)remap->length_instructions);
    RecordProperty("remap_span_instructions", std::to_string(remap->length_instructions));
}

// The 69,631 bytes cannot be had: the error window until a key, then the
// page as before; an extended key's second byte acts on the page.
TEST(DovikxDump, HeapFullShowsTheErrorWindow)
{
    test::WriteAudits audits;  // the test reads the write audit
    nlohmann::json d = dump_port(64, 10, 512, 5);
    d["board_address"] = "0x110000";
    auto r = port_run(d, {{"B", 300}, {"PgDn", 700}}, {{"dos", {{"memory_top", "0x1800"}}}}, {kPage + 650});
    const Screen& page = r.before(kPage + 290).screen;
    Screen want = page;
    want.clear(12, 9, 68, 14).frame(12, 9, 68, 14);
    want.put(14, 11, "Error: Insufficient Memory For Buffer Access.").put(14, 12, "Press Any Key To Continue...");
    expect_screen(r.at(0), want, "error window");
    EXPECT_EQ(r.sim->bios().bells(), 2);
    // PgDn closed it (its first byte), and its scan code 51h ("Q") moved the page on.
    Screen next = r.before(kPage + 990).screen;
    EXPECT_EQ(next.text(px(9), py(3), 3), "2  ");
    EXPECT_TRUE(r.driver().writes().empty());
    auto* os = r.sim->device<simpc::MultiuserOs>();
    EXPECT_EQ(os->page_table_refreshes(), 0);
}

// The cells beneath a window could not be saved: the window is shown all
// the same, and on closing it the page is drawn again in full.
struct SaveCase {
    const char* name;
    uint16_t refused;  // paragraphs
    bool heap_full;
};
class DovikxSaveFails : public ::testing::TestWithParam<SaveCase> {};

TEST_P(DovikxSaveFails, PageRedrawnInFull)
{
    const SaveCase& c = GetParam();
    nlohmann::json d = dump_port(64, 10, 512, 5);
    nlohmann::json dos = {{"fail_alloc", {c.refused}}};
    if (c.heap_full) d["board_address"] = "0x110000", dos["memory_top"] = "0x1800";
    auto r = port_run(d, {{"B", 300}, {"Esc", 700}}, {{"dos", dos}}, {kPage + 650});
    EXPECT_EQ(r.at(0).text(c.heap_full ? 14 : dx(30), c.heap_full ? 11 : dy(2), 7), c.heap_full ? "Error: " : "Buffers");
    expect_screen(r.before(kPage + 990).screen, r.before(kPage + 290).screen, "the page drawn again");
}

INSTANTIATE_TEST_SUITE_P(Windows, DovikxSaveFails,
                         ::testing::Values(SaveCase{"DumpWindow", 210, false}, SaveCase{"ErrorWindow", 43, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- start-up mends ------------------------------------------------------------


}  // namespace
