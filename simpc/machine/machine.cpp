#include "simpc/machine/machine.h"

#include <capstone/capstone.h>
#include <unicorn/unicorn.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "simpc/machine/hex.h"

namespace simpc {

std::string hex8(unsigned v) { return hex(v & 0xFF, 2); }
std::string hex16(unsigned v) { return hex(v & 0xFFFF, 4); }

std::string emulator_version()
{
    unsigned v = uc_version(nullptr, nullptr);
    return "libunicorn " + std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 0xFF) + "." +
           std::to_string((v >> 8) & 0xFF);
}

namespace {

constexpr uint32_t kPage = 0x1000;
constexpr uint32_t kLowTop = 0x110000;  // first megabyte and the HMA
constexpr size_t kBlockCache = 1 << 16;

// a + b, or UINT64_MAX when that does not fit: a limit that far off is never reached.
constexpr uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

int uc_id(R r)
{
    switch (r) {
    case R::AX: return UC_X86_REG_AX;
    case R::BX: return UC_X86_REG_BX;
    case R::CX: return UC_X86_REG_CX;
    case R::DX: return UC_X86_REG_DX;
    case R::SI: return UC_X86_REG_SI;
    case R::DI: return UC_X86_REG_DI;
    case R::BP: return UC_X86_REG_BP;
    case R::SP: return UC_X86_REG_SP;
    case R::CS: return UC_X86_REG_CS;
    case R::DS: return UC_X86_REG_DS;
    case R::ES: return UC_X86_REG_ES;
    case R::SS: return UC_X86_REG_SS;
    case R::FS: return UC_X86_REG_FS;
    case R::GS: return UC_X86_REG_GS;
    case R::IP: return UC_X86_REG_IP;
    case R::FLAGS: return UC_X86_REG_EFLAGS;
    }
    return UC_X86_REG_INVALID;
}

int uc_id32(R r)
{
    switch (r) {
    case R::AX: return UC_X86_REG_EAX;
    case R::BX: return UC_X86_REG_EBX;
    case R::CX: return UC_X86_REG_ECX;
    case R::DX: return UC_X86_REG_EDX;
    case R::SI: return UC_X86_REG_ESI;
    case R::DI: return UC_X86_REG_EDI;
    case R::BP: return UC_X86_REG_EBP;
    case R::SP: return UC_X86_REG_ESP;
    default: return uc_id(r);
    }
}

int uc_id8(R8 r)
{
    switch (r) {
    case R8::AL: return UC_X86_REG_AL;
    case R8::AH: return UC_X86_REG_AH;
    case R8::BL: return UC_X86_REG_BL;
    case R8::BH: return UC_X86_REG_BH;
    case R8::CL: return UC_X86_REG_CL;
    case R8::CH: return UC_X86_REG_CH;
    case R8::DL: return UC_X86_REG_DL;
    case R8::DH: return UC_X86_REG_DH;
    }
    return UC_X86_REG_INVALID;
}

void check(uc_err e, const char* what)
{
    if (e != UC_ERR_OK) throw std::runtime_error(std::string(what) + ": " + uc_strerror(e));
}

}  // namespace

Machine::Machine() : block_cache_(kBlockCache), video_(std::make_unique<uint8_t[]>(kVideoBytes))
{
    check(uc_open(UC_ARCH_X86, UC_MODE_16, &uc_), "uc_open");
    check(uc_ctl_set_tcg_buffer_size(uc_, kTranslationBytes), "uc_ctl_set_tcg_buffer_size");
#if defined(__SANITIZE_ADDRESS__)
    // The emulator keeps 32 bytes from an engine's first memory map that
    // uc_close never gives back.  Under the leak checker that first map is
    // made here, with the checker off for it alone, and undone: every other
    // allocation, the hooks' included, is still checked.
    __lsan_disable();
    uc_err first = uc_mem_map(uc_, 0, kPage, UC_PROT_ALL);
    if (first == UC_ERR_OK) first = uc_mem_unmap(uc_, 0, kPage);
    __lsan_enable();
    check(first, "uc_mem_map");
#endif
    csh h;
    if (cs_open(CS_ARCH_X86, CS_MODE_16, &h) != CS_ERR_OK) throw std::runtime_error("capstone: cs_open failed");
    disasm_ = h;
    claim("the conventional memory of the program", 0x08000, 0xA0000 - 0x08000);
    claim("video memory", 0xA0000, 0x20000);
    claim("the BIOS", 0xF0000, 0x10000);
}

Machine::~Machine()
{
    if (disasm_) {
        csh h = disasm_;
        cs_close(&h);
    }
    if (uc_) uc_close(uc_);
}

// --- memory -----------------------------------------------------------

// Device accesses arrive byte by byte at the device, lowest address first.
// A device that fails stops the run; its exception never enters the engine.
uint64_t Machine::mmio_read(uc_engine*, uint64_t off, unsigned size, void* user)
{
    auto* d = static_cast<Mmio*>(user);
    uint64_t v = 0;
    try {
        for (unsigned i = 0; i < size; ++i) v |= uint64_t(d->rd(uint32_t(off + i))) << (8 * i);
    } catch (const std::exception& e) {
        uint32_t at = uint32_t(d->base + off);
        d->owner->stop("simulated PC error in a device read at " + hex8(at >> 16) + hex16(at) + "h: " + e.what());
    }
    return v;
}

