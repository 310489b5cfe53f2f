// The simulated Veldrane multiport driver (VELDRAN.SYS, device "VELDRN2$").
//
// Its segment holds two 4 KB pages:
//   page 0  the driver's data, seen through a device range so that every
//           access by the program is counted: the device header (at a
//           non-zero offset), the counters table (64 entries of 16 bytes)
//           at more_data and the settings table (64 entries of 4 bytes) at
//           extra_ptr, all offsets within the segment
//   page 1  its code: the serial entry point at header + serial_entry, a
//           stub "INT F6h / RETF" through which the call reaches this class
//
// At the entry the driver checks what the caller must set up and stops the
// run with a message when it is wrong; it answers function 9 (modem status,
// in byte 8 of the caller's 14-byte scratch area at BP) and function 0Bh
// (four diagnostic bytes in BL, BH, CL, CH, AX = 0; or AX = 1 for a driver
// without it), then changes every register a real driver may change.
// Per-port traffic from the scenario moves the counters and the last
// characters in virtual time, as the driver's interrupt work, so only while
// the program runs with interrupts enabled.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "simpc/simulation.h"

namespace simpc {

// Its offsets are its own reading of the driver's layout, apart from
// veldrax/veldran.h on purpose (neither includes the other, so that a slip
// in one shows as a wrong value on VELDRAX's screens);
// tests/devices/layouts_test.cpp compares the two field by field.
class VeldraneDriver : public Device {
public:
    static constexpr int kTablePorts = 64;        // entries in both tables
    static constexpr const char* kDeviceName = "VELDRN2$";  // the name in its header (8 characters)
    static constexpr uint8_t kEntryVector = 0xF6; // the stub's INT
    static constexpr uint32_t kPage = 0x1000;
    // Offsets in the driver's header.
    static constexpr uint16_t kName = 10, kRevision = 18, kRhPtr = 28, kNports = 32, kSerialId = 33,
                              kBoardPorts = 35, kSysdat = 38, kMydata = 40, kIoport = 42, kIrq = 48,
                              kFirstPort = 50, kResidentPtr = 51, kInstructCounter = 53, kMaxFifo = 55,
                              kTimerPtr = 57, kResidentVersion = 68, kProductId = 71, kBit16 = 72,
                              kFifoSize = 77, kTotalBoxes = 78, kLoadVersion = 79, kLoadRev = 80,
                              kLoadSubrev = 81, kMoreData = 82, kSerialEntry = 84, kHeaderBytes = 86;
    // In the counters table: entry n at 4 + 16n; in it:
    static constexpr uint16_t kPortsAt = 4, kPortBytes = 16, kTransmitSpace = 0, kTransmitCounter = 2,
                              kReceiveCounter = 4, kTChar = 14, kRChar = 15, kCountersBytes = 1028;
    // In the settings table: entry n at 4n, p_prot its byte 1.
    static constexpr uint16_t kSettingBytes = 4, kPProt = 1, kSettingsBytes = 256;

    struct Access {
        uint64_t instructions;
        uint16_t offset;  // in the driver's segment
        int size;
        uint64_t value;
    };

    VeldraneDriver(Simulation& sim, const nlohmann::json& cfg);
    ~VeldraneDriver() override;

    void start(Simulation& sim) override;

    uint16_t segment() const { return seg_; }
    uint16_t header_offset() const { return off_; }
    uint16_t entry_offset() const { return uint16_t(off_ + serial_entry_); }
    uint16_t more_data() const { return more_data_; }
    uint16_t extra_ptr() const { return extra_ptr_; }
    int nports() const { return nports_; }

    // The driver's data page as the driver holds it (no access counted).
    uint8_t byte(uint16_t off) const { return data_.at(off); }
    uint16_t word(uint16_t off) const { return uint16_t(byte(off) | byte(uint16_t(off + 1)) << 8); }
    void set_byte(uint16_t off, uint8_t v) { data_.at(off) = v; }
    void set_word(uint16_t off, uint16_t v);
    uint16_t counter_offset(int port, uint16_t field) const
    {
        return uint16_t(more_data_ + kPortsAt + kPortBytes * port + field);
    }
    uint16_t setting_offset(int port, uint16_t field) const { return uint16_t(extra_ptr_ + kSettingBytes * port + field); }

    // The write audit (Machine::set_write_audits): the program's writes into
    // the driver's segment (data and code pages), the first kMaxAudit.
    static constexpr size_t kMaxAudit = 1u << 16;
    const std::vector<Access>& writes() const
    {
        m_.require_write_audits("the Veldrane driver");
        return writes_;
    }
    // Reads by the program of each byte of the data page.
    uint64_t reads_at(uint16_t off) const { return reads_.at(off); }
    uint64_t reads_between(uint16_t from, uint16_t to) const;  // [from, to)
    // Calls through the entry point, per port.
    int msr_calls(int port) const { return msr_calls_.at(size_t(port)); }
    int diag_calls(int port) const { return diag_calls_.at(size_t(port)); }
    int calls() const { return calls_; }
    // Function 0Bh calls made with interrupts disabled (the caller's state is
    // to be left alone: the program runs with them enabled).
    int diag_calls_masked() const { return diag_masked_; }

private:
    // start(), a part each: the device header (its name returned, padded
    // to 8 characters; sysdat the default of its sysdat field), the
    // counters and settings tables, the code page, the write audit of the
    // code page, and the interrupt work's first tick.
    std::string write_header(uint16_t sysdat);
    void write_tables();
    void write_code();
    void audit_code_writes();
    void start_work();
    uint32_t code_linear() const { return uint32_t(seg_) * 16 + kPage; }  // the code page
    static void hook_code_write(uc_engine* uc, int type, uint64_t address, int size, int64_t value, void* user);
    void entry();
    bool check_entry(uint16_t function);
    void scramble(uint16_t function);
    void interrupt_work();

    Machine& m_;
    Simulation& sim_;
    nlohmann::json cfg_;
    uint16_t seg_ = 0, off_ = 0, more_data_ = 0, extra_ptr_ = 0, serial_entry_ = 0;
    int nports_ = 0;
    std::vector<bool> diagnostics_;
    std::array<uint8_t, kPage> data_{};
    std::array<uint64_t, kPage> reads_{};
    bool armed_ = false;
    std::vector<Access> writes_;
    std::vector<int> msr_calls_, diag_calls_;
    int calls_ = 0, diag_masked_ = 0;
    std::vector<uint8_t> msr_, msr_high_, diag_[4];
    // Traffic: characters a second each way, the texts they cycle through,
    // and the parts of a character carried from one tick to the next.
    std::vector<uint32_t> rx_rate_, tx_rate_;
    std::vector<uint64_t> rx_carry_, tx_carry_;
    std::vector<size_t> rx_pos_, tx_pos_;
    std::string rx_text_, tx_text_;
    uint64_t tick_ns_ = 10'000'000;
    uint64_t work_due_ns_ = 0;  // when the interrupt work is next due
    uint64_t writes_dropped_ = 0;
    size_t hook_ = 0;
};

// Attaches the driver of the scenario's "veldrane" object.
void attach_veldrane(Simulation& sim);
// The scenario's "veldrane" keys (its part of the schema).
const schema::Part& veldrane_keys();

}  // namespace simpc
