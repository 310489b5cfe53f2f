// The simulated Dovik driver and its Corvane board.
//
// Its offsets are its own reading of the driver's layout, apart from
// dovikx/driver.h on purpose (neither includes the other, so that a slip
// in one shows as a wrong value on dovikx's screens); tests/devices/layouts_test.cpp
// compares the two field by field.
//
// The driver's data record (it begins with the driver's device header) is
// written into conventional memory, and the board's 64 KB shared window
// (master queues, 32 channel queue pairs, ring buffers, the board's software
// message) into the board's memory, at the offsets the driver and the board
// use.  The header is linked into the multiuser system's device chain.
//
// Every write the program makes into the driver data or the board window is
// recorded (the write audit), with its virtual time: the first kMaxAudit
// writes, the later ones counted.
//
// Bounded host work, whatever the program writes into the board: the board
// walks a ring at most once round on each look at it, and a position the
// board could not use is treated as the board treats it: a channel ring's
// head or tail at or past its size is taken modulo the size; a master queue
// whose size, head or tail is not a multiple of 4 inside the ring is
// unusable, its requests are not taken, and each look that finds it so is
// counted as a fault (master_faults()) and the trace names the value when
// it first appears.  Traffic is stepped in virtual time: a stream a byte
// at a time up to kFastBytesPerSecond, a faster one every kBatchNs with the
// bytes due since its last step, and in a long wait in the steps that
// Machine::periodic_next allows, so that host work follows the periods
// stepped, not the bytes simulated.
//
// In virtual time, from the scenario: traffic on each port (bytes arriving
// on the line and sent by the board, the board's processor working
// regardless of the program's interrupt flag; the operating system reading
// and writing through the driver, interrupt-time work that runs only while
// the program has interrupts enabled), the board serving line-state
// requests (function 11h) through its master queues, and the driver taking
// the master lock now and then.  Faults: a board that never answers or
// never takes requests, a lock held for a time or for ever, extra reply bits.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "simpc/simulation.h"

namespace simpc {

// One guest write into driver or board memory.
struct MemoryWrite {
    uint64_t time_ns;
    uint64_t instructions;
    uint32_t address;  // linear
    int size;          // bytes
    uint64_t value;
};

class DovikDriver : public Device {
public:
    // Offsets in the driver's data record.
    static constexpr uint16_t kName = 10, kDate = 18, kRhPtr = 28, kNports = 32, kSerialId = 33,
                              kTimerVector = 35, kSysdat = 39, kMyDataSeg = 41, kWindowSeg = 43, kIoport = 45,
                              kMasterLock = 47, kPtblSeg = 48, kBoardPages = 50, kViewEntries = 52,
                              kBoardEntries = 116, kIowait = 180, kIoflags = 244, kIqueues = 308, kOqueues = 372,
                              kFirstPort = 436, kBoardType = 437, kAddress = 438, kMoreAddress = 439,
                              kLastRead = 440, kLastWrote = 472, kAcrChoice = 504, kResidentPtr = 520,
                              kMuPort = 522, kMuNports = 524, kMuConaux = 526, kMuBaud = 530, kMuModem = 562,
                              kMuWord = 594, kMuProt = 626, kMuChar = 658, kMuVs = 722, kDriverBytes = 754;
    // Offsets in the board window: master queues, then channel c at 16 + 16c
    // (input queue, then output queue); a queue is start, size, head, tail.
    static constexpr uint16_t kMasterInput = 0, kMasterOutput = 8, kChannels = 16, kMessage = 0x034A;
    static constexpr uint32_t kWindowBytes = 0x10000;
    static constexpr int kMaxPorts = 32;
    static constexpr const char* kDeviceName = "$$DOVIK2";  // the name in its header (8 characters)
    static constexpr size_t kMaxAudit = 1u << 20, kMaxRequests = 1u << 16;
    static constexpr uint64_t kFastBytesPerSecond = 20'000, kBatchNs = 1'000'000;

    // Where the rings lie in the window (they follow the message and the
    // master rings): for the schema's check that they fit (end at most
    // kWindowBytes) and for the board itself.
    struct Layout {
        std::array<uint16_t, kMaxPorts> in_start{}, in_size{}, out_start{}, out_size{};
        uint32_t end = 0;
    };
    static Layout layout(const nlohmann::json& cfg);
    // The segment of the driver's data when the scenario names none (the
    // other defaults are the schema's: the keys at the end of dovik.cpp).
    static constexpr uint16_t default_segment(long index) { return uint16_t(0x0400 + 0x40 * index); }

    // cfg: one entry of the scenario's "dovik" (see docs/scenarios.md), as
    // the schema checked it (its rules, cross-field ones included, are there).
    DovikDriver(Simulation& sim, const nlohmann::json& cfg, int index);
    ~DovikDriver() override;

    void start(Simulation& sim) override;

