#include "simpc/devices/dovik.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "simpc/machine/hex.h"
#include "simpc/machine/os.h"
#include "simpc/scenario_schema.h"

namespace simpc {

namespace {

constexpr uint32_t kPage = 0x1000;
constexpr uint32_t kLowTop = 0x110000;       // first megabyte and the HMA
constexpr uint16_t kMasterRing = 0x0F80;     // the two 64-byte master rings
constexpr uint16_t kMasterRingBytes = 0x40;
constexpr uint16_t kFirstRing = 0x1000;      // channel rings from here on

// A time in milliseconds of a field, in nanoseconds.
uint64_t ns(uint64_t ms) { return ms * 1'000'000; }

void check(uc_err e, const char* what)
{
    if (e != UC_ERR_OK) throw std::runtime_error(std::string("Dovik board: ") + what + ": " + uc_strerror(e));
}

}  // namespace

DovikDriver::Layout DovikDriver::layout(const nlohmann::json& cfg)
{
    Layout l;
    Fields f(cfg, "dovik");
    int nports = int(f.number("nports"));
    std::string msg = f.text("message");
    uint32_t at = kFirstRing;
    if (!f.flag("message_unterminated") && kMessage + msg.size() + 1 > at)
        at = (kMessage + uint32_t(msg.size()) + 1 + 15) & ~15u;
    for (int c = 0; c < kMaxPorts; ++c) {
        size_t i = size_t(c);
        if (c < nports) {
            l.in_size[i] = uint16_t(f.per_port("input_size", c));
            l.out_size[i] = uint16_t(f.per_port("output_size", c));
        }
        l.in_start[i] = uint16_t(at);
        at += l.in_size[i];
        l.out_start[i] = uint16_t(at);
        at += l.out_size[i];
    }
    l.end = at;
    return l;
}

DovikDriver::DovikDriver(Simulation& sim, const nlohmann::json& cfg, int index) : m_(sim.machine()), cfg_(cfg)
{
    // Where the driver and the board lie: the schema has checked the places.
    Fields f(cfg, "dovik");
    seg_ = uint16_t(f.number("segment", default_segment(index)));
    off_ = uint16_t(f.number("offset"));
    board_ = uint32_t(f.number("board_address"));
    window_seg_ = uint16_t(f.number("window_seg", board_above_1mb() ? 0xD000 : board_ >> 4));
    nports_ = int(f.number("nports"));
    Layout l = layout(cfg);
    in_size_.assign(l.in_size.begin(), l.in_size.end());
    out_size_.assign(l.out_size.begin(), l.out_size.end());
    in_start_.assign(l.in_start.begin(), l.in_start.end());
    out_start_.assign(l.out_start.begin(), l.out_start.end());

    // Its place in the memory map, before anything is mapped or hooked.
    const auto& all = sim.scenario()["dovik"];
    std::string where = all.is_array() ? "dovik[" + std::to_string(index) + "]" : "dovik";
    m_.claim(where + ".segment (the driver's data)", driver_linear(), kDriverBytes);
    m_.claim(where + ".board_address (the board's 64 KB)", board_, kWindowBytes);
    if (board_above_1mb()) m_.claim(where + ".window_seg (the view of the board)", uint32_t(window_seg_) * 16, kWindowBytes);

    // The board's memory is host memory of ours, which the traffic model
    // reads and writes directly (through the engine, each access would look
    // its page up again).  A board at or above 1 MB shares it with the
    // driver's view of it at window_seg (what the page table maps there).
    // Memory above the HMA is mapped now; the rest once the low memory exists.
    alias_ = static_cast<uint8_t*>(std::aligned_alloc(kPage, kWindowBytes));
    if (!alias_) throw std::runtime_error("Dovik board: no host memory");
    std::memset(alias_, 0, kWindowBytes);
    m_.add_frames(board_, kWindowBytes, alias_);
    if (board_above_1mb()) {
        // The view at window_seg shows the board's first page (its record,
        // message and master rings) but not the data rings beyond it: those
        // read as stale bytes there, so only the page-table remap reaches them.
        view_ = static_cast<uint8_t*>(std::aligned_alloc(kPage, kWindowBytes));
        if (!view_) {
            std::free(alias_);  // the destructor does not run for a constructor that throws
            alias_ = nullptr;
            throw std::runtime_error("Dovik board: no host memory");
        }
        std::memset(view_, 0xEE, kWindowBytes);
        if (board_ >= kLowTop) {
            uc_err e = uc_mem_map_ptr(m_.engine(), board_, kWindowBytes, UC_PROT_ALL, alias_);
            if (e != UC_ERR_OK) {
                std::free(alias_);
                std::free(view_);
                alias_ = view_ = nullptr;
                check(e, "map");
            }
        }
    }
}

DovikDriver::~DovikDriver()
{
    for (size_t h : hooks_) uc_hook_del(m_.engine(), uc_hook(h));
    if (m_.engine()) {
        // The engine must not keep pointing into the memory freed with us.
        uc_mem_unmap(m_.engine(), board_, kWindowBytes);
        if (board_above_1mb()) uc_mem_unmap(m_.engine(), uint32_t(window_seg_) * 16, kWindowBytes);
    }
    std::free(alias_);
    std::free(view_);
}

uint16_t DovikDriver::ring_start(int channel, bool output) const
{
    return output ? out_start_.at(size_t(channel)) : in_start_.at(size_t(channel));
}

uint16_t DovikDriver::ring_size(int channel, bool output) const
{
    return output ? out_size_.at(size_t(channel)) : in_size_.at(size_t(channel));
}

void DovikDriver::start(Simulation& sim)
{
    uc_engine* uc = m_.engine();
    if (board_ < kLowTop) {
        check(uc_mem_unmap(uc, board_, kWindowBytes), "unmap");
        check(uc_mem_map_ptr(uc, board_, kWindowBytes, UC_PROT_ALL, alias_), "map");
    }
    if (board_above_1mb()) {
        uint32_t view = uint32_t(window_seg_) * 16;
        check(uc_mem_unmap(uc, view, kWindowBytes), "unmap view");
        check(uc_mem_map_ptr(uc, view, kPage, UC_PROT_ALL, alias_), "map view");
        check(uc_mem_map_ptr(uc, view + kPage, kWindowBytes - kPage, UC_PROT_ALL, view_ + kPage), "map view");
    }
    write_board();
    write_driver(sim);
    if (auto* os = sim.device<MultiuserOs>()) os->link_device(seg_, off_);

    if (m_.write_audits()) audit_writes();
    start_traffic();
}

void DovikDriver::audit_writes()
{
    auto watch = [&](uint32_t begin, uint32_t bytes) {
        uc_hook h;
        check(uc_hook_add(m_.engine(), &h, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&DovikDriver::hook_write), this,
                          begin, begin + bytes - 1),
              "hook");
        hooks_.push_back(size_t(h));
    };
    watch(driver_linear(), kDriverBytes);
    watch(board_, kWindowBytes);
    if (board_above_1mb()) watch(uint32_t(window_seg_) * 16, kWindowBytes);
    // What the BIOS or DOS writes there for the program is audited too.
    auto audit = [this](uint32_t a, int size, uint64_t v) {
        if (writes_.size() < kMaxAudit) writes_.push_back({m_.now_ns(), m_.instructions(), a, size, v});
        else ++writes_dropped_;
    };
    m_.watch_service_writes(driver_linear(), kDriverBytes, audit);
    m_.watch_service_writes(board_, kWindowBytes, audit);
    if (board_above_1mb()) m_.watch_service_writes(uint32_t(window_seg_) * 16, kWindowBytes, audit);
}