void Machine::mmio_write(uc_engine*, uint64_t off, unsigned size, uint64_t value, void* user)
{
    auto* d = static_cast<Mmio*>(user);
    try {
        for (unsigned i = 0; i < size; ++i) d->wr(uint32_t(off + i), uint8_t(value >> (8 * i)));
    } catch (const std::exception& e) {
        uint32_t at = uint32_t(d->base + off);
        d->owner->stop("simulated PC error in a device write at " + hex8(at >> 16) + hex16(at) + "h: " + e.what());
    }
}

void Machine::add_mmio(uint32_t base, uint32_t size, MmioRead rd, MmioWrite wr)
{
    if (base % kPage || size % kPage) throw std::runtime_error("device range must be 4 KB aligned");
    auto m = std::make_unique<Mmio>(Mmio{base, size, std::move(rd), std::move(wr)});
    Mmio* p = m.get();
    p->owner = this;
    mmio_.push_back(std::move(m));
    if (base >= kLowTop) {
        // Above the HMA nothing else is mapped: map the device now.
        check(uc_mmio_map(uc_, base, size, &Machine::mmio_read, p, &Machine::mmio_write, p), "uc_mmio_map");
    }
}

void Machine::add_ram(uint32_t base, uint32_t size)
{
    if (base % kPage || size % kPage) throw std::runtime_error("RAM range must be 4 KB aligned");
    check(uc_mem_map(uc_, base, size, UC_PROT_ALL), "uc_mem_map");
}

void Machine::map_memory()
{
    struct Range {
        uint32_t base, size;
        uc_cb_mmio_read_t rd;
        uc_cb_mmio_write_t wr;
        void* user;
    };
    std::vector<Range> low{{kVideoBase, kVideoBytes, &Machine::video_read, &Machine::video_write, this}};
    for (auto& m : mmio_)
        if (m->base < kLowTop) low.push_back({m->base, m->size, &Machine::mmio_read, &Machine::mmio_write, m.get()});
    std::sort(low.begin(), low.end(), [](const Range& a, const Range& b) { return a.base < b.base; });
    uint32_t at = 0;
    for (const Range& r : low) {
        if (r.base < at) throw std::runtime_error("device ranges overlap");
        if (r.base > at) check(uc_mem_map(uc_, at, r.base - at, UC_PROT_ALL), "uc_mem_map");
        check(uc_mmio_map(uc_, r.base, r.size, r.rd, r.user, r.wr, r.user), "uc_mmio_map");
        at = r.base + r.size;
    }
    if (at < kLowTop) check(uc_mem_map(uc_, at, kLowTop - at, UC_PROT_ALL), "uc_mem_map");
}

uint64_t Machine::video_read(uc_engine*, uint64_t off, unsigned size, void* user)
{
    const uint8_t* v = static_cast<Machine*>(user)->video_.get();
    uint64_t value = 0;
    for (unsigned i = 0; i < size && off + i < kVideoBytes; ++i) value |= uint64_t(v[off + i]) << (8 * i);
    return value;
}

// One call for each store of the program (whatever its width): one write.
void Machine::video_write(uc_engine*, uint64_t off, unsigned size, uint64_t value, void* user)
{
    auto* m = static_cast<Machine*>(user);
    ++m->video_writes_;
    for (unsigned i = 0; i < size && off + i < kVideoBytes; ++i) m->video_[off + i] = uint8_t(value >> (8 * i));
}

void Machine::add_frames(uint32_t base, uint32_t size, uint8_t* host)
{
    if (base % kPage || size % kPage) throw std::runtime_error("frames must be 4 KB aligned");
    frames_.push_back({base, size, host});
}

// Host memory of a physical frame.  A low RAM frame is taken over on first
// use: its page is mapped again from host memory of our own, holding what
// it held.
uint8_t* Machine::frame_host(uint32_t phys)
{
    for (const Frames& f : frames_)
        if (phys >= f.base && phys - f.base < f.size) return f.host + (phys - f.base);
    if (phys >= kLowTop || in_video(phys)) return nullptr;
    for (auto& m : mmio_)
        if (phys >= m->base && phys - m->base < m->size) return nullptr;
    auto it = low_frames_.find(phys);
    if (it != low_frames_.end()) return it->second.get();
    if (page_frame_.count(phys)) return nullptr;  // its page shows another frame: the frame's bytes are lost
    auto buf = std::make_unique<uint8_t[]>(kPage);
    if (uc_mem_read(uc_, phys, buf.get(), kPage) != UC_ERR_OK) return nullptr;
    if (uc_mem_unmap(uc_, phys, kPage) != UC_ERR_OK) return nullptr;
    check(uc_mem_map_ptr(uc_, phys, kPage, UC_PROT_ALL, buf.get()), "uc_mem_map_ptr");
    page_frame_[phys] = phys;
    uint8_t* p = buf.get();
    low_frames_[phys] = std::move(buf);
    return p;
}

