// The Murlo ORVEX multiport boards and their serial BIOS extension.
//
// Up to eight boards share one board memory area of the upper memory (its
// segment is what INT 14h function 11h answers):
//
//   0000h-03FFh   window: the selected 1 KB page of the board addressed last
//   0400h + 4k    page select register of board k (0 to 255)
//   0420h + 4k    control register of board k: 10h holds the board; read,
//                 write 0, read lets a held board run
//
// Each board has 256 pages of 1 KB.  A board that is let run first checks
// its memory against the firmware image on the simulated drive: every page
// of map value 1 must hold the image's next block, every page of value 2 or
// more must be zero, and no page of value 0 may have been written since the
// hold.  Only then does its firmware start: after the boot time it writes
// the port count (page 1, offset 19h), the version bytes (4Ah major, 4Bh
// minor, 4Ch suffix) and the ready flag (101h = 1).
//
// The serial BIOS extension: function 11h (segment of the board memory
// area), 12h (presence mask in AL), 13h (attach a port of a running board to
// the serial BIOS), and function 00h (initialise a port) for the board ports
// 16 x unit + p.  Every call is recorded and traced.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "simpc/simulation.h"

namespace simpc {

// A firmware image for the simulated boards: the page map from offset 2 and
// one 1 KB block from offset 1024 for each map entry of value 1.  The blocks
// are filled with a pattern that differs from block to block.
std::vector<uint8_t> murlo_image(const std::array<uint8_t, 256>& page_map);
// The image the default scenario uses: pages 0 and 2 to 9 loaded, page 1
// (the status page) and pages 10 and 11 cleared, the rest left alone.
std::vector<uint8_t> murlo_default_image();

class MurloBoards : public Device {
public:
    static constexpr uint32_t kAreaSize = 0x1000;
    static constexpr uint32_t kPageBytes = 1024;
    static constexpr int kPages = 256;
    static constexpr int kSlots = 8;
    static constexpr uint8_t kFill = 0xFF;  // board memory before anything is written

    // Per board, from the scenario (its defaults: the schema's).
    struct Config {
        int slot = 0;
        uint8_t ports = 0;  // what the firmware reports; other values than 8 are a fault
        uint8_t major = 0, minor = 0, suffix = 0;
        uint64_t boot_ns = 0;  // from the run to the firmware's status bytes
        bool never_ready = false;
        uint32_t ready_on_read = 1;  // the ready flag reads 1 first on this read of it
        // Firmware still starting: before that read the ready byte holds
        // these values in turn, one a read (empty: 0).
        std::vector<uint8_t> booting_values;
    };

    // rejected: let run, but its memory did not hold the image; the firmware never starts.
    enum class State { idle, held, rejected, booting, running };

    struct Board {
        Config cfg;
        State state = State::idle;
        uint8_t page = 0;     // page select register
        uint8_t control = 0;  // last value written to the control register
        int run_step = 0;     // progress of read, write 0, read after a hold
        std::vector<uint8_t> memory;              // 256 x 1 KB
        std::array<bool, kPages> written{};      // page written since the hold
        std::string check;   // why the last run did not start the firmware ("" = it did)
        uint32_t ready_reads = 0;  // reads of the ready flag since the run
        uint64_t generation = 0;   // a hold cancels a boot still pending
        int holds = 0, runs = 0;
        uint8_t* page_ptr(int p) { return memory.data() + size_t(p) * kPageBytes; }
        const uint8_t* page_ptr(int p) const { return memory.data() + size_t(p) * kPageBytes; }
    };

    // One access to the board memory area, with the processor's counts at
    // that moment (so that tests can see how much code ran in between).
    struct Access {
        uint64_t instructions;
        uint64_t blocks;
        uint64_t time_ns;
        uint16_t offset;  // within the area
        uint8_t value;
        bool write;
        int8_t board;     // board addressed (for registers: their board), -1 none
        uint8_t page;     // for window accesses: the page shown
    };

    // One serial BIOS call of the extension or function 00h.
    struct SerialCall {
        uint8_t function;  // AH
        uint8_t al;
        uint16_t dx;
        uint16_t result;   // AX returned
        uint64_t time_ns;
    };
    struct Port {
        int attached = 0;     // function 13h calls
        int initialised = 0;  // function 00h calls
        uint8_t params = 0;   // AL of the last function 00h
    };

    MurloBoards(Simulation& sim, const nlohmann::json& cfg);
    void start(Simulation& sim) override;

    uint16_t segment() const { return segment_; }
    uint8_t presence() const { return mask_; }
    const Board* board(int slot) const;
    const std::vector<Access>& accesses() const { return accesses_; }
    const std::vector<SerialCall>& serial_calls() const { return calls_; }
    const std::map<uint16_t, Port>& ports() const { return ports_; }

private:
    uint8_t read(uint32_t off);
    void write(uint32_t off, uint8_t v);
    void record(uint32_t off, uint8_t v, bool write, int board, uint8_t page);
    void let_run(int slot);
    void boot(int slot, uint64_t generation);
    std::string check_memory(const Board& b) const;
    void int14();
    bool port_of_running_board(uint16_t port) const;

    Simulation& sim_;
    Machine& m_;
    uint16_t segment_ = 0;
    uint8_t mask_ = 0;
    bool generate_image_ = false;
    std::string image_path_;
    std::array<std::unique_ptr<Board>, kSlots> boards_;
    int addressed_ = -1;
    std::vector<Access> accesses_;
    std::vector<SerialCall> calls_;
    std::map<uint16_t, Port> ports_;
};

// Attaches the boards when the scenario has a "murlo" object.
void attach_murlo(Simulation& sim);
// The scenario's "murlo" keys (its part of the schema).
const schema::Part& murlo_keys();

}  // namespace simpc
