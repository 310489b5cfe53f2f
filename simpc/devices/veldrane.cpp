/*
 * Plays a resident serial driver to the program running in the simulated machine: a data page
 * served byte by byte from callbacks, and a code page of HLT around one short stub. The
 * constructor turns the scenario into per-port tables and claims the memory; start() then fills
 * header and tables, links the device into the system and turns on the counting of accesses last.
 * From there a call by the program goes from the stub to entry(), is judged by check_entry() and
 * leaves through scramble(), while interrupt_work() moves the counters and schedules itself again.
 * Both paths index the same per-port vectors. The scenario keys, their defaults and the rule
 * across them close the code.
 */
#include "simpc/devices/veldrane.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "simpc/machine/hex.h"
#include "simpc/machine/os.h"
#include "simpc/scenario_schema.h"

namespace simpc {

namespace {

// Turns an engine status into an exception that carries the engine's own text. It suits setup
// code; inside an engine callback a throw must not get out.
void check(uc_err e, const char* what)
{
    if (e != UC_ERR_OK) throw std::runtime_error(std::string("Veldrane driver: ") + what + ": " + uc_strerror(e));
}

}  // namespace

// Does what the scenario alone decides. Header and tables wait for start(), because the header
// records the SYSDAT segment of a multiuser device that is looked up there.
VeldraneDriver::VeldraneDriver(Simulation& sim, const nlohmann::json& cfg) : m_(sim.machine()), sim_(sim), cfg_(cfg)
{
    // The places, the ranges and the texts as the schema checked them, its
    // defaults where the scenario has none.
    Fields f(cfg_, "veldrane");
    // The narrowing casts rely on the schema's ranges, such as 0100h to 0600h for the segment.
    seg_ = uint16_t(f.number("segment"));
    off_ = uint16_t(f.number("offset"));
    more_data_ = uint16_t(f.number("more_data"));
    extra_ptr_ = uint16_t(f.number("extra_ptr"));
    serial_entry_ = uint16_t(f.number("serial_entry"));
    nports_ = int(f.number("nports"));
    // Milliseconds to nanoseconds, in 64 bits: 10 ms becomes 10,000,000. The schema's minimum of 1
    // ms also keeps interrupt_work() from dividing by zero.
    tick_ns_ = f.number("tick_ms") * 1'000'000ull;
    rx_text_ = f.text("receive_text");
    tx_text_ = f.text("transmit_text");

    msr_calls_.assign(256, 0);
    diag_calls_.assign(256, 0);
    // Filled for the whole table size, whatever nports says, so the loops over kTablePorts can
    // index these vectors without a check.
    for (int p = 0; p < kTablePorts; ++p) {
        // Function 0Bh: by default offered, as a driver of revision 1.4 or
        // later does.
        diagnostics_.push_back(f.per_port_flag("diagnostics", p));
        msr_.push_back(uint8_t(f.per_port("msr", p)));
        msr_high_.push_back(uint8_t(f.per_port("msr_high", p)));
        const char* keys[4] = {"diag1", "diag2", "diag3", "diag4"};
        for (int i = 0; i < 4; ++i) diag_[i].push_back(uint8_t(f.per_port(keys[i], p)));
        rx_rate_.push_back(uint32_t(f.per_port("receive_rate", p)));
        tx_rate_.push_back(uint32_t(f.per_port("transmit_rate", p)));
    }
    // A carry is the part of a byte left over from earlier ticks, in millionths of a byte.
    rx_carry_.assign(kTablePorts, 0);
    tx_carry_.assign(kTablePorts, 0);
    rx_pos_.assign(kTablePorts, 0);
    tx_pos_.assign(kTablePorts, 0);
    for (int p = 0; p < kTablePorts; ++p) {
        // A position names the next character to pass. Ports start staggered so that they show
        // different characters: with the 45-character default text, port 50 starts at 50 % 45 = 5.
        // The schema demands at least one character, or the modulo would divide by zero.
        rx_pos_[size_t(p)] = size_t(p) % rx_text_.size();
        tx_pos_[size_t(p)] = size_t(p) % tx_text_.size();
    }

    // The data page is a device range: the program's every access shows.
    m_.claim("veldrane.segment (the driver's data and entry pages)", uint32_t(seg_) * 16, 2 * kPage);
    // Of the two claimed pages this one alone goes through callbacks. The code page after it is
    // filled by write_code(), and writes to it are caught by an engine hook.
    m_.add_mmio(
        uint32_t(seg_) * 16, kPage,
        [this](uint32_t off) -> uint8_t {
            if (armed_) ++reads_[off];
            return data_[off];
        },
        [this](uint32_t off, uint8_t v) {
            // The list stops growing at kMaxAudit and the surplus is counted, so a reader can tell
            // that entries are lacking. The byte is stored below whether or not it was recorded.
            if (armed_ && m_.write_audits()) {
                if (writes_.size() < kMaxAudit) writes_.push_back({m_.instructions(), uint16_t(off), 1, v});
                else ++writes_dropped_;
            }
            data_[off] = v;
        });
    // This callback and the two above hold the object's address, so the driver must stay where it
    // is for as long as the machine can call them.
    m_.on_interrupt(kEntryVector, [this] { entry(); });
}

VeldraneDriver::~VeldraneDriver()
{
    // The hook carries this object as its user pointer and must not outlive it. Without write
    // audits no hook was added, and without an engine there is nothing to remove it from.
    if (hook_ && m_.engine()) uc_hook_del(m_.engine(), uc_hook(hook_));
}

// Low byte first, as the 8086 stores words. The second offset wraps at 16 bits.
void VeldraneDriver::set_word(uint16_t off, uint16_t v)
{
    set_byte(off, uint8_t(v));
    set_byte(uint16_t(off + 1), uint8_t(v >> 8));
}

// Sums a half-open range cut off at the page end: 40h to 42h covers offsets 40h and 41h, and a
// range with from at or above to gives 0.
uint64_t VeldraneDriver::reads_between(uint16_t from, uint16_t to) const
{
    uint64_t n = 0;
    for (uint32_t i = from; i < to && i < kPage; ++i) n += reads_[i];
    return n;
}

void VeldraneDriver::start(Simulation& sim)
{
    // A machine without the multiuser system is allowed: the header then records segment 0, unless
    // the scenario names one, and the device is not linked.
    auto* os = sim.device<MultiuserOs>();
    const std::string name = write_header(os ? os->sysdat_segment() : 0);
    write_tables();
    write_code();
    // Has to follow write_header(), which puts FFFFh in both link words and would wipe out a link
    // made earlier.
    if (os) os->link_device(seg_, off_);
    if (m_.write_audits()) audit_code_writes();
    // Set after the header and tables are in place, so that the counts cover the time from here
    // on.
    armed_ = true;
    start_work();
    m_.trace([&] { return "Veldrane driver \"" + name + "\" at " + hex16(seg_) + ":" + hex16(off_) + ", " + std::to_string(nports_) +
             " ports, entry " + hex16(seg_) + ":" + hex16(entry_offset()) +
             (diagnostics_[0] ? "" : ", without function 0Bh"); });
}

// Fills the header field by field at off_ and returns the name, padded to eight characters, for
// the trace line in start().
std::string VeldraneDriver::write_header(uint16_t sysdat)
{
    Fields f(cfg_, "veldrane");
    uint16_t h = off_;
    // Device header: next_device is set when the system links it in.
    set_word(h + 0, 0xFFFF);
    set_word(h + 2, 0xFFFF);
    // In the DOS device header, bit 15 of the attribute marks a character device, whose header
    // holds a name. The default 8000h sets it.
    set_word(h + 4, uint16_t(f.number("attribute")));
    // The DOS strategy and interrupt entry offsets, counted from the segment: with the header at
    // 0040h they are 0FF0h and 0FF8h.
    set_word(h + 6, uint16_t(off_ + 0x0FB0));
    set_word(h + 8, uint16_t(off_ + 0x0FB8));
    std::string name = f.text("name");
    // DOS device names fill eight bytes with trailing spaces and no terminator.
    name.resize(8, ' ');
    for (int i = 0; i < 8; ++i) set_byte(uint16_t(h + kName + i), uint8_t(name[size_t(i)]));
    // Revision text: 10 bytes, NUL-padded; a 10-character text has no NUL.
    std::string rev = f.text("revision");
    for (size_t i = 0; i < rev.size(); ++i) set_byte(uint16_t(h + kRevision + i), uint8_t(rev[i]));
    set_word(h + kRhPtr, uint16_t(off_ + 0x0F80));  // the request header the system last passed
    set_word(h + kRhPtr + 2, seg_);
    set_byte(h + kNports, uint8_t(nports_));
    set_word(h + kSerialId, 0x3C15);
    // The field is one byte, hence the cap at 255 on the worked-out default.
    set_byte(h + kBoardPorts, uint8_t(f.number("board_ports", std::min(nports_, 255))));
    // A value in the scenario wins over the segment that start() found.
    set_word(h + kSysdat, uint16_t(f.number("sysdat", sysdat)));
    set_word(h + kMydata, seg_);
    set_word(h + kIoport, uint16_t(f.number("ioport")));
    set_word(h + kIrq, 5);
    set_byte(h + kFirstPort, 0);
    set_word(h + kResidentPtr, uint16_t(f.number("resident_ptr")));
    set_word(h + kInstructCounter, uint16_t(f.number("instruct_counter")));
    set_word(h + kMaxFifo, uint16_t(f.number("max_fifo")));
    set_word(h + kTimerPtr, uint16_t(off_ + 0x0FC0));
    set_word(h + kTimerPtr + 2, seg_);
    set_byte(h + kResidentVersion, 1);
    set_byte(h + kResidentVersion + 1, 4);
    set_byte(h + kResidentVersion + 2, 2);
    set_byte(h + kProductId, uint8_t(f.number("product_id")));
    set_byte(h + kBit16, uint8_t(f.number("bit16")));
    set_byte(h + kFifoSize, uint8_t(f.number("fifo_size")));
    // Rounds up to whole boxes of eight ports: 20 ports give 27 / 8 = 3, and 0 ports give 0.
    set_byte(h + kTotalBoxes, uint8_t(f.number("total_boxes", (nports_ + 7) / 8)));
    set_byte(h + kLoadVersion, uint8_t(f.number("load_version")));
    set_byte(h + kLoadRev, uint8_t(f.number("load_rev")));
    set_byte(h + kLoadSubrev, uint8_t(f.number("load_subrev")));
    // The two links have different bases: more_data counts from the segment, serial_entry from the
    // header. By default the entry point is at 0040h + 1000h = 1040h.
    set_word(h + kMoreData, more_data_);
    set_word(h + kSerialEntry, serial_entry_);
    return name;
}

void VeldraneDriver::write_tables()
{
    // extra_ptr first in the counters table, then 64 entries each.
    Fields f(cfg_, "veldrane");
    // The settings table is found in two steps: the header's more_data leads to the counters
    // table, whose first word is the offset of the settings.
    set_word(more_data_, extra_ptr_);
    set_word(more_data_ + 2, uint16_t(off_ + 0x0F00));
    // Runs over the full table, so entries beyond nports hold start values too.
    for (int p = 0; p < kTablePorts; ++p) {
        set_word(counter_offset(p, kTransmitSpace), uint16_t(f.per_port("transmit_space", p)));
        set_word(counter_offset(p, kTransmitCounter), uint16_t(f.per_port("transmit_counter", p)));
        set_word(counter_offset(p, kReceiveCounter), uint16_t(f.per_port("receive_counter", p)));
        set_byte(counter_offset(p, 8), 0x0E);  // p_baud: 9600
        set_byte(counter_offset(p, 9), 0x03);  // p_modem: DTR, RTS
        set_byte(counter_offset(p, kTChar), uint8_t(f.per_port("t_char", p)));
        set_byte(counter_offset(p, kRChar), uint8_t(f.per_port("r_char", p)));
        set_byte(setting_offset(p, 0), 0x03);  // p_word: 8 data bits, no parity, 1 stop bit
        set_byte(setting_offset(p, kPProt), uint8_t(f.per_port("p_prot", p)));
        set_byte(setting_offset(p, 2), 0x13);  // XOFF
        set_byte(setting_offset(p, 3), 0x11);  // XON
    }
}

void VeldraneDriver::write_code()
{
    // The serial entry point, and around it code the program never runs
    // (HLT), so a call that lands wrong shows.
    std::vector<uint8_t> hlt(kPage, 0xF4);
    // The fill comes first; in the other order it would erase the stub.
    m_.write(code_linear(), hlt.data(), hlt.size());
    // INT brings control to entry(), and RETF then takes the far return address that check_entry()
    // has looked at. The length of three bytes is the 3 in veldrane_rule().
    const uint8_t stub[] = {0xCD, kEntryVector, 0xCB};  // int F6h; retf
    m_.write(uint32_t(seg_) * 16 + entry_offset(), stub, sizeof stub);
}

void VeldraneDriver::audit_code_writes()
{
    uc_hook hk;
    const uint32_t code = code_linear();
    // The engine's address range includes its end, hence the - 1.
    check(uc_hook_add(m_.engine(), &hk, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&VeldraneDriver::hook_code_write),
                      this, code, code + kPage - 1),
          "hook");
    hook_ = size_t(hk);
}