bool Machine::map_page(uint32_t lin, uint32_t phys)
{
    lin &= ~(kPage - 1);
    phys &= ~(kPage - 1);
    if (lin >= kLowTop) return false;
    // The page itself must be low RAM that is ours to remap.
    if (!page_frame_.count(lin) && !frame_host(lin)) return false;
    uint8_t* host = frame_host(phys);
    if (!host) return false;
    if (page_frame_[lin] == phys) return true;
    check(uc_mem_unmap(uc_, lin, kPage), "uc_mem_unmap");
    check(uc_mem_map_ptr(uc_, lin, kPage, UC_PROT_ALL, host), "uc_mem_map_ptr");
    page_frame_[lin] = phys;
    return true;
}

void Machine::require_write_audits(const char* device) const
{
    if (!write_audits_)
        throw std::logic_error(std::string("the write audit of ") + device +
                               " was not asked for (Machine::set_write_audits before the run)");
}

// --- memory map -------------------------------------------------------

namespace {

std::string span(uint64_t base, uint64_t end)
{
    char b[48];
    std::snprintf(b, sizeof b, "%llXh-%llXh", (unsigned long long)base, (unsigned long long)(end - 1));
    return b;
}

}  // namespace

void Machine::claim(const std::string& what, uint64_t base, uint64_t size)
{
    if (size == 0) return;
    uint64_t end = base + size;
    if (base >= (1ull << 32) || end > (1ull << 32))
        throw std::runtime_error(what + " at " + span(base, end) + " ends past the 4 GB line");
    for (const Claim& c : claims_)
        if (base < c.end && c.base < end)
            throw std::runtime_error(what + " at " + span(base, end) + " overlaps " + c.what + " at " +
                                     span(c.base, c.end));
    claims_.push_back(Claim{base, end, what});
}

void Machine::watch_service_writes(uint32_t base, uint32_t size, WriteWatch fn)
{
    watches_.push_back(Watch{base, uint64_t(base) + size, std::move(fn)});
}

void Machine::service_write(uint32_t lin, const void* data, size_t n)
{
    write(lin, data, n);
    const auto* p = static_cast<const uint8_t*>(data);
    for (const Watch& w : watches_) {
        uint64_t b = std::max<uint64_t>(lin, w.base), e = std::min<uint64_t>(uint64_t(lin) + n, w.end);
        // Reported as the program's stores would be: up to 4 bytes at a time.
        for (uint64_t a = b; a < e; a += 4) {
            int size = int(std::min<uint64_t>(4, e - a));
            uint64_t v = 0;
            for (int i = 0; i < size; ++i) v |= uint64_t(p[a - lin + uint64_t(i)]) << (8 * i);
            w.fn(uint32_t(a), size, v);
        }
    }
}

// Video memory is read and written here directly: the services' writes are
// not the program's (not counted).
uint8_t Machine::read8(uint32_t lin) const
{
    if (in_video(lin)) return video_[lin - kVideoBase];
    uint8_t v = 0;
    uc_mem_read(uc_, lin, &v, 1);
    return v;
}

uint16_t Machine::read16(uint32_t lin) const { return uint16_t(read8(lin) | read8(lin + 1) << 8); }
uint32_t Machine::read32(uint32_t lin) const { return read16(lin) | uint32_t(read16(lin + 2)) << 16; }

void Machine::write8(uint32_t lin, uint8_t v)
{
    if (in_video(lin)) video_[lin - kVideoBase] = v;
    else uc_mem_write(uc_, lin, &v, 1);
}
void Machine::write16(uint32_t lin, uint16_t v)
{
    write8(lin, uint8_t(v));
    write8(lin + 1, uint8_t(v >> 8));
}
void Machine::write32(uint32_t lin, uint32_t v)
{
    write16(lin, uint16_t(v));
    write16(lin + 2, uint16_t(v >> 16));
}

namespace {

// [lin, lin + n) meets [base, base + size).
bool overlaps(uint32_t lin, size_t n, uint32_t base, uint32_t size)
{
    return n && uint64_t(lin) < uint64_t(base) + size && uint64_t(base) < uint64_t(lin) + n;
}

}  // namespace

std::vector<uint8_t> Machine::read(uint32_t lin, size_t n) const
{
    std::vector<uint8_t> v(n);
    if (overlaps(lin, n, kVideoBase, kVideoBytes)) {
        for (size_t i = 0; i < n; ++i) v[i] = read8(uint32_t(lin + i));
        return v;
    }
    if (n && uc_mem_read(uc_, lin, v.data(), n) != UC_ERR_OK)
        for (size_t i = 0; i < n; ++i) v[i] = read8(uint32_t(lin + i));
    return v;
}

void Machine::write(uint32_t lin, const void* data, size_t n)
{
    if (overlaps(lin, n, kVideoBase, kVideoBytes) || (n && uc_mem_write(uc_, lin, data, n) != UC_ERR_OK)) {
        auto* p = static_cast<const uint8_t*>(data);
        for (size_t i = 0; i < n; ++i) write8(uint32_t(lin + i), p[i]);
    }
}

std::string Machine::read_asciiz(uint32_t lin, size_t max) const
{
    std::string s;
    for (size_t i = 0; i < max; ++i) {
        char c = char(read8(uint32_t(lin + i)));
        if (!c) break;
        s += c;
    }
    return s;
}