// --- in virtual time ------------------------------------------------------

void DovikDriver::start_traffic()
{
    start_lines();
    start_board_poll();
    if (cfg_.contains("driver_lock")) start_driver_lock();
    // Traffic: [{"port": 0, "rx_per_s": 960, "read_per_s": 900, ...}, ...]
    // (the schema has checked each port against nports, and that a count in
    // instructions comes with "precise").
    if (!cfg_.contains("traffic")) return;
    int index = 0;
    for (const auto& one : cfg_["traffic"]) start_streams(Fields(one, "traffic"), index++);
}

// Line-state bits per port (01h CTS, 04h CD, 10h DSR: set = down) and their
// changes over time.
void DovikDriver::start_lines()
{
    Fields f(cfg_, "dovik");
    for (int c = 0; c < kMaxPorts; ++c) line_bits_.push_back(uint8_t(f.per_port("line_bits", c)));
    if (cfg_.contains("line_changes"))
        for (const auto& one : cfg_["line_changes"]) {
            Fields ch(one, "line_change");
            int port = int(ch.number("port"));
            uint8_t bits = uint8_t(ch.number("bits"));
            m_.schedule(ns(ch.number("at_ms")), [this, port, bits] { line_bits_[size_t(port)] = bits; });
        }
}

// How the board answers the requests of its master queue, and its first
// look at the queue.
void DovikDriver::start_board_poll()
{
    Fields f(cfg_, "dovik");
    extra_bits_ = uint8_t(f.number("reply_extra_bits"));
    reply_ns_ = ns(f.number("reply_ms"));
    never_answers_ = f.flag("never_answers");
    never_takes_ = f.flag("never_takes");
    poll_ns_ = ns(f.number("poll_ms"));  // at least 1 ms: the schema
    poll_from_ns_ = ns(f.number("poll_from_ms"));
    m_.schedule(std::max(m_.now_ns() + poll_ns_, poll_from_ns_), [this] { board_poll(); });
}

// The driver takes the master lock now and then, for a while (or for
// ever), at interrupt time, when it finds it free.
void DovikDriver::start_driver_lock()
{
    Fields l(cfg_["driver_lock"], "driver_lock");
    lock_every_ns_ = ns(l.number("every_ms"));
    lock_hold_ns_ = ns(l.number("hold_ms"));
    lock_forever_ = l.flag("forever");
    m_.schedule(ns(l.number("first_ms", l.number("every_ms"))), [this] { driver_lock_take(); }, true);
}