void VeldraneDriver::start_work()
{
    // Only a port with traffic gives the interrupt work something to do.
    bool traffic = false;
    for (int p = 0; p < kTablePorts; ++p) traffic = traffic || rx_rate_[size_t(p)] || tx_rate_[size_t(p)];
    // The first step comes one full tick after the start. With every rate at zero none is
    // scheduled, and this work leaves the counters at their start values.
    work_due_ns_ = m_.now_ns() + tick_ns_;
    if (traffic) m_.schedule(work_due_ns_, [this] { interrupt_work(); }, true);
}

void VeldraneDriver::hook_code_write(uc_engine*, int, uint64_t address, int size, int64_t value, void* user)
{
    auto* d = static_cast<VeldraneDriver*>(user);
    try {
        // Recorded as an offset in the segment, like the data page's writes, so one list serves
        // both: with segment 0200h a write to linear 3040h is logged as 1040h. The size here is
        // that of the access, where the data page logs single bytes.
        if (d->writes_.size() < kMaxAudit)
            d->writes_.push_back({d->m_.instructions(), uint16_t(address - uint32_t(d->seg_) * 16), size, uint64_t(value)});
        else
            ++d->writes_dropped_;
    } catch (...) {
        // Out of memory for the audit: nothing may leave the engine's callback.
    }
}