// --- registers --------------------------------------------------------

uint16_t Machine::reg(R r) const
{
    uint32_t v = 0;
    uc_reg_read(uc_, uc_id(r), &v);
    return uint16_t(v);
}

void Machine::set_reg(R r, uint16_t v)
{
    if (r == R::FLAGS) {
        set_flags((flags() & 0xFFFF0000u) | v);
        return;
    }
    uint32_t w = v;
    uc_reg_write(uc_, uc_id(r), &w);
}

uint8_t Machine::reg8(R8 r) const
{
    uint32_t v = 0;
    uc_reg_read(uc_, uc_id8(r), &v);
    return uint8_t(v);
}

void Machine::set_reg8(R8 r, uint8_t v)
{
    uint32_t w = v;
    uc_reg_write(uc_, uc_id8(r), &w);
}

uint32_t Machine::reg32(R r) const
{
    uint32_t v = 0;
    uc_reg_read(uc_, uc_id32(r), &v);
    return v;
}

void Machine::set_reg32(R r, uint32_t v) { uc_reg_write(uc_, uc_id32(r), &v); }

uint32_t Machine::flags() const
{
    uint32_t v = 0;
    uc_reg_read(uc_, UC_X86_REG_EFLAGS, &v);
    return v;
}

void Machine::set_flags(uint32_t f) { uc_reg_write(uc_, UC_X86_REG_EFLAGS, &f); }

void Machine::set_cf(bool on)
{
    uint32_t f = flags();
    set_flags(on ? (f | kFlagCF) : (f & ~kFlagCF));
}

uint16_t Machine::current_ip() const
{
    uint64_t pc = 0;
    uc_reg_read(uc_, UC_X86_REG_EIP, &pc);
    // In the interrupt hook the engine reports IP itself, whatever CS is
    // (a driver at segment 0100h has its entry at IP 1040h, above CS x 16:
    // taking that for a linear address misplaced it).  A value past 64 KB
    // can only be a linear address.
    uint32_t eip = uint32_t(pc), base = uint32_t(reg(R::CS)) * 16u;
    return uint16_t(eip > 0xFFFF && eip >= base ? eip - base : eip);
}

// --- interrupts, time, trace ------------------------------------------

void Machine::on_interrupt(uint8_t vec, Handler h) { handlers_[vec] = std::move(h); }

Machine::Handler Machine::interrupt_handler(uint8_t vec) const
{
    auto it = handlers_.find(vec);
    return it == handlers_.end() ? Handler() : it->second;
}

void Machine::record_trace(std::string text)
{
    if (trace_.size() >= kTraceEntries) {
        trace_.pop_front();
        ++trace_dropped_;
    }
    trace_.push_back({clock_ns_, instructions_, std::move(text)});
}

void Machine::schedule(uint64_t at_ns, std::function<void()> fn, bool needs_if)
{
    if (events_.size() >= kMaxEvents) {
        stop("simulated PC error: more than " + std::to_string(kMaxEvents) + " device events pending");
        return;
    }
    events_.push_back(Event{at_ns, event_seq_++, std::move(fn), needs_if});
    std::push_heap(events_.begin(), events_.end(), std::greater<Event>());
    next_event_ns_ = events_.front().at;
}

void Machine::run_events()
{
    if (in_events_) return;
    in_events_ = true;
    bool if_on = interrupts_enabled();
    std::vector<Event> deferred;
    while (!events_.empty() && events_.front().at <= clock_ns_ && !stopped_) {
        std::pop_heap(events_.begin(), events_.end(), std::greater<Event>());
        Event e = std::move(events_.back());
        events_.pop_back();
        if (e.needs_if && !if_on) {
            deferred.push_back(std::move(e));
            continue;
        }
        ++events_run_;
        try {
            e.fn();
        } catch (const std::exception& ex) {
            stop(std::string("simulated PC error in a device event: ") + ex.what());
        }
    }
    for (auto& e : deferred) {
        events_.push_back(std::move(e));
        std::push_heap(events_.begin(), events_.end(), std::greater<Event>());
    }
    next_event_ns_ = events_.empty() ? UINT64_MAX : events_.front().at;
    // Deferred interrupt-time work is looked at again on the next block.
    in_events_ = false;
}

uint64_t Machine::periodic_next(uint64_t next)
{
    if (!waiting_ || next >= wait_end_) return next;
    if (!step_credit_) return wait_end_;
    --step_credit_;
    if (!wait_slice_) return next;
    return std::min(std::max(next, clock_ns_ + wait_slice_), wait_end_);
}

