// The simulated Dovik driver and board: the write audit, the page table,
// the records at their offsets.
#include "dovikx_support.h"

namespace {

using namespace dovikx_test;

// The audit itself: a program that takes the master lock shows in it, with
// the address, width, value and time of the write.
TEST(DovikAudit, RecordsAWriteIntoTheDriverData)
{
    const std::vector<uint8_t> code = {
        0xB8, 0x00, 0x04,                          // mov ax, 0400h
        0x8E, 0xC0,                                // mov es, ax
        0x26, 0xC6, 0x06, 0x2F, 0x00, 0xFF,        // mov byte es:[002Fh], 0FFh   (master_lock)
        0xB8, 0x00, 0x4C, 0xCD, 0x21,              // exit
    };
    std::string path = test::write_temp(test::mz(code), "lock.exe");

    // Not asked for, the audit is not kept (the engine keeps its fast
    // stores), and reading it is an error rather than an empty audit.
    {
        simpc::Simulation plain({{"os", nlohmann::json::object()}, {"dovik", nlohmann::json::object()}});
        plain.run(path);
        ASSERT_TRUE(plain.machine().exited()) << plain.machine().stop_reason();
        EXPECT_EQ(plain.machine().read8(0x4000 + 47), 0xFF);
        EXPECT_THROW(plain.device<simpc::DovikDriver>()->writes(), std::logic_error);
    }

    simpc::Simulation sim({{"os", nlohmann::json::object()}, {"dovik", nlohmann::json::object()}});
    sim.machine().set_write_audits(true);
    sim.run(path);
    ASSERT_TRUE(sim.machine().exited()) << sim.machine().stop_reason();
    auto* d = sim.device<simpc::DovikDriver>();
    ASSERT_EQ(d->writes().size(), 1u);
    EXPECT_EQ(d->writes()[0].address, 0x4000u + 47);
    EXPECT_EQ(d->writes()[0].size, 1);
    EXPECT_EQ(d->writes()[0].value & 0xFF, 0xFFu);
    EXPECT_GT(d->writes()[0].instructions, 0u);
    EXPECT_EQ(sim.machine().read8(0x4000 + 47), 0xFF);
}

// The page table: an entry written in memory takes effect only at the
// refresh call, and one put back shows the page's own memory again.
TEST(DovikDevice, PageTableEntriesTakeEffectAtTheRefreshCall)
{
    const std::vector<uint8_t> code = {
        0xB8, 0x90, 0x00,                                            // mov ax, 0090h (page table)
        0x8E, 0xC0,                                                  // mov es, ax
        0x66, 0x26, 0xC7, 0x06, 0x40, 0x01, 0x07, 0x00, 0x11, 0x00,  // entry of page 50h := 110000h | 7
        0xB8, 0x00, 0x50, 0x8E, 0xD8,                                // mov ds, 5000h
        0xB9, 0x00, 0xB8, 0x8E, 0xE1,                                // mov fs, B800h
        0xA0, 0x00, 0x00, 0x64, 0xA2, 0x00, 0x00,                    // fs:[0] := [0]   (not yet in effect)
        0xB1, 0xFD, 0xCD, 0xE0,                                      // refresh
        0xA0, 0x00, 0x00, 0x64, 0xA2, 0x02, 0x00,                    // fs:[2] := [0]   (the board)
        0x66, 0x26, 0xC7, 0x06, 0x40, 0x01, 0x07, 0x00, 0x05, 0x00,  // entry put back: 50000h | 7
        0xA0, 0x00, 0x00, 0x64, 0xA2, 0x04, 0x00,                    // fs:[4] := [0]   (still the board)
        0xB1, 0xFD, 0xCD, 0xE0,                                      // refresh
        0xA0, 0x00, 0x00, 0x64, 0xA2, 0x06, 0x00,                    // fs:[6] := [0]   (its own again)
        0xB8, 0x00, 0x4C, 0xCD, 0x21,                                // exit
    };
    std::string path = test::write_temp(test::mz(code), "ptbl.exe");
    simpc::Simulation sim({{"os", nlohmann::json::object()}, {"dovik", {{"board_address", "0x110000"}}}});
    sim.machine().write8(0x50000, 0x5A);
    sim.run(path);
    ASSERT_TRUE(sim.machine().exited()) << sim.machine().stop_reason();
    // The board's first byte: the low byte of master_input.start (0F80h).
    EXPECT_EQ(sim.bios().char_at(0, 0), 0x5A);
    EXPECT_EQ(sim.bios().char_at(1, 0), 0x80);
    EXPECT_EQ(sim.bios().char_at(2, 0), 0x80);
    EXPECT_EQ(sim.bios().char_at(3, 0), 0x5A);
    EXPECT_EQ(sim.machine().read8(0x50000), 0x5A);
}


// --- the simulated driver and board, through the machine -------------------

TEST(DovikDevice, RecordsAtTheirOffsets)
{
    simpc::Simulation sim({{"os", nlohmann::json::object()},
                           {"dovik",
                            {{"segment", "0x0450"}, {"date", "05/06/07"}, {"nports", 3}, {"ioport", "0x2C0"},
                             {"board_type", 1}, {"board_address", "0xDA000"}, {"first_port", 4},
                             {"input_size", {100, 200, 300}}, {"output_size", 50}, {"message", "hi"}}},
                           {"keys", {key("Esc", 0), key("Esc", 130)}}});
    sim.run(test::exe("dovikx"));
    auto* d = sim.device<simpc::DovikDriver>();
    ASSERT_NE(d, nullptr);
    simpc::Machine& m = sim.machine();
    uint32_t a = simpc::linear(0x0450, 0);
    EXPECT_EQ(m.read(a + 10, 8), std::vector<uint8_t>({'$', '$', 'D', 'O', 'V', 'I', 'K', '2'}));
    EXPECT_EQ(m.read_asciiz(a + 18, 10), "05/06/07");
    EXPECT_EQ(m.read8(a + 32), 3);
    EXPECT_EQ(m.read16(a + 43), 0xDA00);
    EXPECT_EQ(m.read16(a + 45), 0x2C0);
    EXPECT_EQ(m.read8(a + 436), 4);
    EXPECT_EQ(m.read8(a + 437), 1);
    EXPECT_EQ(m.read8(a + 438), 0x0D);
    EXPECT_EQ(m.read8(a + 439), 0x0A);
    EXPECT_EQ(m.read32(a + 116), 0xDA000u | 7u);
    EXPECT_EQ(m.read32(a + 116 + 60), 0xE9000u | 7u);
    uint32_t w = 0xDA000;
    // Channel queues: start, size, head, tail; ring starts inside the window.
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(m.read16(w + 16 + 16 * c + 2), std::vector<int>({100, 200, 300})[c]);
        EXPECT_EQ(m.read16(w + 16 + 16 * c + 8 + 2), 50);
        EXPECT_EQ(m.read16(w + 16 + 16 * c + 0), d->ring_start(c, false));
        EXPECT_GE(d->ring_start(c, false), 0x1000);
    }
    EXPECT_EQ(m.read16(w + 16 + 16 * 3 + 2), 0) << "no queues beyond nports";
    EXPECT_EQ(m.read_asciiz(w + 0x034A), "hi");
    // Linked into the device chain that starts at SYSDAT's devhead.
    auto* os = sim.device<simpc::MultiuserOs>();
    ASSERT_NE(os, nullptr);
    uint32_t at = simpc::linear(os->sysdat_segment(), 0xAA);
    bool linked = false;
    for (int n = 0; n < 64; ++n) {
        uint16_t off = m.read16(at), seg = m.read16(at + 2);
        if (seg == 0xFFFF) break;
        if (simpc::linear(seg, off) == a) linked = true;
        at = simpc::linear(seg, off);
    }
    EXPECT_TRUE(linked);
    EXPECT_EQ(m.read16(a + 39), os->sysdat_segment()) << "the driver records the SYSDAT segment";
}