// The driver's interrupt-time work: characters received and sent since the
// last tick move the counters (16 bits, wrapping) and the last characters.
// In a wait whose steps come late (Machine::periodic_next) one step does
// the work of every tick it spans (the
// counts follow from the rates, as tick by tick).
void VeldraneDriver::interrupt_work()
{
    uint64_t now = m_.now_ns(), ticks = 1;
    if (!m_.coarse_steps()) {
        work_due_ns_ = now + tick_ns_;
    } else {
        // Counts the ticks that have passed since the step was due. With a 10 ms tick, due at 100
        // ms and run at 137 ms, ticks is 1 + 37 / 10 = 4 and the next due time 140 ms. The min()
        // keeps the unsigned difference from wrapping when the step comes early.
        ticks += (now - std::min(now, work_due_ns_)) / tick_ns_;
        work_due_ns_ += ticks * tick_ns_;
    }
    // Exact, since a tick is a whole number of milliseconds.
    uint64_t tick_us = tick_ns_ / 1000 * ticks;
    for (int p = 0; p < kTablePorts; ++p) {
        size_t i = size_t(p);
        auto move = [&](uint32_t rate, uint64_t& carry, size_t& pos, const std::string& text, uint16_t counter,
                        uint16_t last) {
            if (!rate) return;
            // Keeping the remainder holds the long-run rate exact. At 960 bytes a second and 10
            // ms, the first tick adds 9,600,000: 9 bytes, 600,000 carried. The next reaches
            // 10,200,000: 10 bytes, 200,000 carried.
            carry += uint64_t(rate) * tick_us;
            uint64_t n = carry / 1'000'000;
            carry %= 1'000'000;
            if (!n) return;
            // The cast wraps the counter as 16 bits do: FFFEh plus 9 bytes is 0007h.
            set_word(counter_offset(p, counter), uint16_t(word(counter_offset(p, counter)) + n));
            pos = (pos + n) % text.size();
            // The last character passed is the one before pos. Adding the size before taking 1 off
            // keeps the unsigned index in range when pos is 0.
            set_byte(counter_offset(p, last), uint8_t(text[(pos + text.size() - 1) % text.size()]));
        };
        move(rx_rate_[i], rx_carry_[i], rx_pos_[i], rx_text_, kReceiveCounter, kRChar);
        move(tx_rate_[i], tx_carry_[i], tx_pos_[i], tx_text_, kTransmitCounter, kTChar);
    }
    m_.schedule(m_.periodic_next(work_due_ns_), [this] { interrupt_work(); }, true);
}