void Machine::wait_ns(uint64_t ns)
{
    uint64_t end = ns > UINT64_MAX - clock_ns_ ? UINT64_MAX : clock_ns_ + ns;
    uint64_t ran = std::min<uint64_t>(instructions_ - credited_instructions_, kStepCredit);
    credited_instructions_ = instructions_;
    step_credit_ = std::min(kStepCredit, step_credit_ + ran * kStepsPerInstruction);
    // A wait inside a wait (a device's own) keeps the outer one's steps.
    bool outer = waiting_;
    uint64_t outer_end = wait_end_, outer_slice = wait_slice_;
    if (!waiting_ || end > wait_end_) {
        wait_end_ = end;
        if (!waiting_ || ns >= kLongWaitNs) wait_slice_ = ns >= kLongWaitNs ? ns / kWaitSteps : 0;
    }
    waiting_ = true;
    struct Restore {
        Machine& m;
        bool waiting;
        uint64_t end, slice;
        ~Restore()
        {
            m.waiting_ = waiting;
            m.wait_end_ = end;
            m.wait_slice_ = slice;
        }
    } restore{*this, outer, outer_end, outer_slice};
    while (!events_.empty() && events_.front().at <= end && !stopped_) {
        uint64_t t = events_.front().at;
        if (t > clock_ns_) clock_ns_ = t;
        size_t before = events_.size();
        run_events();
        if (events_.size() == before && !events_.empty() && events_.front().at <= clock_ns_) break;  // all deferred
    }
    // A run stopped during the wait (--until, a device) stopped at that
    // moment: the clock stays there.
    if (!stopped_) clock_ns_ = end;
}

const Machine::BlockInfo& Machine::block_info(uint64_t address, uint32_t size)
{
    uint64_t key = (address << 16) | (size & 0xFFFF);
    BlockInfo& slot = block_cache_[(address ^ (address >> 16)) & (kBlockCache - 1)];
    if (slot.key == key) return slot;
    std::vector<uint8_t> code(size);
    uc_mem_read(uc_, address, code.data(), size);
    cs_insn* insn = nullptr;
    size_t n = cs_disasm(csh(disasm_), code.data(), size, address, 0, &insn);
    if (insn) cs_free(insn, n);
    if (n == 0) n = 1;
    slot.key = key;
    slot.count = uint32_t(n);
    slot.countdown = n == 2 ? countdown_register(code.data(), size, address, &slot.countdown_wide) : -1;
    return slot;
}

// --- countdown loops in one step -------------------------------------------
//
// A block made of "dec reg" (16 or 32 bits) and "jnz" back to its own first
// byte is a countdown: entered with the register at v, it runs v passes of
// two instructions (2^16 or 2^32 when v is 0) and leaves with the register
// 0, the flags of the last "dec" (1 to 0) and CF untouched.  Instead of v
// block hooks, the first one credits the passes up to the one at which the
// next device event or the budget would be looked at with effect, sets the
// register and the flags to what they hold at the start of that pass (those
// of the "dec" before it), and lets the engine run it: the end state is the
// engine's own, and events and the budget are checked after the same pass
// as without the skip.

int8_t Machine::countdown_register(const uint8_t* code, uint32_t size, uint64_t address, bool* wide)
{
    uint32_t i = 0;
    *wide = false;
    if (i < size && code[i] == 0x66) {
        *wide = true;
        ++i;
    }
    if (i >= size || (code[i] & 0xF8) != 0x48 || code[i] == 0x4C) return -1;  // dec r (not SP)
    int8_t reg = int8_t(code[i] & 7);
    ++i;
    int64_t target;
    if (i + 2 == size && code[i] == 0x75) {  // jnz rel8
        target = int64_t(address) + size + int8_t(code[i + 1]);
    } else if (i + 4 == size && code[i] == 0x0F && code[i + 1] == 0x85) {  // jnz rel16
        target = int64_t(address) + size + int16_t(uint16_t(code[i + 2] | code[i + 3] << 8));
    } else {
        return -1;
    }
    if (target != int64_t(address)) return -1;
    // Order of the register field: AX CX DX BX SP BP SI DI.
    static constexpr R kRegs[8] = {R::AX, R::CX, R::DX, R::BX, R::SP, R::BP, R::SI, R::DI};
    return int8_t(kRegs[reg]);
}

void Machine::skip_countdown(const BlockInfo& b)
{
    R r = R(b.countdown);
    uint64_t v = b.countdown_wide ? reg32(r) : reg(r);
    uint64_t passes = v ? v : (b.countdown_wide ? 1ull << 32 : 1ull << 16);  // this one included
    // The pass whose checks would act first: 1 is this one (already counted).
    uint64_t last = passes;
    constexpr uint64_t kPass = 2;  // instructions
    uint64_t pass_ns = kPass * ns_per_instruction_;
    uint64_t next = next_event_ns_;
    if (clock_ns_ >= next) {
        // Due now: only interrupt-time work held back while interrupts are
        // masked (the loop does not unmask them) lets the loop on, up to the
        // first event that needs no interrupts; anything else runs first.
        if (interrupts_enabled()) return;
        next = UINT64_MAX;
        for (const Event& e : events_)
            if (!e.needs_if) next = std::min(next, e.at);
        if (clock_ns_ >= next) return;
    }
    if (pass_ns && next != UINT64_MAX)
        last = std::min(last, 1 + (next - clock_ns_ + pass_ns - 1) / pass_ns);
    if (instructions_ > budget_) return;
    last = std::min(last, 1 + (budget_ - instructions_) / kPass + 1);
    uint64_t extra = last - 1;
    if (!extra) return;
    instructions_ += extra * kPass;
    clock_ns_ += extra * pass_ns;
    blocks_ += extra;
    uint32_t left = b.countdown_wide ? uint32_t(v - extra) : uint16_t(v - extra);
    if (b.countdown_wide)
        set_reg32(r, left);
    else
        set_reg(r, uint16_t(left));
    // The flags of the "dec" that left that value (CF is not touched by it).
    uint32_t top = b.countdown_wide ? 0x80000000u : 0x8000u;
    uint32_t f = flags() & ~uint32_t(0x08D4);  // OF SF ZF AF PF
    if (left == top - 1) f |= 0x0800;          // OF: the largest negative went positive
    if (left & top) f |= 0x0080;               // SF
    if (left == 0) f |= 0x0040;                // ZF
    if ((left & 0xF) == 0xF) f |= 0x0010;      // AF: borrow out of bit 3
    if (!(__builtin_popcount(left & 0xFF) & 1)) f |= 0x0004;  // PF: even parity of the low byte
    set_flags(f);
}