    uint16_t segment() const { return seg_; }
    uint16_t offset() const { return off_; }
    uint32_t driver_linear() const { return linear(seg_, off_); }
    uint16_t window_seg() const { return window_seg_; }
    // Physical address of the board's memory (the window record is its first byte).
    uint32_t board_address() const { return board_; }
    bool board_above_1mb() const { return board_ >= 0x100000; }
    // Where the window segment's offset off lies (the board's own memory).
    uint32_t window_linear(uint16_t off) const { return board_ + off; }
    // Start and size of channel c's input (or output) ring.
    uint16_t ring_start(int channel, bool output) const;
    uint16_t ring_size(int channel, bool output) const;

    // The write audit (Machine::set_write_audits).
    const std::vector<MemoryWrite>& writes() const
    {
        m_.require_write_audits("the Dovik driver");
        return writes_;
    }
    uint64_t writes_not_kept() const { return writes_dropped_; }
    // Host memory of the board (its 64 KB window), shared by the board's
    // address and, for a board at or above 1 MB, the driver's view at
    // window_seg; the page table can map it elsewhere too.
    uint8_t* board_memory() const { return alias_; }

    // Requests the board has taken from its master output queue, in order
    // (the first kMaxRequests; requests_taken() counts them all).
    const std::vector<std::array<uint8_t, 4>>& requests() const { return requests_; }
    uint64_t requests_taken() const { return requests_taken_; }
    // Looks of the board at a master output queue it could not use.
    uint64_t master_faults() const { return master_faults_; }
    // Host memory of the view at window_seg of a board at or above 1 MB.
    uint8_t* view_memory() const { return view_; }

private:
    struct Stream {
        int port;
        bool output;           // the output queue (else the input queue)
        bool board;            // the board's side (else the driver's, at interrupt time)
        uint64_t period_ns;
        uint64_t next_ns = 0;  // when its next byte is due
        std::string data;      // bytes produced, cycled; empty: counting bytes
        uint64_t produced = 0;
        bool waiter = false;   // a reader (writer) waits when it finds nothing (no room)
        uint32_t every = 0;    // instead of a period: every this many instructions (precise runs)
        uint32_t count = 0;
        bool due = false;      // interrupt-time work held back while interrupts are masked
    };
    // The work in virtual time, a part each: the line states and their
    // changes, the board's replies and polls of the master queue, the
    // driver's master lock, and the streams of the traffic (each paced by
    // instructions or by time).
    void start_traffic();
    void start_lines();
    void start_board_poll();
    void start_driver_lock();
    void start_streams(const Fields& traffic, int index);
    void pace_by_instructions(Stream& s, uint32_t every);
    void pace_by_time(Stream& s, uint64_t rate, uint64_t phase_us);
    void step(Stream& s);
    void move_byte(Stream& s) { move_bytes(s, 1); }
    void move_bytes(Stream& s, uint64_t n);
    void board_poll();
    void reply(uint8_t function, uint8_t chan, uint16_t at);
    void driver_lock_take();
    // The board's memory at off (inside the 64 KB window: off wraps).
    uint8_t* window(uint32_t off) const { return alias_ + uint16_t(off); }
    // A word of the board's memory; the last byte's word ends past the window.
    uint16_t w16(uint16_t off) const
    {
        return off < kWindowBytes - 1 ? uint16_t(alias_[off] | alias_[off + 1] << 8) : m_.read16(board_ + off);
    }
    void set_w16(uint16_t off, uint16_t v)
    {
        if (off < kWindowBytes - 1) {
            alias_[off] = uint8_t(v);
            alias_[off + 1] = uint8_t(v >> 8);
        } else {
            m_.write16(board_ + off, v);
        }
    }
    void audit_writes();
    static void hook_write(uc_engine* uc, int type, uint64_t address, int size, int64_t value, void* user);
    void write_driver(Simulation& sim);
    void write_board();

    Machine& m_;
    nlohmann::json cfg_;
    uint16_t seg_ = 0, off_ = 0;
    uint16_t window_seg_ = 0;
    uint32_t board_ = 0;
    int nports_ = 0;
    std::vector<uint16_t> in_size_, out_size_, in_start_, out_start_;
    uint8_t* alias_ = nullptr;  // the board's memory (shared by a board above 1 MB and its view)
    std::vector<size_t> hooks_;
    std::vector<MemoryWrite> writes_;
    uint64_t writes_dropped_ = 0;
    uint64_t requests_taken_ = 0, master_faults_ = 0;
    uint32_t bad_master_ = UINT32_MAX;  // the unusable size:head:tail last named in the trace
    uint64_t poll_from_ns_ = 0;
    uint8_t* view_ = nullptr;  // the view's own memory beyond its first page
    std::vector<std::unique_ptr<Stream>> streams_;
    std::vector<std::array<uint8_t, 4>> requests_;
    std::vector<uint8_t> line_bits_;
    uint8_t extra_bits_ = 0;
    uint64_t reply_ns_ = 5'000'000, poll_ns_ = 1'000'000;
    bool never_answers_ = false, never_takes_ = false;
    uint64_t lock_every_ns_ = 0, lock_hold_ns_ = 0;
    bool lock_forever_ = false;
};

// Attaches the drivers of the scenario's "dovik" (an object or a list).
void attach_dovik(Simulation& sim);
// The scenario's "dovik" keys (its part of the schema).
const schema::Part& dovik_keys();

}  // namespace simpc