// Checks what the caller must have set up, and on the first breach stops the machine with the
// reason and returns false. entry() depends on it before it uses the port as an index or writes to
// the caller's stack.
bool VeldraneDriver::check_entry(uint16_t function)
{
    const uint16_t ss = m_.reg(R::SS), sp = m_.reg(R::SP), bp = m_.reg(R::BP);
    const uint16_t prog = sim_.program().cs;  // CS = DS = SS in the suite's programs
    // SS:SP still points at what the far call pushed, offset first and segment above it; the
    // stub's INT has put nothing on top.
    const uint16_t ret_ip = m_.read16(linear(ss, sp)), ret_cs = m_.read16(linear(ss, uint16_t(sp + 2)));
    auto fail = [&](const std::string& why) {
        m_.stop("Veldrane driver: function " + hex8(function) + "h called with " + why + " (return address " +
                hex16(ret_cs) + ":" + hex16(ret_ip) + ")");
        return false;
    };
    if (ret_cs != prog) return fail("no far return address into the program on the stack (SS:SP holds " +
                                    hex16(ret_cs) + ":" + hex16(ret_ip) + ")");
    if (m_.reg(R::DS) != prog) return fail("DS=" + hex16(m_.reg(R::DS)) + ", not the program's " + hex16(prog));
    uint16_t port = m_.reg(R::DX);
    // Takes the smaller of the two limits because nports may go up to 255, while the per-port
    // vectors have kTablePorts entries.
    if (port >= std::min(nports_, kTablePorts))
        return fail("port " + std::to_string(port) + " in DX, beyond the driver's " +
                    std::to_string(std::min(nports_, kTablePorts)) + " ports");
    // The stricter conditions belong to function 9, which hands its result back through memory on
    // the caller's stack.
    if (function == 9) {
        if (m_.interrupts_enabled()) return fail("interrupts enabled");
        if (m_.reg(R::ES) != seg_) return fail("ES=" + hex16(m_.reg(R::ES)) + ", not the driver's segment " + hex16(seg_));
        // With SP=FF00h, BP must be FF04h, just above the four bytes of return address. The second
        // test keeps the 14 bytes inside the segment: FFF2h is the highest BP that passes.
        if (bp != uint16_t(sp + 4) || uint32_t(bp) + 14 > 0x10000)
            return fail("BP=" + hex16(bp) + " not at a 14-byte area right above the far return address (SP=" +
                        hex16(sp) + ")");
    }
    return true;
}