void Machine::hook_block(uc_engine*, uint64_t address, uint32_t size, void* user)
{
    static_cast<Machine*>(user)->on_block(address, size);
}

void Machine::hook_code(uc_engine*, uint64_t address, uint32_t, void* user)
{
    static_cast<Machine*>(user)->on_instruction(address);
}

void Machine::on_instruction(uint64_t address)
{
    ++instructions_;
    clock_ns_ += ns_per_instruction_;
    if (track_if_) {
        bool masked = !interrupts_enabled();
        if (masked && !masked_) {
            masked_ = true;
            mask_start_ = instructions_ - 1;
            if (spans_.size() < kMaxSpans) spans_.push_back({mask_start_, 0, {}, 0});
            else masked_ = false;  // not kept
        } else if (!masked && masked_) {
            masked_ = false;
            spans_.back().length_instructions = instructions_ - 1 - mask_start_;
        }
    }
    if (clock_ns_ >= next_event_ns_) run_events();
    for (auto& f : per_instruction_) f();
    if (instructions_ > runaway_at_) check_runaway(address);
    if (instructions_ > budget_)
        stop("instruction budget of " + std::to_string(budget_) + " exceeded: the program was stopped");
}

// Each translation of the program's code: a program that rewrites its own
// code has it translated anew on each pass, and the engine keeps every
// translation in a buffer that, once full, brings it down.  Past
// the translation limit's instructions translated the run is stopped.
void Machine::hook_translated(uc_engine*, uc_tb* tb, uc_tb*, void* user)
{
    auto* m = static_cast<Machine*>(user);
    m->translated_ += tb->icount;
    m->note_translation(tb->pc, tb->size);
    if (m->translated_ > m->translation_limit_ && !m->stopped_) {
        std::string reached = "more than " + std::to_string(m->translation_limit_) +
                              " instructions translated, the scenario's limit (\"translated\"): " +
                              std::to_string(m->translated_) + ", " +
                              std::to_string(m->translated_ - m->translation_limit_) + " past it";
        if (m->rewrote_code_)
            m->stop("self-modifying code: " + reached +
                    " (the program wrote over code it had run, which is translated anew each time); the program was "
                    "stopped");
        else
            m->stop(reached + ", of code the program never wrote over: the limit is too low for it (at most " +
                    std::to_string(kMaxTranslated) + "); the program was stopped");
    }
}

// Whether the program has written over code it ran: a block of the same
// place and length translated a second time.  The engine keeps each
// translation until the program writes over its bytes (whatever it writes
// there), and translates each place once for each set of flags (the blocks
// of an ESC instruction stepped on its own have other lengths).
void Machine::note_translation(uint64_t pc, uint32_t size)
{
    if (rewrote_code_) return;
    if (!translated_places_.insert(pc << 16 | (size & 0xFFFF)).second) {
        rewrote_code_ = true;
        translated_places_.clear();  // known now: no more to keep
    }
}

void Machine::on_block(uint64_t address, uint32_t size)
{
    block_start_ = address;
    block_end_ = address + size;
    if (precise_) {  // counted instruction by instruction (on_instruction)
        ++blocks_;
        return;
    }
    const BlockInfo& b = block_info(address, size);
    uint32_t n = b.count;
    block_count_ = n;
    instructions_ += n;
    ++blocks_;
    clock_ns_ += uint64_t(n) * ns_per_instruction_;
    if (track_if_) {
        bool masked = !interrupts_enabled();
        if (masked && !masked_) {
            masked_ = true;
            mask_start_ = instructions_ - n;
            if (spans_.size() < kMaxSpans) spans_.push_back({mask_start_, 0, {}, 0});
            else masked_ = false;  // not kept
        } else if (!masked && masked_) {
            masked_ = false;
            spans_.back().length_instructions = instructions_ - n - mask_start_;
        }
    }
    if (b.countdown >= 0 && countdown_skip_ && !stopped_) skip_countdown(b);
    if (clock_ns_ >= next_event_ns_) run_events();
    if (instructions_ > runaway_at_) check_runaway(address);
    if (instructions_ > budget_)
        stop("instruction budget of " + std::to_string(budget_) + " exceeded: the program was stopped");
}

void Machine::hook_intr(uc_engine*, uint32_t intno, void* user) { static_cast<Machine*>(user)->on_intr(intno); }

// --- runaway detection --------------------------------------------------