// The streams of one entry of "traffic" (the index-th: its port unless it
// names one), a stream each way and side that moves bytes.
void DovikDriver::start_streams(const Fields& t, int index)
{
    int port = int(t.number("port", uint64_t(index)));
    struct Kind {
        const char* rate;
        const char* every;
        bool output, board;
        const char* data;
        const char* waiter;
    };
    const Kind kinds[] = {{"rx_per_s", "rx_every", false, true, "rx_data", nullptr},
                          {"read_per_s", "read_every", false, false, nullptr, "reader"},
                          {"write_per_s", "write_every", true, false, "tx_data", "writer"},
                          {"tx_per_s", "tx_every", true, true, nullptr, nullptr}};
    for (const Kind& k : kinds) {
        uint64_t rate = t.number(k.rate);
        // "rx_every" ... "tx_every": a byte every this many instructions
        // of the program (precise runs), the driver's side only while
        // interrupts are enabled: work that falls between any two reads.
        uint32_t every = uint32_t(t.number(k.every));
        if (!every && !rate) continue;
        auto st = std::make_unique<Stream>();
        st->port = port;
        st->output = k.output;
        st->board = k.board;
        if (k.data) st->data = t.text(k.data);
        if (k.waiter) st->waiter = t.flag(k.waiter);
        Stream* p = st.get();
        streams_.push_back(std::move(st));
        if (every) pace_by_instructions(*p, every);
        else pace_by_time(*p, rate, t.number("phase_us"));
    }
}

// A stream's byte every `every` instructions, the driver's side held back
// while interrupts are masked.
void DovikDriver::pace_by_instructions(Stream& s, uint32_t every)
{
    s.every = every;
    m_.on_each_instruction([this, p = &s] {
        if (++p->count >= p->every) {
            p->count = 0;
            p->due = true;
        }
        if (p->due && (p->board || m_.interrupts_enabled())) {
            p->due = false;
            move_byte(*p);
        }
    });
}