void VeldraneDriver::entry()
{
    // The stub is the only way in: INT F6h from anywhere else is a fault.
    if (m_.reg(R::CS) != seg_ || uint16_t(m_.current_ip() - 2) != entry_offset()) {
        m_.stop("INT F6h outside the Veldrane driver's serial entry point, at " + hex16(m_.reg(R::CS)) + ":" +
                hex16(uint16_t(m_.current_ip() - 2)));
        return;
    }
    // The whole of AX counts: 0109h is refused although AL is 9.
    const uint16_t function = m_.reg(R::AX);
    if (function != 9 && function != 0x0B) {
        m_.stop("Veldrane driver: function " + hex16(function) + "h is not one the diagnostic calls");
        return;
    }
    if (!check_entry(function)) return;
    const uint16_t port = m_.reg(R::DX);
    // Counts accepted calls only. scramble() derives its register values from this number, so they
    // differ from one call to the next.
    ++calls_;
    if (function == 9) {
        ++msr_calls_[port];
        // The driver uses the caller's scratch area; the status is its byte 8,
        // with a high byte of its own beside it.
        uint32_t area = linear(m_.reg(R::SS), m_.reg(R::BP));
        // The fill E0h to EDh must come before the two results, which replace bytes 8 and 9. With
        // the default values, a caller that reads the status as a word gets A5B0h instead of B0h.
        for (uint32_t i = 0; i < 14; ++i) m_.write8(area + i, uint8_t(0xE0 + i));
        m_.write8(area + 8, msr_[port]);
        m_.write8(area + 9, msr_high_[port]);
        m_.trace([&] { return "Veldrane driver: function 09h port " + std::to_string(port) + " -> modem status " +
                 hex8(msr_[port]) + "h"; });
    } else {
        ++diag_calls_[port];
        // Function 0Bh may be called with interrupts off; such calls are tallied, not refused.
        if (!m_.interrupts_enabled()) ++diag_masked_;
        m_.trace([&] { return "Veldrane driver: function 0Bh port " + std::to_string(port) + " -> " +
                 (diagnostics_[port] ? "AX=0000 BL=" + hex8(diag_[0][port]) + " BH=" + hex8(diag_[1][port]) +
                                           " CL=" + hex8(diag_[2][port]) + " CH=" + hex8(diag_[3][port])
                                     : std::string("AX=0001 (no diagnostic status before revision 1.4)")); });
    }
    // Last, because it overwrites the registers that the code above reads.
    scramble(function);
}