void Machine::set_runaway_limit(uint64_t instructions)
{
    runaway_limit_ = instructions;
    runaway_at_ = instructions ? sat_add(last_call_, instructions) : UINT64_MAX;
}

uint64_t Machine::longest_quiet_stretch() const { return std::max(longest_quiet_, instructions_ - last_call_); }

// Every INT the machine serves is a call of the BIOS, DOS or the OS.
void Machine::note_call()
{
    longest_quiet_ = std::max(longest_quiet_, instructions_ - last_call_);
    last_call_ = instructions_;
    if (runaway_limit_) runaway_at_ = sat_add(last_call_, runaway_limit_);
}

void Machine::check_runaway(uint64_t address)
{
    if (stopped_) return;
    uint16_t cs = reg(R::CS);
    uint32_t lin = uint32_t(address);
    uint32_t base = uint32_t(cs) * 16u;
    std::string where = lin >= base && lin - base < 0x10000 ? hex16(cs) + ":" + hex16(uint16_t(lin - base))
                                                            : "CS=" + hex16(cs);
    char at[16];
    std::snprintf(at, sizeof at, "%05Xh", lin);
    stop("runaway: no BIOS, DOS or OS call for " + std::to_string(runaway_limit_) +
         " instructions; the program was running at " + where + " (linear " + at + ")");
}

// --- processor faults ---------------------------------------------------
//
// The engine reports a processor exception through the interrupt hook, as
// it does a software INT n, with its vector; the two differ in the IP it
// gives: that of the faulting instruction, inside the block being run, or
// that after INT n, the block's end (INT n ends a block).

namespace {

constexpr uint32_t kCr0MP = 0x2, kCr0EM = 0x4;
constexpr uint32_t kFlagTF = 0x0100, kFlagAC = 0x40000;
constexpr uint8_t kNoCoprocessor = 0x07, kSingleStep = 0x01;

bool is_prefix(uint8_t b)
{
    return b == 0x26 || b == 0x2E || b == 0x36 || b == 0x3E || b == 0x64 || b == 0x65 || b == 0x66 || b == 0x67 ||
           b == 0xF0 || b == 0xF2 || b == 0xF3;
}

}  // namespace

// True when intno was a fault (or the step of an ESC instruction) and has
// been dealt with: no call of the BIOS, DOS or the OS.
bool Machine::on_fault(uint32_t intno)
{
    auto set_cr0 = [&](uint32_t set, uint32_t clear) {
        uint64_t cr0 = 0;
        uc_reg_read(uc_, UC_X86_REG_CR0, &cr0);
        cr0 = (cr0 | set) & ~uint64_t(clear);
        uc_reg_write(uc_, UC_X86_REG_CR0, &cr0);
    };
    if (intno == kSingleStep && fpu_step_) {  // the ESC instruction stepped on its own has run
        fpu_step_ = false;
        set_cr0(kCr0EM, 0);
        if (!fpu_step_tf_) set_flags(flags() & ~kFlagTF);
        return true;
    }
    uint16_t cs = reg(R::CS), ip = current_ip();
    uint64_t lin = linear(cs, ip);
    if (intno != kNoCoprocessor || lin < block_start_ || lin >= block_end_) return false;
    // Only the instructions before the faulting one ran: the block counted
    // those its bytes hold (the engine's block ends in the ESC instruction's
    // first byte), each instruction in a precise run counted itself.
    uint64_t counted = precise_ ? 1 : 0;
    if (!precise_) {
        std::vector<uint8_t> before = read(uint32_t(block_start_), size_t(lin - block_start_));
        cs_insn* insn = nullptr;
        size_t ran = cs_disasm(csh(disasm_), before.data(), before.size(), block_start_, 0, &insn);
        if (insn) cs_free(insn, ran);
        counted = block_count_ > ran ? block_count_ - ran : 0;
    }
    counted = std::min(counted, instructions_);
    instructions_ -= counted;
    clock_ns_ -= std::min<uint64_t>(clock_ns_, counted * ns_per_instruction_);
    if (fpu_) {
        fpu_step_ = true;
        fpu_step_tf_ = (flags() & kFlagTF) != 0;
        set_cr0(0, kCr0EM);
        set_flags(flags() | kFlagTF);
        return true;
    }
    uint16_t vip = read16(4u * kNoCoprocessor), vcs = read16(4u * kNoCoprocessor + 2);
    if (vcs || vip) {
        trace([&] {
            return "INT 07h: coprocessor fault at " + hex16(cs) + ":" + hex16(ip) + ", to the program's handler at " +
                   hex16(vcs) + ":" + hex16(vip);
        });
        deliver_to_vector(kNoCoprocessor, cs, ip);
        return true;
    }
    coprocessor_fault(cs, ip);
    return true;
}

void Machine::coprocessor_fault(uint16_t cs, uint16_t ip)
{
    std::string bytes;
    uint16_t at = ip;
    for (int i = 0; i < 15; ++i, ++at) {
        uint8_t b = read8(linear(cs, at));
        bytes += (bytes.empty() ? "" : " ") + hex8(b);
        if (is_prefix(b)) continue;
        if (b == 0x0F || (b >= 0xD8 && b <= 0xDF)) bytes += " " + hex8(read8(linear(cs, uint16_t(at + 1))));
        break;
    }
    uint8_t op = read8(linear(cs, at));
    stop(std::string("the program used the coprocessor (") + (op >= 0xD8 && op <= 0xDF ? "x87 " : "") + "instruction " +
         bytes + " at " + hex16(cs) + ":" + hex16(ip) +
         "): this machine has none (the scenario's \"fpu\" is false) and the program set no handler of its own for "
         "INT 07h");
}