// A stream's bytes at `rate` a second, its first a period after phase_us.
void DovikDriver::pace_by_time(Stream& s, uint64_t rate, uint64_t phase_us)
{
    s.period_ns = std::max<uint64_t>(1, 1'000'000'000 / rate);
    s.next_ns = m_.now_ns() + phase_us * 1000 + s.period_ns;
    m_.schedule(s.next_ns, [this, p = &s] { step(*p); }, !s.board);
}

// A stream's step.  A stream of at most kFastBytesPerSecond moves a byte
// a step, its next step a period after this one.  A faster one steps every
// kBatchNs, and in a wait whose steps come late any stream steps as
// Machine::periodic_next allows: such a step moves the bytes due since the last one (each period
// passed), as that many single steps in a row would.
void DovikDriver::step(Stream& s)
{
    uint64_t now = m_.now_ns();
    bool fast = s.period_ns < 1'000'000'000 / kFastBytesPerSecond;
    uint64_t n = 1;
    if (!fast && !m_.coarse_steps()) {
        s.next_ns = now + s.period_ns;
    } else {
        n += (now - std::min(now, s.next_ns)) / s.period_ns;
        s.next_ns += n * s.period_ns;
    }
    uint64_t next = fast ? std::max(s.next_ns, now + kBatchNs) : s.next_ns;
    m_.schedule(m_.periodic_next(next), [this, p = &s] { step(*p); }, !s.board);
    move_bytes(s, n);
}

// n bytes of a stream in a row: the producer puts each at tail while there
// is room, the consumer takes each from head while there is one; positions
// wrap at size (a position at or past the size, which the program may have
// written, is taken modulo the size).  The waiting flag and the last byte
// end as n single steps leave them.
void DovikDriver::move_bytes(Stream& s, uint64_t n)
{
    uint16_t q = uint16_t(kChannels + 16 * s.port + (s.output ? 8 : 0));
    uint16_t start = w16(q), size = w16(q + 2);
    if (size == 0 || n == 0) return;
    uint16_t head = uint16_t(w16(q + 4) % size), tail = uint16_t(w16(q + 6) % size);
    bool producer = s.output ? !s.board : s.board;
    uint32_t d = driver_linear();
    uint32_t wait_at = d + kIowait + 2 * uint32_t(s.port) + (s.output ? 1 : 0);
    if (producer) {
        uint32_t room = (uint32_t(head) + size - tail - 1) % size;
        uint32_t k = uint32_t(std::min<uint64_t>(n, room));
        uint8_t last = 0;
        // In runs that do not cross the end of the ring or of the window,
        // through a buffer on the stack.
        for (uint32_t i = 0; i < k;) {
            uint32_t pos = (tail + i) % size;
            uint32_t run = std::min({k - i, uint32_t(size) - pos, 0x10000u - uint16_t(start + pos), 512u});
            uint8_t bytes[512];
            for (uint32_t j = 0; j < run; ++j, ++s.produced)
                bytes[j] = s.data.empty() ? uint8_t(s.produced) : uint8_t(s.data[s.produced % s.data.size()]);
            std::memcpy(window(start + pos), bytes, run);
            last = bytes[run - 1];
            i += run;
        }
        if (k) {
            uint16_t next = uint16_t((tail + k) % size);
            set_w16(q + 6, next);
            if (s.output) {
                // A writer with more to write waits again at once when its byte
                // filled the queue.
                m_.write8(d + kLastWrote + uint32_t(s.port), last);
                uint16_t after = uint16_t(next + 1 >= size ? 0 : next + 1);
                if (s.waiter) m_.write8(wait_at, after == head ? 1 : 0);
            }
        }
        if (k < n && s.waiter) m_.write8(wait_at, 1);  // full
    } else {
        uint32_t avail = (uint32_t(tail) + size - head) % size;
        uint32_t k = uint32_t(std::min<uint64_t>(n, avail));
        if (k) {
            uint8_t last = *window(start + (head + k - 1) % size);
            uint16_t next = uint16_t((head + k) % size);
            set_w16(q + 4, next);
            if (!s.output) {
                // A reader that wants more waits again at once when it took the
                // last byte there was.
                m_.write8(d + kLastRead + uint32_t(s.port), last);
                if (s.waiter) m_.write8(wait_at, next == tail ? 1 : 0);
            }
        }
        if (k < n && s.waiter) m_.write8(wait_at, 1);  // empty
    }
}

// The board's processor looks at its master output queue now and then and
// takes every request there; a line-state request is answered after the
// reply delay.
void DovikDriver::board_poll()
{
    m_.schedule(m_.periodic_next(std::max(m_.now_ns() + poll_ns_, poll_from_ns_)), [this] { board_poll(); });
    if (never_takes_) return;
    uint16_t start = w16(kMasterOutput), size = w16(kMasterOutput + 2);
    uint16_t head = w16(kMasterOutput + 4), tail = w16(kMasterOutput + 6);
    if (head == tail) return;
    // The board takes requests in slots of 4 bytes inside the ring; a queue
    // it cannot use so is left alone (the program's fault), counted, and
    // named in the trace when it first shows.
    if (size == 0 || size % 4 || head % 4 || tail % 4 || head >= size || tail >= size) {
        ++master_faults_;
        uint32_t bad = uint32_t(size) << 16 ^ uint32_t(head) << 8 ^ tail;
        if (bad != bad_master_) {
            bad_master_ = bad;
            m_.trace([&] { return "Dovik board: master output queue unusable (size " + hex16(size) + ", head " + hex16(head) +
                     ", tail " + hex16(tail) + "): no request taken"; });
        }
        return;
    }
    bad_master_ = UINT32_MAX;
    // At most once round the ring.
    for (uint32_t n = 0; head != tail && n < size / 4u; ++n) {
        std::array<uint8_t, 4> r{};
        for (int i = 0; i < 4; ++i) r[size_t(i)] = m_.read8(board_ + uint16_t(start + head + i));
        ++requests_taken_;
        if (requests_.size() < kMaxRequests) requests_.push_back(r);
        m_.trace([&] { return "Dovik board: request " + hex8(r[0]) + " " + hex8(r[1]) + " " + hex8(r[2]) + " " + hex8(r[3]) +
                     " taken at " + hex16(head); });
        uint16_t next = uint16_t(head + 4 >= size ? 0 : head + 4);
        set_w16(kMasterOutput + 4, next);
        head = next;
        if (!never_answers_) {
            uint8_t function = r[0], chan = r[1];
            m_.schedule(m_.now_ns() + reply_ns_, [this, function, chan, next] { reply(function, chan, next); });
        }
    }
}

// The reply goes into the master input ring at the slot that matches the
// master output head past the request (the position the host's next
// exchange starts from), and only then does the head move there.
void DovikDriver::reply(uint8_t function, uint8_t chan, uint16_t at)
{
    uint16_t start = w16(kMasterInput), size = w16(kMasterInput + 2);
    if (!size) return;
    at = uint16_t(at % size);
    // Line state for function 11h; every other request is answered too
    // (its argument 0), so that the two rings stay in step.
    uint8_t bits = function == 0x11 ? uint8_t((chan < kMaxPorts ? line_bits_[chan] : 0) | extra_bits_) : 0;
    const uint8_t r[4] = {function, chan, bits, 0x00};
    m_.write(board_ + uint16_t(start + at), r, 4);
    set_w16(kMasterInput + 4, at);
    m_.trace([&] { return "Dovik board: reply " + hex8(function) + " " + hex8(chan) + " " + hex8(bits) + " 00 at " + hex16(at); });
}

void DovikDriver::driver_lock_take()
{
    uint32_t lock = driver_linear() + kMasterLock;
    if (m_.read8(lock) == 0) {
        m_.write8(lock, 0xFF);
        m_.trace([&] { return "Dovik driver: master lock taken"; });
        if (!lock_forever_)
            m_.schedule(m_.now_ns() + lock_hold_ns_, [this, lock] {
                m_.write8(lock, 0);
                m_.trace([&] { return "Dovik driver: master lock released"; });
            }, true);
        else return;
    }
    m_.schedule(m_.periodic_next(m_.now_ns() + lock_every_ns_), [this] { driver_lock_take(); }, true);
}

void DovikDriver::hook_write(uc_engine*, int, uint64_t address, int size, int64_t value, void* user)
{
    auto* d = static_cast<DovikDriver*>(user);
    try {
        if (d->writes_.size() < kMaxAudit)
            d->writes_.push_back({d->m_.now_ns(), d->m_.instructions(), uint32_t(address), size, uint64_t(value)});
        else
            ++d->writes_dropped_;
    } catch (...) {
        // Out of memory for the audit: nothing may leave the engine's callback.
    }
}

void DovikDriver::write_driver(Simulation& sim)
{
    uint32_t d = driver_linear();
    Fields f(cfg_, "dovik");
    std::vector<uint8_t> zero(kDriverBytes, 0);
    m_.write(d, zero.data(), zero.size());

    // Device header: next_device is set when the system links it in.
    m_.write16(d + 0, 0xFFFF);
    m_.write16(d + 2, 0xFFFF);
    m_.write16(d + 4, uint16_t(f.number("attribute")));  // character device
    m_.write16(d + 6, uint16_t(off_ + 0x0300));
    m_.write16(d + 8, uint16_t(off_ + 0x0310));
    std::string name = f.text("name");
    name.resize(8, ' ');
    m_.write(d + kName, name.data(), 8);

    // Date text: 10 bytes, NUL-padded; a 10-character date has no NUL.
    std::string date = f.text("date");
    m_.write(d + kDate, date.data(), date.size());

    m_.write16(d + kRhPtr, uint16_t(off_ + 0x0150));  // the request header the system last passed
    m_.write16(d + kRhPtr + 2, seg_);
    auto* os = sim.device<MultiuserOs>();
    m_.write8(d + kNports, uint8_t(f.number("nports_field", uint32_t(nports_))));
    m_.write16(d + kSerialId, uint16_t(f.number("serial_id")));
    m_.write16(d + kTimerVector, uint16_t(off_ + 0x0320));
    m_.write16(d + kTimerVector + 2, seg_);
    m_.write16(d + kSysdat, uint16_t(f.number("sysdat", os ? os->sysdat_segment() : 0)));
    m_.write16(d + kMyDataSeg, seg_);
    m_.write16(d + kWindowSeg, window_seg_);
    m_.write16(d + kIoport, uint16_t(f.number("ioport")));
    m_.write8(d + kMasterLock, uint8_t(f.number("master_lock")));
    m_.write16(d + kPtblSeg, uint16_t(f.number("ptbl_seg", os ? MultiuserOs::kPtblSeg : 0)));
    m_.write16(d + kBoardPages, 16);
    for (uint32_t i = 0; i < 16; ++i) {
        // Present, writable, user: the view at window_seg and the board itself.
        m_.write32(d + kViewEntries + 4 * i, (uint32_t(window_seg_) * 16 + i * kPage) | 7u);
        m_.write32(d + kBoardEntries + 4 * i, (board_ + i * kPage) | 7u);
    }
    for (int c = 0; c < kMaxPorts; ++c) {
        m_.write16(d + kIqueues + 2 * c, uint16_t(kChannels + 16 * c));
        m_.write16(d + kOqueues + 2 * c, uint16_t(kChannels + 16 * c + 8));
    }
    m_.write8(d + kFirstPort, uint8_t(f.number("first_port")));
    m_.write8(d + kBoardType, uint8_t(f.number("board_type")));
    m_.write8(d + kAddress, uint8_t(f.number("address", board_ >> 16)));
    m_.write8(d + kMoreAddress, uint8_t(f.number("more_address", (board_ >> 12) & 15)));
    m_.write16(d + kResidentPtr, uint16_t(f.number("resident_ptr")));
    m_.write16(d + kMuPort, uint16_t(f.number("ioport")));
    m_.write16(d + kMuNports, uint16_t(nports_));

    // Per-port settings (by default 9600 baud code, 8 data bits, no parity,
    // one stop bit: the schema).
    struct PortBytes {
        const char* key;
        uint16_t at;
    };
    const PortBytes bytes[] = {{"last_read", kLastRead}, {"last_wrote", kLastWrote}, {"mu_baud", kMuBaud},
                               {"mu_modem", kMuModem},   {"mu_word", kMuWord},       {"mu_prot", kMuProt},
                               {"mu_vs", kMuVs},         {"input_wait", kIowait},    {"output_wait", kIowait + 1}};
    for (const PortBytes& b : bytes) {
        bool wait = b.at == kIowait || b.at == kIowait + 1;
        for (int c = 0; c < nports_; ++c) m_.write8(d + b.at + (wait ? 2 * c : c), uint8_t(f.per_port(b.key, c)));
    }
}

void DovikDriver::write_board()
{
    uint32_t w = board_;
    std::vector<uint8_t> zero(kWindowBytes, 0);
    m_.write(w, zero.data(), zero.size());

    auto queue = [&](uint16_t at, uint16_t start, uint16_t size) {
        m_.write16(w + at + 0, start);
        m_.write16(w + at + 2, size);
        m_.write16(w + at + 4, 0);
        m_.write16(w + at + 6, 0);
    };
    queue(kMasterInput, kMasterRing, kMasterRingBytes);
    queue(kMasterOutput, kMasterRing + kMasterRingBytes, kMasterRingBytes);
    // Where the master queues stand at start (a multiple of 4), and requests
    // of an earlier user still waiting there for the board.
    Fields f(cfg_, "dovik");
    uint16_t master_at = uint16_t(f.number("master_at"));
    uint16_t pending = uint16_t(f.number("pending_requests"));
    for (uint16_t at : {kMasterInput, kMasterOutput}) {
        m_.write16(w + at + 4, master_at);
        m_.write16(w + at + 6, master_at);
    }
    for (uint16_t i = 0; i < pending; ++i) {
        uint16_t at = uint16_t((master_at + 4 * i) % kMasterRingBytes);
        const uint8_t r[4] = {0x20, uint8_t(i), 0, 0};
        m_.write(w + kMasterRing + kMasterRingBytes + at, r, 4);
        m_.write16(w + kMasterOutput + 6, uint16_t((at + 4) % kMasterRingBytes));
    }
    for (int c = 0; c < kMaxPorts; ++c) {
        if (c >= nports_) continue;
        queue(uint16_t(kChannels + 16 * c), in_start_[size_t(c)], in_size_[size_t(c)]);
        queue(uint16_t(kChannels + 16 * c + 8), out_start_[size_t(c)], out_size_[size_t(c)]);
        // Positions and ring contents at start: a text, or "count" for the
        // bytes 00h, 01h, ... (from the ring's first byte, wrapping at FFh).
        const char* pos[] = {"input_head", "input_tail", "output_head", "output_tail"};
        for (int i = 0; i < 4; ++i) {
            uint16_t v = uint16_t(f.per_port(pos[i], c));  // inside the ring: the schema's rule
            m_.write16(w + kChannels + 16 * c + (i < 2 ? 0 : 8) + 4 + (i % 2) * 2, v);
        }
        for (int out = 0; out < 2; ++out) {
            const char* key = out ? "output_bytes" : "input_bytes";
            if (!cfg_.contains(key)) continue;
            const auto& v = cfg_[key];
            const auto& one = v.is_array() ? v[std::min(size_t(c), v.size() - 1)] : v;
            std::string text = one.get<std::string>();
            uint16_t start = out ? out_start_[size_t(c)] : in_start_[size_t(c)];
            uint16_t size = out ? out_size_[size_t(c)] : in_size_[size_t(c)];
            for (uint16_t i = 0; i < size; ++i) {
                uint8_t b = text == "count" ? uint8_t(i) : text.empty() ? 0 : uint8_t(text[i % text.size()]);
                m_.write8(w + start + i, b);
            }
        }
    }

    std::string msg = f.text("message");
    if (f.flag("message_unterminated")) {
        // The text (the schema has it without NUL), repeated, up to the last
        // byte of the window: no NUL anywhere.
        std::vector<uint8_t> fill(kWindowBytes - kMessage);
        for (size_t i = 0; i < fill.size(); ++i) fill[i] = uint8_t(msg[i % msg.size()]);
        m_.write(w + kMessage, fill.data(), fill.size());
    } else {
        m_.write(w + kMessage, msg.c_str(), msg.size() + 1);
    }
}

// --- its keys of the scenario ------------------------------------------------

namespace {

using nlohmann::json;
using namespace schema;

std::string ring_text(const json& v)
{
    return v.get_ref<const std::string&>().size() <= 0xFFFF ? "" : "at most 65535 bytes";
}

std::string multiple_of_4k(const json& v) { return *parse_number(v) % 0x1000 ? "a multiple of 1000h (4 KB)" : ""; }

std::string multiple_of_4(const json& v) { return *parse_number(v) % 4 ? "a multiple of 4" : ""; }

// One Dovik driver and its board (index: its place in the list).
std::string dovik_entry(const json& o, const Place& at)
{
    using D = simpc::DovikDriver;
    long index = at.index < 0 ? 0 : at.index;
    Fields f(o, "dovik");
    uint32_t seg = uint32_t(f.number("segment", D::default_segment(index))), off = uint32_t(f.number("offset"));
    uint32_t lin = seg * 16 + off;
    if (lin < 0x1000 || lin + D::kDriverBytes > 0x7000)
        return std::string(o.contains("segment") ? ".segment" : ".offset") + ": the driver's data (" +
               std::to_string(D::kDriverBytes) + " bytes at segment:offset, here " + hex(lin, 5) + "h" +
               (o.contains("segment") ? "" : ", the segment by default " + hex(seg, 4) + "h for driver " + std::to_string(index)) +
               ") lie in 01000h to 06FFFh";
    uint64_t board = f.number("board_address");
    bool high = board >= 0x100000;
    if (!high && (board < 0xC0000 || board + D::kWindowBytes > 0xF0000))
        return ".board_address: a board below 1 MB lies in C0000h to EFFFFh (its 64 KB), got " + hex(board, 5) + "h";
    if (high && board > 0x100000 && board < 0x110000)
        return ".board_address: a board above 1 MB begins at 100000h or at 110000h and above, got " + hex(board, 5) + "h";
    if (o.contains("window_seg")) {
        uint32_t view = uint32_t(f.number("window_seg", 0)) * 16;
        if (!high && view != board)
            return ".window_seg: the window of a board below 1 MB is the board's own segment (" + hex(board >> 4, 4) + "h)";
        if (high && (view % 0x1000 || view < 0xC0000 || view + D::kWindowBytes > 0xF0000))
            return ".window_seg: the view of a board above 1 MB is a 4 KB aligned segment in C000h to E000h";
    }
    D::Layout l = D::layout(o);
    if (l.end > D::kWindowBytes)
        return ".input_size: the message and the rings of the ports (input_size, output_size) need " +
               std::to_string(l.end) + " bytes of the board's 65536";
    int nports = int(f.number("nports"));
    const char* pos[] = {"input_head", "input_tail", "output_head", "output_tail"};
    for (int i = 0; i < 4; ++i) {
        if (!o.contains(pos[i])) continue;
        const json& v = o[pos[i]];
        for (int c = 0; c < nports; ++c) {
            size_t e = v.is_array() ? std::min(size_t(c), v.size() - 1) : 0;
            uint64_t n = scenario_number(v.is_array() ? v[e] : v, pos[i]);
            uint16_t size = i < 2 ? l.in_size[size_t(c)] : l.out_size[size_t(c)];
            if (size && n >= size)
                return "." + std::string(pos[i]) + (v.is_array() ? "[" + std::to_string(e) + "]" : "") + ": port " +
                       std::to_string(c) + "'s position " + std::to_string(n) + " is past its ring of " +
                       std::to_string(size) + " bytes";
        }
    }
    if (f.flag("message_unterminated")) {
        std::string msg = f.text("message");
        if (msg.empty() || msg.find('\0') != std::string::npos)
            return ".message_unterminated: needs a message that is not empty and has no NUL";
    }
    if (o.contains("traffic"))
        for (size_t i = 0; i < o["traffic"].size(); ++i) {
            uint64_t port = Fields(o["traffic"][i], "traffic").number("port", i);
            if (port >= uint64_t(nports)) {
                std::string at = ".traffic[" + std::to_string(i) + "].port: port " + std::to_string(port);
                if (nports == 0) return at + " of a driver that has none (its nports is 0)";
                return at + " is beyond the driver's " + std::to_string(nports) +
                       (nports == 1 ? " port (0)" : " ports (0 to " + std::to_string(nports - 1) + ")");
            }
        }
    return "";
}

// Across the scenario: a count of instructions needs a precise run.
std::string counts_need_precise(const json& o, const Place&)
{
    if (!o.contains("dovik") || o.value("precise", false)) return "";
    const json& all = o["dovik"];
    for (size_t d = 0; d < (all.is_array() ? all.size() : 1); ++d) {
        const json& one = all.is_array() ? all[d] : all;
        if (!one.contains("traffic")) continue;
        for (size_t i = 0; i < one["traffic"].size(); ++i)
            for (const char* k : {"rx_every", "read_every", "write_every", "tx_every"})
                if (Fields(one["traffic"][i], "traffic").number(k))
                    return std::string(".dovik") + (all.is_array() ? "[" + std::to_string(d) + "]" : "") + ".traffic[" +
                           std::to_string(i) + "]." + k + ": a count of instructions needs \"precise\": true";
    }
    return "";
}

constexpr Field kRingText = text("", 0, 0xFFFF, "", ring_text);

constexpr Field kLineChangeFields[] = {
    integer("at_ms", 0, kMaxMs, "virtual time of the change").by_default(0),
    integer("port", 0, 31, "the port (0-based)").by_default(0),
    integer("bits", 0, 0xFF, "its new line bits").by_default(0),
};
constexpr Section kLineChange = section("line_change", kLineChangeFields);
constexpr Field kLineChangeItem = object("", kLineChange, "");

constexpr Field kDriverLockFields[] = {
    integer("every_ms", 1, kMaxMs, "how often the driver tries to take the lock").by_default(1000),
    integer("hold_ms", 0, kMaxMs, "how long it holds it").by_default(10),
    integer("first_ms", 0, kMaxMs, "its first try").worked_out_as("every_ms"),
    flag("forever", "once taken, the lock is never given back").by_default(false),
};
constexpr Section kDriverLock = section("driver_lock", kDriverLockFields);

constexpr Field kTrafficFields[] = {
    integer("port", 0, 31, "the port (0-based), one of the driver's nports").worked_out_as("the entry's place in the list"),
    integer("rx_per_s", 0, 10'000'000, "bytes a second the board receives on the line").by_default(0),
    integer("read_per_s", 0, 10'000'000, "bytes a second the operating system reads").by_default(0),
    integer("write_per_s", 0, 10'000'000, "bytes a second the operating system writes").by_default(0),
    integer("tx_per_s", 0, 10'000'000, "bytes a second the board sends").by_default(0),
    integer("rx_every", 0, 0xFFFFFFFF, "a byte received every this many instructions (precise runs)").by_default(0),
    integer("read_every", 0, 0xFFFFFFFF, "a byte read every this many instructions (precise runs)").by_default(0),
    integer("write_every", 0, 0xFFFFFFFF, "a byte written every this many instructions (precise runs)").by_default(0),
    integer("tx_every", 0, 0xFFFFFFFF, "a byte sent every this many instructions (precise runs)").by_default(0),
    text("rx_data", 0, 0xFFFF, "the bytes received, repeated").by_default_text(""),
    text("tx_data", 0, 0xFFFF, "the bytes written, repeated").by_default_text(""),
    flag("reader", "a reader waits on the port when its input is empty").by_default(false),
    flag("writer", "a writer waits on the port when its output is full").by_default(false),
    integer("phase_us", 0, 1'000'000'000, "delay of the first byte").by_default(0),
};
constexpr Section kTraffic = section("traffic", kTrafficFields);
constexpr Field kTrafficItem = object("", kTraffic, "");

constexpr Field kDovikFields[] = {
    text("name", 0, 8, "device name in the driver's header").by_default_text(DovikDriver::kDeviceName),
    integer("segment", 0x0100, 0x06FF, "segment of the driver's data (its device header first)")
        .worked_out_as("0400h for the first driver, 40h paragraphs higher for each further one"),
    integer("offset", 0, 0xFFFF, "offset of the driver's data").by_default(0),
    text("date", 0, 10, "the driver's date text").by_default_text("01/11/97"),
    integer("nports", 0, 32, "ports served").by_default(16),
    integer("ioport", 0, 0xFFFF, "the board's I/O port").by_default(0x320),
    integer("first_port", 0, 0xFF, "the driver's first port number").by_default(1),
    integer("board_type", 0, 0xFF, "board model code").by_default(2),
    integer("board_address", 0, 0xFFFFFFFF, "physical address of the board's 64 KB", multiple_of_4k).by_default(0xD8000),
    integer("window_seg", 0, 0xFFFF, "segment at which the driver sees the board's window")
        .worked_out_as("the board's own segment below 1 MB, D000h for a board above"),
    integer("address", 0, 0xFF, "the driver's record of the board address, in 64 KB units")
        .worked_out_as("from board_address"),
    integer("more_address", 0, 0xFF, "the driver's record of the board address: its 4 KB part")
        .worked_out_as("from board_address"),
    integer("sysdat", 0, 0xFFFF, "SYSDAT segment the driver recorded").worked_out_as("the OS's (0 without an OS)"),
    integer("resident_ptr", 0, 0xFFFF, "end of the resident driver").by_default(0x1A40),
    integer("serial_id", 0, 0xFFFF, "the driver data's serial_id word").by_default(0x2A17),
    integer("attribute", 0, 0xFFFF, "device attribute word").by_default(0x8000),
    integer("master_lock", 0, 0xFF, "the driver's master lock (other than 0: held for ever)").by_default(0),
    integer("ptbl_seg", 0, 0xFFFF, "page-table segment the driver recorded")
        .worked_out_as("the OS's page table, 0090h (0 without an OS)"),
    per_port("input_size", 0xFFFF, "length of each channel's input ring").by_default(1024),
    per_port("output_size", 0xFFFF, "length of each channel's output ring").by_default(512),
    text("message", 0, 0x10000 - 0x034A - 1, "the board's software message at 034Ah of the window").by_default_text("Corvane firmware 3.10 running"),
    flag("message_unterminated", "the message fills the window with no NUL").by_default(false),
    per_port("last_read", 0xFF, "each port's last character read (driver data)").by_default(0),
    per_port("last_wrote", 0xFF, "each port's last character written (driver data)").by_default(0),
    per_port("mu_baud", 0xFF, "each port's baud-rate byte (driver data)").by_default(0x0E),
    per_port("mu_modem", 0xFF, "each port's modem-control byte (driver data)").by_default(0),
    per_port("mu_word", 0xFF, "each port's line format (driver data)").by_default(0x03),
    per_port("mu_prot", 0xFF, "each port's handshaking: bit 0 DTR/DSR, bit 1 RTS/CTS, bit 2 XON/XOFF").by_default(0),
    per_port("mu_vs", 0xFF, "each port's use: low three bits nonzero on a console port, 08h a dumb terminal").by_default(0),
    per_port("input_wait", 0xFF, "each port's reader-waits flag at start (driver data)").by_default(0),
    per_port("output_wait", 0xFF, "each port's writer-waits flag at start (driver data)").by_default(0),
    integer("nports_field", 0, 0xFF, "the nports byte the driver data show, when it differs from the ports served")
        .worked_out_as("nports"),
    per_port("input_head", 0xFFFF, "each channel's input head at start").by_default(0),
    per_port("input_tail", 0xFFFF, "each channel's input tail at start").by_default(0),
    per_port("output_head", 0xFFFF, "each channel's output head at start").by_default(0),
    per_port("output_tail", 0xFFFF, "each channel's output tail at start").by_default(0),
    one_or_list("input_bytes", kRingText, 32, "what the input rings hold at start: a text, or \"count\""),
    one_or_list("output_bytes", kRingText, 32, "what the output rings hold at start: a text, or \"count\""),
    per_port("line_bits", 0xFF, "line bits the board replies with (01h CTS, 04h CD, 10h DSR: set = down)").by_default(0),
    list("line_changes", kLineChangeItem, 1000, "changes of a port's line bits over time"),
    integer("reply_extra_bits", 0, 0xFF, "bits set in every reply besides the line bits").by_default(0),
    integer("reply_ms", 0, kMaxMs, "the board's reply delay").by_default(5),
    integer("poll_ms", 1, kMaxMs, "how often the board looks at its master output queue").by_default(1),
    integer("poll_from_ms", 0, kMaxMs, "the board's first look at it").by_default(0),
    flag("never_answers", "the board takes requests but never answers").by_default(false),
    flag("never_takes", "the board never takes requests").by_default(false),
    integer("master_at", 0, 60, "where both master queues stand at start (a multiple of 4 below 64)", multiple_of_4).by_default(0),
    integer("pending_requests", 0, 15, "requests of an earlier user still in the master output queue (it holds 15)").by_default(0),
    object("driver_lock", kDriverLock, "the driver takes the master lock now and then"),
    list("traffic", kTrafficItem, 32, "bytes moving through the ports"),
};
constexpr Section kDovik = section("dovik", kDovikFields, dovik_entry);
constexpr Field kDovikItem = object("", kDovik, "");

constexpr Field kDovikKeys[] = {
    one_or_list("dovik", kDovikItem, 24, "Dovik drivers and their boards"),
};
constexpr Part kDovikPart = part(kDovikKeys, counts_need_precise);

}  // namespace

const schema::Part& dovik_keys() { return kDovikPart; }

void attach_dovik(Simulation& sim)
{
    const auto& sc = sim.scenario();
    if (!sc.contains("dovik")) return;
    const auto& d = sc["dovik"];
    if (d.is_array()) {
        int i = 0;
        for (const auto& one : d) sim.add_device(std::make_unique<DovikDriver>(sim, one, i++));
    } else {
        sim.add_device(std::make_unique<DovikDriver>(sim, d.is_null() ? nlohmann::json::object() : d, 0));
    }
}

}  // namespace simpc
