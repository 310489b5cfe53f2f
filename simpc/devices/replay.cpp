#include "simpc/devices/replay.h"

#include <algorithm>
#include <cstring>

#include "simpc/devices/dovik.h"
#include "simpc/machine/hex.h"
#include "simpc/machine/os.h"
#include "simpc/scenario_schema.h"

namespace simpc {

namespace {

constexpr uint32_t kPage = 0x1000;
constexpr uint32_t kPtblBytes = MultiuserOs::kPtblEntries * 4;
// The Dovik record and window as the device lays them out: the channel
// queues at 16 + 16c, a queue being start, size, head, tail; in the driver
// data the last characters and wait flags.  The board polls and replies as
// the simulated one does by default.
using Dovik = DovikDriver;
constexpr uint16_t kChannels = Dovik::kChannels, kLastRead = Dovik::kLastRead, kLastWrote = Dovik::kLastWrote,
                   kIowait = Dovik::kIowait, kBoardEntries = Dovik::kBoardEntries, kAddress = Dovik::kAddress,
                   kWindowRecord = Dovik::kChannels + 16 * Dovik::kMaxPorts;
constexpr uint16_t kMasterInput = Dovik::kMasterInput, kMasterOutput = Dovik::kMasterOutput;
const nlohmann::json kNoDovik = nlohmann::json::object();
const uint64_t kPollNs = Fields(kNoDovik, "dovik").number("poll_ms") * 1'000'000,
               kReplyNs = Fields(kNoDovik, "dovik").number("reply_ms") * 1'000'000;

// What the dump shows of a port whose traffic was not captured (/P): this
// text in every row of 15 bytes, plainly not the line's bytes.
constexpr char kNotCaptured[16] = "NOT CAPTURED   ";
static_assert(sizeof kNotCaptured - 1 == 15, "a row of the dump");

}  // namespace

[[noreturn]] void ReplayDevice::refuse(const std::string& what, uint64_t offset, const char* section) const
{
    throw CaptureError(c_.name + ": " + section + " section at byte offset " + std::to_string(offset) + ": " + what);
}

uint8_t* ReplayDevice::frame(uint32_t page)
{
    for (Frame& f : frames_)
        if (f.base == page) return f.host.get();
    if (frames_.size() >= capture::kMaxPages) return nullptr;
    frames_.push_back({page, std::make_unique<uint8_t[]>(kPage)});
    std::memset(frames_.back().host.get(), 0, kPage);
    m_.add_frames(page, kPage, frames_.back().host.get());
    return frames_.back().host.get();
}

ReplayDevice::ReplayDevice(Simulation& sim, Capture capture) : m_(sim.machine()), sim_(sim), c_(std::move(capture))
{
    // The reader has checked every address against this machine
    // (read_capture): what is placed here lies where a replay can place it
    // and on nothing else placed.  The program loads above all of it.
    if (c_.steps.empty()) throw CaptureError(c_.name + ": no capture in the file: nothing to replay");
    auto below = [this](uint64_t end) {
        if (end <= 0xA0000) lowest_free_ = std::max<uint32_t>(lowest_free_, uint32_t(end));
    };
    for (const CaptureStep& s : c_.steps)
        for (const CaptureBlock& b : s.blocks)
            if (b.space == 0) below(b.address + b.bytes.size());
    if (c_.multiuser)
        for (const ChainHeader& h : c_.chain) below(linear(h.address.seg, h.address.off) + 18);
    for (const CaptureDriver& d : c_.steps[0].drivers) {
        if (d.kind == capture::kDovik) {
            if (!ptbl_seg_) ptbl_seg_ = d.ptbl_seg;
        } else {
            uint32_t at = linear(d.header.seg, d.serial_entry);
            stubs_.push_back(at);
            below(at + 3);
        }
    }
    if (ptbl_seg_) below(uint64_t(ptbl_seg_) * 16 + kPtblBytes);
    // Board memory above 1 MB: a frame for each page, and for every page
    // the Dovik drivers' board_entries name, so that the remap finds it.
    for (const CaptureStep& s : c_.steps)
        for (const CaptureBlock& b : s.blocks)
            if (b.space == 1 && !frame(b.address & ~(kPage - 1)))
                refuse("more than " + std::to_string(capture::kMaxPages) + " pages of board memory", b.offset, "memory");
    for (const CaptureDriver& d : c_.steps[0].drivers)
        if (d.board && !frame(d.board)) refuse("more than " + std::to_string(capture::kMaxPages) + " pages of board memory", d.offset, "driver");
    m_.on_interrupt(kEntryVector, [this] { veldrane_entry(); });
}

void ReplayDevice::dos_ready(Dos& dos)
{
    if (lowest_free_ > 0x08000) dos.set_first_segment(uint16_t((lowest_free_ + 0x1FF) >> 4 & ~0x1Fu));
}

void ReplayDevice::start(Simulation&)
{
    // The chain's headers of the multiuser system, then the first capture.
    if (c_.multiuser)
        for (const ChainHeader& h : c_.chain) m_.write(linear(h.address.seg, h.address.off), h.header, sizeof h.header);
    for (uint32_t at : stubs_) {
        const uint8_t stub[] = {0xCD, kEntryVector, 0xCB};  // int F5h; retf
        m_.write(at, stub, sizeof stub);
    }
    apply(0);
    // Board pages the remap maps, as the first capture's driver data give them.
    for (const CaptureDriver& d : c_.steps[0].drivers) {
        if (d.kind != capture::kDovik) continue;
        uint32_t data = linear(d.header.seg, d.header.off);
        if (m_.read8(data + kAddress) >= 16)
            for (uint32_t i = 0; i < 16; ++i) {
                uint32_t e = m_.read32(data + kBoardEntries + 4 * i) & ~(kPage - 1);
                if (e >= 0x100000) frame(e);
            }
    }
    for (size_t n = 1; n < c_.steps.size(); ++n) {
        uint64_t at = uint64_t(capture_seconds(c_, n) * 1e9);
        m_.schedule(at, [this, n] { apply(n); });
    }
    for (size_t i = 0; i < c_.steps[0].drivers.size(); ++i)
        if (c_.steps[0].drivers[i].kind == capture::kDovik) m_.schedule(m_.now_ns() + kPollNs, [this, i] { dovik_poll(i); });
    m_.trace([&] { return "replay: " + c_.name + ", " + std::to_string(c_.steps.size()) + " capture" +
             (c_.steps.size() == 1 ? "" : "s") + ", program from segment " + hex(lowest_free_ > 0x8000 ? ((lowest_free_ + 0x1FF) >> 4 & ~0x1Fu) + 0x10 : 0x800, 4); });
}

// Each port's traffic as the dump will read it: the bytes just before the
// sample's input tail and output head, newest last, wrapping at the ring's
// start (the record's start and size, through the remap for a board above
// 1 MB, whose first page shows the window record of the view).  Without
// traffic captured the text kNotCaptured stands there instead.
void ReplayDevice::put_traffic(const CaptureDriver& d)
{
    const uint32_t window = uint32_t(d.window_seg) * 16, data = linear(d.header.seg, d.header.off);
    uint8_t* record = nullptr;
    if (d.board && (record = frame(d.board))) {
        std::vector<uint8_t> view = m_.read(window, kWindowRecord);
        std::memcpy(record, view.data(), view.size());
    }
    // The window's byte at offset o, as the dump reads it.
    auto ring_byte = [&](uint32_t o) -> uint8_t* {
        if (!record) return nullptr;
        uint32_t e = m_.read32(data + kBoardEntries + 4 * (o >> 12)) & ~(kPage - 1);
        uint8_t* f = e >= 0x100000 ? frame(e) : nullptr;
        return f ? f + (o & (kPage - 1)) : nullptr;
    };
    for (size_t c = 0; c < d.samples.size(); ++c) {
        PortTraffic t;
        if (d.has_traffic && c < d.traffic.size()) {
            t = d.traffic[c];
        } else {
            for (size_t i = 0; i < sizeof t.input; ++i) t.input[i] = uint8_t(kNotCaptured[i % 15]);
            for (size_t i = 0; i < sizeof t.output; ++i) t.output[i] = uint8_t(kNotCaptured[i % 15]);
        }
        const DovikSample& p = d.samples[c];
        for (int side = 0; side < 2; ++side) {
            uint32_t q = window + kChannels + 16 * uint32_t(c) + 8 * uint32_t(side);
            uint16_t start = m_.read16(q), size = m_.read16(q + 2), pointer = side ? p.out_head : p.in_tail;
            const uint8_t* bytes = side ? t.output : t.input;
            uint16_t shown = side ? capture::kOutputShown : capture::kInputShown;
            for (uint32_t j = 1; j <= std::min(shown, size); ++j) {
                uint32_t o = uint32_t(start) + (uint32_t(pointer) + size - j) % size;
                uint8_t b = bytes[shown - j];
                if (d.board) {
                    if (uint8_t* at = ring_byte(o)) *at = b;
                } else {
                    m_.write8(window + o, b);
                }
            }
        }
    }
}

// Capture n in effect: its memory, then each Dovik port's sample over it.
void ReplayDevice::apply(size_t n)
{
    current_ = n;
    const CaptureStep& s = c_.steps[n];
    for (const CaptureBlock& b : s.blocks) {
        if (b.space == 0) {
            m_.write(b.address, b.bytes.data(), b.bytes.size());
        } else if (uint8_t* f = frame(b.address & ~(kPage - 1))) {
            std::memcpy(f + (b.address & (kPage - 1)), b.bytes.data(), b.bytes.size());
        }
    }
    for (const CaptureDriver& d : s.drivers) {
        if (d.kind != capture::kDovik) continue;
        uint32_t data = linear(d.header.seg, d.header.off), window = uint32_t(d.window_seg) * 16;
        for (size_t c = 0; c < d.samples.size(); ++c) {
            const DovikSample& p = d.samples[c];
            uint32_t q = window + kChannels + 16 * uint32_t(c);
            m_.write16(q + 4, p.in_head);
            m_.write16(q + 6, p.in_tail);
            m_.write16(q + 12, p.out_head);
            m_.write16(q + 14, p.out_tail);
            if (d.board) {
                // The board's own record too, as the remap shows it.
                uint32_t at = kChannels + 16 * uint32_t(c);
                uint8_t* f = frame(d.board);
                if (f && at + 16 <= kPage) {
                    auto put = [f](uint32_t o, uint16_t v) {
                        f[o] = uint8_t(v);
                        f[o + 1] = uint8_t(v >> 8);
                    };
                    put(at + 4, p.in_head);
                    put(at + 6, p.in_tail);
                    put(at + 12, p.out_head);
                    put(at + 14, p.out_tail);
                }
            }
            if (c < 32) {
                m_.write8(data + kLastRead + uint32_t(c), p.in_last);
                m_.write8(data + kLastWrote + uint32_t(c), p.out_last);
                m_.write8(data + kIowait + 2 * uint32_t(c), p.in_wait);
                m_.write8(data + kIowait + 2 * uint32_t(c) + 1, p.out_wait);
            }
        }
        put_traffic(d);
    }
    if (n) m_.trace([&] { return "replay: capture " + std::to_string(n + 1) + " in effect"; });
}

const CaptureDriver* ReplayDevice::driver_now(uint8_t kind, uint16_t seg, uint16_t off) const
{
    for (const CaptureDriver& d : c_.steps[current_].drivers)
        if (d.kind == kind && linear(d.header.seg, d.header.off) == linear(seg, off)) return &d;
    return nullptr;
}

// The board's side of the line-state exchange, from the captured results.
void ReplayDevice::dovik_poll(size_t index)
{
    m_.schedule(m_.periodic_next(m_.now_ns() + kPollNs), [this, index] { dovik_poll(index); });
    const CaptureDriver& first = c_.steps[0].drivers[index];
    const CaptureDriver* d = driver_now(capture::kDovik, first.header.seg, first.header.off);
    uint32_t w = uint32_t(first.window_seg) * 16;
    uint16_t start = m_.read16(w + kMasterOutput), size = m_.read16(w + kMasterOutput + 2);
    for (int guard = 0; size && guard < 64 && m_.read16(w + kMasterOutput + 4) != m_.read16(w + kMasterOutput + 6); ++guard) {
        uint16_t head = m_.read16(w + kMasterOutput + 4);
        uint8_t function = m_.read8(w + uint16_t(start + head)), chan = m_.read8(w + uint16_t(start + head + 1));
        const DovikLine* line = d && d->has_lines && chan < d->lines.size() ? &d->lines[chan] : nullptr;
        if (line && line->result == 2) return;  // the board's queue stalled, as captured
        uint16_t next = uint16_t(head + 4 >= size ? 0 : head + 4);
        m_.write16(w + kMasterOutput + 4, next);
        m_.trace([&] { return "replay: Dovik request " + hex(function, 2) + " " + hex(chan, 2) + " taken" +
                 (line && line->result == 0 ? "" : ", no reply (none captured)"); });
        if (!line || line->result != 0 || function != 0x11) continue;
        uint8_t bits = line->bits;
        m_.schedule(m_.now_ns() + kReplyNs, [this, w, function, chan, bits, next] {
            uint16_t in_start = m_.read16(w + kMasterInput), in_size = m_.read16(w + kMasterInput + 2);
            if (!in_size) return;
            uint16_t at = uint16_t(next % in_size);
            const uint8_t r[4] = {function, chan, bits, 0};
            m_.write(w + uint16_t(in_start + at), r, 4);
            m_.write16(w + kMasterInput + 4, at);
        });
    }
}

// The Veldrane driver's serial entry point (the stub's INT): functions 9
// and 0Bh, answered from the captured results.
void ReplayDevice::veldrane_entry()
{
    uint16_t cs = m_.reg(R::CS), ip = uint16_t(m_.current_ip() - 2);
    const CaptureDriver* d = nullptr;
    for (const CaptureDriver& x : c_.steps[current_].drivers)
        if (x.kind == capture::kVeldrane && x.header.seg == cs && x.serial_entry == ip) d = &x;
    if (!d) {
        m_.stop("INT F5h outside a replayed Veldrane driver's entry point, at " + hex(cs, 4) + ":" + hex(ip, 4));
        return;
    }
    uint16_t function = m_.reg(R::AX), port = m_.reg(R::DX);
    if (function == 9) {
        uint8_t msr = d->has_msr && port < d->msr.size() && d->msr[port] < 0x100 ? uint8_t(d->msr[port]) : 0;
        m_.write8(linear(m_.reg(R::SS), uint16_t(m_.reg(R::BP) + 8)), msr);
        m_.write8(linear(m_.reg(R::SS), uint16_t(m_.reg(R::BP) + 9)), 0);
        m_.trace([&] { return "replay: Veldrane function 09h port " + std::to_string(port) + " -> " + hex(msr, 2) + "h" +
                 (d->has_msr ? "" : " (none captured)"); });
    } else if (function == 0x0B) {
        if (port < d->diag.size() && d->diag[port].result) {
            const auto& b = d->diag[port].bytes;
            m_.set_reg(R::AX, 0);
            m_.set_reg(R::BX, uint16_t(b[1] << 8 | b[0]));
            m_.set_reg(R::CX, uint16_t(b[3] << 8 | b[2]));
        } else {
            m_.set_reg(R::AX, 1);
        }
        m_.trace([&] { return "replay: Veldrane function 0Bh port " + std::to_string(port) + " -> AX=" + hex(m_.reg(R::AX), 4); });
    } else {
        m_.stop("replayed Veldrane driver: function " + hex(function, 4) + "h is not one the diagnostic calls");
    }
}

// --- its keys of the scenario ------------------------------------------------

namespace {

using nlohmann::json;
using namespace schema;

// A replayed capture brings its own system and drivers.
std::string capture_alone(const json& o, const Place&)
{
    if (o.contains("capture_from") && !o.contains("capture")) return "\"capture_from\" needs a \"capture\" to replay";
    if (o.contains("capture"))
        for (const char* k : {"os", "dovik", "veldrane"})
            if (o.contains(k)) return std::string("\"capture\" rebuilds the system and its drivers: not with \"") + k + "\"";
    return "";
}

constexpr Field kReplayKeys[] = {
    text("capture", 1, 4096, "a capture file of mpsnap: the machine rebuilt from it (relative to the scenario file)",
         host_path),
    integer("capture_from", 1, 100, "the capture (from 1) the replay begins with; the later ones follow at their times")
        .by_default(1),
};
constexpr Part kReplayPart = part(kReplayKeys, capture_alone);

}  // namespace

const schema::Part& replay_keys() { return kReplayPart; }

void attach_replay(Simulation& sim)
{
    const auto& sc = sim.scenario();
    if (!sc.contains("capture")) return;
    Capture c = read_capture(sc["capture"].get<std::string>());
    if (sc.contains("capture_from")) {
        // The replay begins with that capture: the earlier ones are left out.
        uint64_t from = Fields(sc, schema::top()).number("capture_from");
        if (from > c.steps.size())
            throw CaptureError(c.name + ": capture_from " + std::to_string(from) + ", but the file holds " +
                               std::to_string(c.steps.size()) + " captures");
        c.steps.erase(c.steps.begin(), c.steps.begin() + long(from - 1));
        for (size_t n = 0; n < c.steps.size(); ++n) c.steps[n].index = uint16_t(n);
    }
    if (c.multiuser) {
        uint16_t ptbl = 0;
        if (!c.steps.empty())
            for (const CaptureDriver& d : c.steps[0].drivers)
                if (d.kind == capture::kDovik && !ptbl) ptbl = d.ptbl_seg;
        sim.add_device(std::make_unique<MultiuserOs>(sim.machine(), MultiuserOs::Replayed{c.sysdat_seg, ptbl, c.probe_ax}));
    }
    sim.add_device(std::make_unique<ReplayDevice>(sim, std::move(c)));
}

}  // namespace simpc