// Every field of the driver data that the monitor reads, where the simulated
// driver writes it: offsets from the driver's record layout, written out
// here as numbers; per-port fields with a value of their own for each port.
TEST(DovikDevice, EveryFieldTheMonitorReadsAtItsOffset)
{
    struct Field {
        const char* key;
        uint16_t offset;
        int width;                   // bytes
        int stride;                  // per-port step; 0 for a single field
        std::vector<uint32_t> value; // one, or one a port
    };
    const std::vector<Field> fields = {
        {"nports", 32, 1, 0, {3}},
        {"sysdat", 39, 2, 0, {0x4321}},
        {"ioport", 45, 2, 0, {0x2C0}},
        {"master_lock", 47, 1, 0, {0x5A}},
        {"ptbl_seg", 48, 2, 0, {0x1234}},
        {"first_port", 436, 1, 0, {4}},
        {"board_type", 437, 1, 0, {1}},
        {"address", 438, 1, 0, {0x1D}},
        {"more_address", 439, 1, 0, {0x0B}},
        {"resident_ptr", 520, 2, 0, {0xBEEF}},
        {"input_wait", 180, 1, 2, {0x11, 0x12, 0x13}},
        {"output_wait", 181, 1, 2, {0x21, 0x22, 0x23}},
        {"last_read", 440, 1, 1, {0x31, 0x32, 0x33}},
        {"last_wrote", 472, 1, 1, {0x41, 0x42, 0x43}},
        {"mu_baud", 530, 1, 1, {0x51, 0x52, 0x53}},
        {"mu_word", 594, 1, 1, {0x61, 0x62, 0x63}},
        {"mu_prot", 626, 1, 1, {0x71, 0x72, 0x73}},
        {"mu_vs", 722, 1, 1, {0x81, 0x82, 0x83}},
    };
    nlohmann::json d = {{"segment", "0x0450"}, {"board_address", "0xDA000"}, {"input_size", {100, 200, 300}},
                        {"output_size", {50, 60, 70}}};
    for (const Field& f : fields) d[f.key] = f.value.size() == 1 ? nlohmann::json(f.value[0]) : nlohmann::json(f.value);
    simpc::Simulation sim({{"os", nlohmann::json::object()}, {"dovik", d}, {"keys", {key("Esc", 0), key("Esc", 130)}}});
    sim.run(test::exe("dovikx"));
    auto* dev = sim.device<simpc::DovikDriver>();
    ASSERT_NE(dev, nullptr);
    simpc::Machine& m = sim.machine();
    uint32_t a = simpc::linear(0x0450, 0);
    auto read = [&](uint32_t at, int width) -> uint32_t {
        return width == 1 ? m.read8(at) : width == 2 ? m.read16(at) : m.read32(at);
    };
    for (const Field& f : fields)
        for (size_t c = 0; c < f.value.size(); ++c)
            EXPECT_EQ(read(a + f.offset + uint32_t(f.stride) * uint32_t(c), f.width), f.value[c])
                << f.key << " of port " << c << " at offset " << f.offset + f.stride * int(c);
    EXPECT_EQ(m.read16(a + 43), 0xDA00) << "window_seg";
    for (uint32_t i = 0; i < 16; ++i)
        EXPECT_EQ(m.read32(a + 116 + 4 * i), (0xDA000u + 0x1000u * i) | 7u) << "board_entries[" << i << "]";

    // The board window: the two master queues at 0 and 8, then the input and
    // output queue of channel c at 16 + 16c and 24 + 16c; a queue is start,
    // size, head, tail, and its ring lies in the window past the records and
    // the message.
    uint32_t w = 0xDA000;
    struct Ring {
        std::string what;
        uint16_t at;
        uint16_t size;  // 0: any size but 0
    };
    std::vector<Ring> rings = {{"master_input", 0, 0}, {"master_output", 8, 0}};
    for (int c = 0; c < 3; ++c) {
        rings.push_back({"channel " + std::to_string(c) + " input", uint16_t(16 + 16 * c), uint16_t(100 * (c + 1))});
        rings.push_back({"channel " + std::to_string(c) + " output", uint16_t(24 + 16 * c), uint16_t(50 + 10 * c)});
    }
    std::vector<std::pair<uint32_t, uint32_t>> spans;
    for (const Ring& q : rings) {
        uint16_t start = m.read16(w + q.at), size = m.read16(w + q.at + 2);
        if (q.size) EXPECT_EQ(size, q.size) << q.what << " size";
        else EXPECT_NE(size, 0) << q.what << " size";
        EXPECT_EQ(m.read16(w + q.at + 4), 0) << q.what << " head";
        EXPECT_EQ(m.read16(w + q.at + 6), 0) << q.what << " tail";
        EXPECT_GE(start, 0x034A + kDefaultMessage.size() + 1) << q.what << " ring over the records or the message";
        EXPECT_LE(uint32_t(start) + size, 0x10000u) << q.what << " ring beyond the window";
        spans.push_back({start, uint32_t(start) + size});
    }
    std::sort(spans.begin(), spans.end());
    for (size_t i = 1; i < spans.size(); ++i) EXPECT_LE(spans[i - 1].second, spans[i].first) << "rings overlap";
    EXPECT_EQ(m.read16(w + 16 + 16 * 0 + 8), dev->ring_start(0, true));
    EXPECT_EQ(m.read_asciiz(w + 0x034A), kDefaultMessage);
}

TEST(DovikDevice, QueuesThatDoNotFitTheWindowAreRefused)
{
    EXPECT_THROW(simpc::Simulation({{"os", nlohmann::json::object()},
                                    {"dovik", {{"nports", 32}, {"input_size", 2048}, {"output_size", 2048}}}}),
                 std::runtime_error);
}


}  // namespace