// Every register a real driver may change, changed: the general registers
// whole (the results of function 0Bh excepted), the segment registers but
// SS, the upper half of ESP, and the flags (direction flag set) but IF.
void VeldraneDriver::scramble(uint16_t function)
{
    // Repeats the low byte of the call number through all four bytes, plus carries from higher
    // calls: call 1 gives 01010101h. On that call hi is BBD10000h.
    const uint32_t k = uint32_t(calls_) * 0x01010101u;
    const uint32_t hi = (0xBAD0u ^ (k & 0xFFFF)) << 16;
    if (function == 0x0B) {
        // Read before DX is overwritten further down.
        uint16_t port = m_.reg(R::DX);
        if (diagnostics_[port]) {
            // Results fill the low halves, and the high halves hold junk, so code that wrongly
            // relies on EAX, EBX or ECX shows up.
            m_.set_reg32(R::AX, hi | 0x0000);
            // The first byte goes to BL and the second to BH: 11h and 22h make BX=2211h. CX takes
            // the third and fourth in the same way.
            m_.set_reg32(R::BX, hi | uint32_t(diag_[1][port]) << 8 | diag_[0][port]);
            m_.set_reg32(R::CX, hi | uint32_t(diag_[3][port]) << 8 | diag_[2][port]);
        } else {
            m_.set_reg32(R::AX, hi | 0x0001);
            m_.set_reg32(R::BX, 0x5EED5EEDu ^ k);
            m_.set_reg32(R::CX, 0xC0DEC0DEu ^ k);
        }
    } else {
        m_.set_reg32(R::AX, 0xA11A5EEDu ^ k);
        m_.set_reg32(R::BX, 0xB00B5EEDu ^ k);
        m_.set_reg32(R::CX, 0xC0DEC0DEu ^ k);
    }
    m_.set_reg32(R::DX, 0xD00DFEEDu ^ k);
    m_.set_reg32(R::SI, 0x51515151u ^ k);
    m_.set_reg32(R::DI, 0xD1D1D1D1u ^ k);
    m_.set_reg32(R::BP, 0xBEEFBEEFu ^ k);
    // SP itself must survive, as must SS, for the stub's RETF to find the return address.
    m_.set_reg32(R::SP, hi | m_.reg(R::SP));
    m_.set_reg(R::DS, uint16_t(0xF000 ^ k));
    m_.set_reg(R::ES, uint16_t(0xE000 ^ k));
    m_.set_reg(R::FS, uint16_t(0xD000 ^ k));
    m_.set_reg(R::GS, uint16_t(0xC000 ^ k));
    // CF PF AF ZF SF DF OF set, IF kept, TF clear.
    uint32_t f = m_.flags();
    // Comes to 0CD7h, or 0ED7h when the caller had interrupts on. The 0002h is the flag bit that
    // always reads as 1 on x86.
    m_.set_flags((f & kFlagIF) | 0x0002 | 0x0001 | 0x0004 | 0x0010 | 0x0040 | 0x0080 | 0x0400 | 0x0800);
}