// As the processor enters an interrupt in real mode: FLAGS, CS and IP on
// the stack, IF and TF cleared, CS:IP from the vector table.
void Machine::deliver_to_vector(uint8_t vec, uint16_t cs, uint16_t ip)
{
    uint16_t ss = reg(R::SS), sp = reg(R::SP);
    uint32_t f = flags();
    for (uint16_t v : {uint16_t(f), cs, ip}) {
        sp = uint16_t(sp - 2);
        write16(linear(ss, sp), v);
    }
    set_reg(R::SP, sp);
    set_flags(f & ~(kFlagIF | kFlagTF | kFlagAC));
    set_reg(R::CS, read16(4u * vec + 2));
    set_reg(R::IP, read16(4u * vec));
}

void Machine::on_intr(uint32_t intno)
{
    if (on_fault(intno)) return;
    note_call();
    ++calls_;
    uint16_t cs = reg(R::CS), ip = current_ip();
    if (track_if_ && masked_) {
        MaskedSpan& sp = spans_.back();
        if (sp.calls.size() < kMaxSpanCalls) sp.calls.push_back("INT " + hex8(intno) + "h AX=" + hex16(reg(R::AX)));
        else ++sp.more_calls;
    }
    auto it = handlers_.find(uint8_t(intno));
    if (it == handlers_.end()) {
        stop("unimplemented interrupt INT " + hex8(intno) + "h (AX=" + hex16(reg(R::AX)) + ") at " + hex16(cs) +
             ":" + hex16(uint16_t(ip - 2)));
        return;
    }
    try {
        it->second();
    } catch (const std::exception& e) {
        stop(std::string("simulated PC error in INT ") + hex8(intno) + "h: " + e.what());
    }
}

void Machine::stop(std::string reason, Stop kind)
{
    if (!stopped_) {
        stopped_ = true;
        stop_kind_ = kind;
        stop_reason_ = std::move(reason);
        trace([&] { return "stop: " + stop_reason_; });
    }
    uc_emu_stop(uc_);
}

void Machine::program_exit(int code)
{
    exited_ = true;
    exit_code_ = code;
    stop("program ended with exit code " + std::to_string(code), Stop::exited);
}

void Machine::run(uint16_t cs, uint16_t ip)
{
    uc_hook hb, hi, ht, hc = 0;
    check(uc_hook_add(uc_, &hb, UC_HOOK_BLOCK, reinterpret_cast<void*>(&Machine::hook_block), this, 1, 0), "hook");
    if (precise_)
        check(uc_hook_add(uc_, &hc, UC_HOOK_CODE, reinterpret_cast<void*>(&Machine::hook_code), this, 1, 0), "hook");
    check(uc_hook_add(uc_, &hi, UC_HOOK_INTR, reinterpret_cast<void*>(&Machine::hook_intr), this, 1, 0), "hook");
    check(uc_hook_add(uc_, &ht, UC_HOOK_EDGE_GENERATED, reinterpret_cast<void*>(&Machine::hook_translated), this, 1, 0),
          "hook");
    set_reg(R::CS, cs);
    set_reg(R::IP, ip);
    // A 386: ESC instructions fault (EM); WAIT faults only with MP and TS
    // both set, never here (MP is set with a coprocessor, TS never).
    uint64_t cr0 = 0;
    uc_reg_read(uc_, UC_X86_REG_CR0, &cr0);
    cr0 = (cr0 | kCr0EM) & ~uint64_t(kCr0MP);
    if (fpu_) cr0 |= kCr0MP;
    check(uc_reg_write(uc_, UC_X86_REG_CR0, &cr0), "uc_reg_write CR0");
    uint64_t begin = linear(cs, ip);
    running_ = true;
    // The engine returns when a handler stops it, on HLT, or on a fault.
    while (!stopped_) {
        uc_err e = uc_emu_start(uc_, begin, 0xFFFFFFFFull, 0, 0);
        if (stopped_) break;
        uint16_t c = reg(R::CS);
        uint64_t pc = 0;
        uc_reg_read(uc_, UC_X86_REG_EIP, &pc);
        if (e != UC_ERR_OK) {
            stop(std::string("processor fault: ") + uc_strerror(e) + " near " + hex16(c) + ":" + hex16(uint16_t(pc)));
        } else {
            stop("the program halted at " + hex16(c) + ":" + hex16(uint16_t(pc)) + " without ending through DOS");
        }
    }
    running_ = false;
    if (masked_ && !spans_.empty()) spans_.back().length_instructions = instructions_ - mask_start_;
    uc_hook_del(uc_, hb);
    uc_hook_del(uc_, hi);
    uc_hook_del(uc_, ht);
    if (hc) uc_hook_del(uc_, hc);
}

}  // namespace simpc