// --- its keys of the scenario ------------------------------------------------

namespace {

using nlohmann::json;
using namespace schema;

// Checks what single ranges cannot: that header, counters and settings keep apart and that the
// entry stub fits. Returns an empty string when all is well, otherwise the key at fault and the
// reason.
std::string veldrane_rule(const json& o, const Place&)
{
    using V = simpc::VeldraneDriver;
    Fields f(o, "veldrane");
    // Held in 32 bits so that the sums below cannot wrap.
    uint32_t off = uint32_t(f.number("offset")), more = uint32_t(f.number("more_data")),
             extra = uint32_t(f.number("extra_ptr")), entry = uint32_t(f.number("serial_entry"));
    // Half-open ranges, so a table may begin exactly where another ends.
    auto overlap = [](uint32_t a, uint32_t an, uint32_t b, uint32_t bn) { return a < b + bn && b < a + an; };
    if (overlap(off, V::kHeaderBytes, more, V::kCountersBytes))
        return ".more_data: the counters table (" + std::to_string(V::kCountersBytes) + " bytes) overlaps the header (" +
               std::to_string(V::kHeaderBytes) + " bytes at offset)";
    if (overlap(off, V::kHeaderBytes, extra, V::kSettingsBytes))
        return ".extra_ptr: the settings table (" + std::to_string(V::kSettingsBytes) + " bytes) overlaps the header";
    if (overlap(more, V::kCountersBytes, extra, V::kSettingsBytes))
        return ".extra_ptr: the settings table overlaps the counters table";
    // The sum has to land in the code page with room for the stub's three bytes. The default 1040h
    // does; 1FFEh would run over the end.
    if (off + entry < V::kPage || off + entry + 3 > 2 * V::kPage)
        return ".serial_entry: the entry point (offset + serial_entry, here " + hex(off + entry, 4) + "h" +
               ") lies in 1000h to 1FFDh of the segment";
    return "";
}

// Item types for the per-port keys. Name and text are empty here because vport() supplies them
// with each key.
constexpr Field kVRate = integer("", 0, 1'000'000, "");
constexpr Field kVFlag = flag("", "");
constexpr Field vport(const char* k, const Field& item, const char* doc) { return one_or_list(k, item, 64, doc); }

// The defaults that the Fields lookups fall back on. Keys marked worked_out_as have no fixed one;
// write_header() passes theirs as the second argument. The upper limits of offset, more_data and
// extra_ptr subtract the size of what lies there, so each block ends within the data page.
constexpr Field kVeldraneFields[] = {
    text("name", 0, 8, "device name in the driver's header").by_default_text(VeldraneDriver::kDeviceName),
    integer("segment", 0x0100, 0x0600, "segment of the driver (a multiple of 100h)", multiple_of_100h).by_default(0x0200),
    integer("offset", 0, 0x1000 - simpc::VeldraneDriver::kHeaderBytes, "offset of the driver's header in its segment").by_default(0x0040),
    integer("more_data", 0, 0x1000 - simpc::VeldraneDriver::kCountersBytes, "offset of the counters table in the segment").by_default(0x0100),
    integer("extra_ptr", 0, 0x1000 - simpc::VeldraneDriver::kSettingsBytes, "offset of the settings table in the segment").by_default(0x0508),
    integer("serial_entry", 0, 0xFFFF, "offset of the serial entry point from the header").by_default(0x1000),
    text("revision", 0, 10, "the driver's revision text").by_default_text("V1.42"),
    integer("nports", 0, 0xFF, "ports served").by_default(20),
    integer("board_ports", 0, 0xFF, "header field: board ports").worked_out_as("nports (at most 255)"),
    integer("total_boxes", 0, 0xFF, "header field: total boxes").worked_out_as("nports / 8, rounded up"),
    integer("sysdat", 0, 0xFFFF, "SYSDAT segment the driver recorded").worked_out_as("the OS's (0 without an OS)"),
    integer("ioport", 0, 0xFFFF, "the board's I/O port").by_default(0x2A0),
    integer("resident_ptr", 0, 0xFFFF, "end of the resident driver").by_default(0x1200),
    integer("max_fifo", 0, 0xFFFF, "header field: FIFO size").by_default(512),
    integer("instruct_counter", 0, 0xFFFF, "header field: output FIFO room").by_default(480),
    integer("product_id", 0, 0xFF, "board type code").by_default(0x40),
    integer("bit16", 0, 0xFF, "bus-width state").by_default(0x30),
    integer("fifo_size", 0, 0xFF, "header byte fifo_size").by_default(16),
    integer("load_version", 0, 0xFF, "download version, first number").by_default(2),
    integer("load_rev", 0, 0xFF, "download version, second number").by_default(1),
    integer("load_subrev", 0, 0xFF, "download version, third number").by_default(7),
    integer("attribute", 0, 0xFFFF, "device attribute word").by_default(0x8000),
    vport("transmit_space", kWord, "each port's free transmit room").by_default(1024),
    vport("transmit_counter", kWord, "each port's transmit counter at start").by_default(0),
    vport("receive_counter", kWord, "each port's receive counter at start").by_default(0),
    vport("t_char", kByte, "each port's last character sent at start").by_default(0),
    vport("r_char", kByte, "each port's last character received at start").by_default(0),
    vport("p_prot", kByte, "each port's flow-control flags (04h CTS, 02h DSR, 01h XON)").by_default(0),
    vport("msr", kByte, "each port's modem status (function 9)").by_default(0xB0),
    vport("msr_high", kByte, "the high byte the driver leaves beside it").by_default(0xA5),
    vport("diag1", kByte, "each port's first diagnostic byte (function 0Bh)").by_default(0),
    vport("diag2", kByte, "the second").by_default(0),
    vport("diag3", kByte, "the third").by_default(0),
    vport("diag4", kByte, "the fourth").by_default(0),
    vport("diagnostics", kVFlag, "the driver offers function 0Bh (revision 1.4 on)").by_default(true),
    vport("receive_rate", kVRate, "bytes a second each port receives").by_default(0),
    vport("transmit_rate", kVRate, "bytes a second each port sends").by_default(0),
    text("receive_text", 1, 0xFFFF, "the bytes received, repeated").by_default_text("The quick brown fox jumps over the lazy dog. "),
    text("transmit_text", 1, 0xFFFF, "the bytes sent, repeated").by_default_text("login: user\r\nPassword:\r\n$ ls -l\r\n"),
    integer("tick_ms", 1, 1000, "how often the driver's interrupt work runs").by_default(10),
};
constexpr Section kVeldrane = section("veldrane", kVeldraneFields, veldrane_rule);

constexpr Field kVeldraneKeys[] = {
    object("veldrane", kVeldrane, "a resident Veldrane driver"),
};
constexpr Part kVeldranePart = part(kVeldraneKeys);

}  // namespace

// The part has static storage, so the reference stays valid for the whole run.
const schema::Part& veldrane_keys() { return kVeldranePart; }

void attach_veldrane(Simulation& sim)
{
    const auto& sc = sim.scenario();
    // Without the key there is no driver at all, while a key with a null value gives one made
    // wholly of defaults.
    if (!sc.contains("veldrane")) return;
    const auto& v = sc["veldrane"];
    sim.add_device(std::make_unique<VeldraneDriver>(sim, v.is_null() ? nlohmann::json::object() : v));
}

}  // namespace simpc
