#include "simpc/capture.h"
#include "simpc/file_reason.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

namespace simpc {

namespace capture {

const char* section_name(uint16_t type)
{
    switch (type) {
    case kHeader: return "header";
    case kOs: return "os";
    case kChain: return "chain";
    case kCapture: return "capture";
    case kMemory: return "memory";
    case kDriver: return "driver";
    case kDovikPorts: return "dovik_ports";
    case kDovikLines: return "dovik_lines";
    case kVeldraneDiag: return "veldrane_diag";
    case kVeldraneMsr: return "veldrane_msr";
    case kEnd: return "end";
    default: return "unknown";
    }
}

}  // namespace capture

namespace {

using namespace capture;

constexpr char kSignature[8] = {'M', 'P', 'S', 'N', 'A', 'P', 0x1A, 0x00};
constexpr size_t kSectionHeader = 10;

uint32_t crc32(const uint8_t* p, size_t n)
{
    static uint32_t table[256];
    static bool made = false;
    if (!made) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
        made = true;
    }
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return ~c;
}

std::string hex(uint64_t v, int digits = 4)
{
    char b[24];
    std::snprintf(b, sizeof b, "%0*llX", digits, (unsigned long long)v);
    return b;
}

// Where the placed memory of a capture may lie (low memory): above the BIOS
// data area and below what the program needs, and the adapter area; never
// video memory or the BIOS.
struct Area {
    uint32_t base, end;
};
constexpr Area kLowAreas[] = {{0x00500, 0x70000}, {0xC0000, 0xF0000}};

class Reader {
public:
    Reader(const std::vector<uint8_t>& d, Capture& c, bool lenient) : d_(d), c_(c), lenient_(lenient) {}

    void run();

private:
    [[noreturn]] void fail(const std::string& what, uint64_t at) const
    {
        std::string where = section_ ? std::string("section ") + std::to_string(index_) + " (" +
                                           section_name(section_->type) + ")"
                                     : "the file";
        throw CaptureError(c_.name + ": " + where + ", byte offset " + std::to_string(at) + ": " + what);
    }
    // The body's field at off (relative to the body), checked to lie in it.
    uint8_t u8(size_t off) const { need(off + 1); return d_[body_ + off]; }
    uint16_t u16(size_t off) const { need(off + 2); return uint16_t(d_[body_ + off] | d_[body_ + off + 1] << 8); }
    uint32_t u32(size_t off) const { return uint32_t(u16(off)) | uint32_t(u16(off + 2)) << 16; }
    void need(size_t n) const
    {
        if (n > len_) fail("the body is " + std::to_string(len_) + " bytes, too short for its fields", body_ + len_);
    }
    void section();
    CaptureStep& step(const char* what)
    {
        if (c_.steps.empty()) fail(std::string("a ") + what + " section before the first capture section", start_);
        return c_.steps.back();
    }
    // The count that opens a per-port list: at most max ports, and the
    // section long enough for that many entries of entry bytes after it.
    uint16_t port_list(uint16_t max, size_t entry) const
    {
        uint16_t n = u16(0);
        if (n > max) fail(std::to_string(n) + " ports, more than the driver's " + std::to_string(max), body_);
        need(2 + entry * size_t(n));
        return n;
    }
    CaptureDriver& driver(uint8_t kind, const char* what)
    {
        CaptureStep& s = step(what);
        if (s.drivers.empty() || s.drivers.back().kind != kind)
            fail(std::string("a ") + what + " section that does not follow a " +
                     (kind == kDovik ? "Dovik" : "Veldrane") + " driver section",
                 start_);
        return s.drivers.back();
    }
    void memory();
    void check_step(const CaptureStep& s);

    const std::vector<uint8_t>& d_;
    Capture& c_;
    bool lenient_;
    const CaptureSection* section_ = nullptr;
    size_t index_ = 0;
    uint64_t start_ = 0, body_ = 0;
    uint32_t len_ = 0;
    std::set<uint32_t> pages_;
};

void Reader::run()
{
    size_t at = 0;
    while (at < d_.size()) {
        section_ = nullptr;
        if (d_.size() - at < kSectionHeader)
            fail("cut short: " + std::to_string(d_.size() - at) + " bytes where a 10-byte section header begins", at);
        CaptureSection s;
        s.type = uint16_t(d_[at] | d_[at + 1] << 8);
        s.length = uint32_t(d_[at + 2]) | uint32_t(d_[at + 3]) << 8 | uint32_t(d_[at + 4]) << 16 |
                   uint32_t(d_[at + 5]) << 24;
        uint32_t crc = uint32_t(d_[at + 6]) | uint32_t(d_[at + 7]) << 8 | uint32_t(d_[at + 8]) << 16 |
                       uint32_t(d_[at + 9]) << 24;
        s.offset = at;
        c_.sections.push_back(s);
        index_ = c_.sections.size() - 1;
        section_ = &c_.sections.back();
        if (c_.complete) fail("a section after the end section", at);
        if (s.length > d_.size() - at - kSectionHeader)
            fail("its length " + std::to_string(s.length) + " runs past the end of the file (" +
                     std::to_string(d_.size() - at - kSectionHeader) + " bytes left)",
                 at + 2);
        start_ = at;
        body_ = at + kSectionHeader;
        len_ = s.length;
        bool ok = crc32(d_.data() + body_, len_) == crc;
        c_.sections.back().crc_ok = ok;
        section_ = &c_.sections.back();
        if (!ok) {
            if (!lenient_ || index_ == 0) fail("its CRC-32 does not hold", at + 6);
            // Lenient: the sections are still listed, their contents no
            // longer read (what follows may depend on the damaged one).
            if (c_.fault.empty())
                c_.fault = c_.name + ": section " + std::to_string(index_) + " (" + section_name(s.type) +
                           "), byte offset " + std::to_string(at + 6) + ": its CRC-32 does not hold";
        } else if (c_.fault.empty()) {
            section();
        }
        at = body_ + len_;
    }
    section_ = nullptr;
    if (c_.sections.empty()) fail("empty: no header section", 0);
    if (!c_.fault.empty()) return;
    if (!c_.complete) fail("cut short: no end section", d_.size());
    for (const CaptureStep& s : c_.steps) check_step(s);
}

void Reader::section()
{
    const uint16_t type = section_->type;
    if (index_ == 0) {
        if (type != kHeader || len_ < 8 || std::memcmp(d_.data() + body_, kSignature, 8) != 0)
            fail("not a capture file (no header section with the signature MPSNAP)", start_);
        c_.version = u16(8);
        c_.reader_version = u16(10);
        c_.flags = u16(12);
        c_.count = u16(14);
        c_.interval = u16(16);
        if (c_.version == 0) fail("format version 0", body_ + 8);
        return;
    }
    switch (type) {
    case kHeader: fail("a second header section", start_);
    case kOs:
        if (c_.has_os || !c_.steps.empty()) fail("an os section out of place (once, before the captures)", start_);
        c_.has_os = true;
        c_.multiuser = u8(0) != 0;
        c_.chain_source = u8(1);
        c_.probe_ax = u16(2);
        c_.dos_version = u16(4);
        c_.sysdat_seg = u16(6);
        c_.first_off = u16(8);
        c_.first_seg = u16(10);
        return;
    case kChain: {
        if (c_.has_chain || !c_.steps.empty()) fail("a chain section out of place (once, before the captures)", start_);
        c_.has_chain = true;
        uint16_t n = u16(0);
        c_.chain_end = u8(2);
        if (n > kMaxHeaders) fail(std::to_string(n) + " headers, more than " + std::to_string(kMaxHeaders), body_);
        need(4 + 22 * size_t(n));
        for (uint16_t i = 0; i < n; ++i) {
            ChainHeader h;
            h.off = u16(4 + 22 * i);
            h.seg = u16(6 + 22 * i);
            std::memcpy(h.bytes.data(), d_.data() + body_ + 8 + 22 * i, 18);
            c_.chain.push_back(h);
        }
        return;
    }
    case kCapture: {
        if (c_.steps.size() >= kMaxCaptures) fail("more than " + std::to_string(kMaxCaptures) + " captures", start_);
        CaptureStep s;
        s.index = u16(0);
        s.ticks = u32(2);
        s.offset = start_;
        if (s.index != c_.steps.size())
            fail("capture " + std::to_string(s.index) + " where capture " + std::to_string(c_.steps.size()) +
                     " comes next",
                 body_);
        c_.steps.push_back(std::move(s));
        return;
    }
    case kMemory: memory(); return;
    case kDriver: {
        CaptureStep& s = step("driver");
        if (s.drivers.size() >= kMaxDrivers)
            fail("more than " + std::to_string(kMaxDrivers) + " drivers in one capture", start_);
        CaptureDriver dr;
        dr.kind = u8(0);
        dr.ports = u8(1);
        dr.off = u16(2);
        dr.seg = u16(4);
        dr.chain_index = u16(6);
        dr.window_seg = u16(8);
        dr.entry = u16(10);
        dr.board = u32(12);
        dr.offset = start_;
        if (dr.kind != kDovik && dr.kind != kVeldrane)
            fail("driver kind " + std::to_string(dr.kind) + " (1 Dovik, 2 Veldrane)", body_);
        s.drivers.push_back(dr);
        return;
    }
    case kDovikPorts: {
        CaptureDriver& dr = driver(kDovik, "dovik_ports");
        uint16_t n = port_list(32, 12);
        dr.samples.clear();
        for (uint16_t i = 0; i < n; ++i) {
            size_t p = 2 + 12 * size_t(i);
            dr.samples.push_back({u16(p), u16(p + 2), u16(p + 4), u16(p + 6), u8(p + 8), u8(p + 9), u8(p + 10),
                                  u8(p + 11)});
        }
        return;
    }
    case kDovikLines: {
        CaptureDriver& dr = driver(kDovik, "dovik_lines");
        uint16_t n = port_list(32, 2);
        dr.has_lines = true;
        dr.lines.clear();
        for (uint16_t i = 0; i < n; ++i) {
            uint8_t r = u8(2 + 2 * i);
            if (r > 3) fail("line-state result " + std::to_string(r) + " (0 to 3)", body_ + 2 + 2 * i);
            dr.lines.push_back({r, u8(3 + 2 * i)});
        }
        return;
    }
    case kVeldraneDiag: {
        CaptureDriver& dr = driver(kVeldrane, "veldrane_diag");
        uint16_t n = port_list(64, 6);
        dr.has_diag = true;
        dr.diag.clear();
        for (uint16_t i = 0; i < n; ++i) {
            VeldraneDiag v;
            v.result = u16(2 + 6 * i);
            for (int k = 0; k < 4; ++k) v.bytes[size_t(k)] = u8(4 + 6 * i + size_t(k));
            dr.diag.push_back(v);
        }
        return;
    }
    case kVeldraneMsr: {
        CaptureDriver& dr = driver(kVeldrane, "veldrane_msr");
        uint16_t n = port_list(64, 2);
        dr.has_msr = true;
        dr.msr.clear();
        for (uint16_t i = 0; i < n; ++i) dr.msr.push_back(u16(2 + 2 * i));
        return;
    }
    case kEnd: {
        uint16_t captures = u16(0);
        uint32_t sections = u32(2);
        c_.end_status = u16(6);
        if (captures != c_.steps.size())
            fail("it counts " + std::to_string(captures) + " captures, the file has " +
                     std::to_string(c_.steps.size()),
                 body_);
        if (sections != index_)
            fail("it counts " + std::to_string(sections) + " sections before it, the file has " +
                     std::to_string(index_),
                 body_ + 2);
        c_.complete = true;
        return;
    }
    default:
        return;  // a section of a later version: skipped
    }
}

void Reader::memory()
{
    CaptureStep& s = step("memory");
    CaptureBlock b;
    b.address = u32(0);
    b.space = u8(4);
    b.offset = start_;
    need(6);
    uint32_t n = len_ - 6;
    if (n == 0 || n > kMaxBlock) fail(std::to_string(n) + " bytes of memory (1 to 4096 a section)", start_ + 2);
    uint64_t end = uint64_t(b.address) + n;
    if (b.space == 0) {
        bool inside = false;
        for (const Area& a : kLowAreas) inside = inside || (b.address >= a.base && end <= a.end);
        if (!inside) {
            std::string what = "memory at " + hex(b.address, 5) + "h-" + hex(end - 1, 5) + "h ";
            if (b.address < 0xC0000 && end > 0xA0000) what += "overlaps video memory (A0000h-BFFFFh)";
            else if (end > 0xF0000 && b.address < 0x100000) what += "overlaps the BIOS (F0000h-FFFFFh)";
            else if (b.address < 0x500) what += "overlaps the interrupt table and the BIOS data (below 500h)";
            else if (end > 0x100000) what += "lies past the first megabyte in the low-memory space";
            else what += "lies in the program's memory (70000h-9FFFFh)";
            fail(what, body_);
        }
    } else if (b.space == 1) {
        if (b.address < 0x100000) fail("board memory at " + hex(b.address, 5) + "h lies below 1 MB", body_);
        if ((b.address >> 12) != ((end - 1) >> 12) || end > 0x100000000ull)
            fail("board memory at " + hex(b.address, 8) + "h crosses a 4 KB page", body_);
        pages_.insert(b.address & ~0xFFFu);
        if (pages_.size() > kMaxPages) fail("more than " + std::to_string(kMaxPages) + " pages of board memory", body_);
    } else {
        fail("memory space " + std::to_string(b.space) + " (0 low memory, 1 board memory)", body_ + 4);
    }
    b.bytes.assign(d_.begin() + long(body_ + 6), d_.begin() + long(body_ + 6 + n));
    s.blocks.push_back(std::move(b));
}

// Within one capture no two blocks overlap.
void Reader::check_step(const CaptureStep& s)
{
    std::vector<const CaptureBlock*> v;
    for (const CaptureBlock& b : s.blocks) v.push_back(&b);
    std::sort(v.begin(), v.end(), [](const CaptureBlock* a, const CaptureBlock* b) {
        return a->space != b->space ? a->space < b->space : a->address < b->address;
    });
    for (size_t i = 1; i < v.size(); ++i) {
        const CaptureBlock& a = *v[i - 1];
        const CaptureBlock& b = *v[i];
        if (a.space == b.space && uint64_t(a.address) + a.bytes.size() > b.address) {
            section_ = nullptr;
            for (size_t k = 0; k < c_.sections.size(); ++k)
                if (c_.sections[k].offset == b.offset) {
                    section_ = &c_.sections[k];
                    index_ = k;
                }
            fail("memory at " + hex(b.address, 5) + "h overlaps the block at " + hex(a.address, 5) +
                     "h (section at byte offset " + std::to_string(a.offset) + ") of the same capture",
                 b.offset + kSectionHeader);
        }
    }
}

}  // namespace

bool is_capture_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    char head[18] = {};
    in.read(head, sizeof head);
    return in.gcount() == 18 && head[0] == 1 && head[1] == 0 && std::memcmp(head + 10, kSignature, 8) == 0;
}

Capture parse_capture(const std::vector<uint8_t>& data, const std::string& name, bool lenient)
{
    Capture c;
    c.name = name;
    c.file_bytes = data.size();
    Reader r(data, c, lenient);
    if (!lenient) {
        r.run();
        return c;
    }
    try {
        r.run();
    } catch (const CaptureError& e) {
        if (c.fault.empty()) c.fault = e.what();
    }
    return c;
}

Capture read_capture(const std::string& path, bool lenient)
{
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) throw CaptureError("cannot read capture " + path + ": a directory");
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw CaptureError("cannot read capture " + path + file_reason());
    std::vector<uint8_t> data;
    char buf[65536];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        data.insert(data.end(), buf, buf + in.gcount());
        if (data.size() > kMaxFileBytes)
            throw CaptureError(path + ": larger than " + std::to_string(kMaxFileBytes >> 20) + " MB, no capture");
    }
    if (in.bad()) throw CaptureError("cannot read capture " + path + file_reason());
    return parse_capture(data, path, lenient);
}

double capture_seconds(const Capture& c, size_t n)
{
    if (n >= c.steps.size() || c.steps.empty()) return 0;
    uint32_t d = c.steps[n].ticks - c.steps[0].ticks;
    return double(d) * 65536.0 / 1193182.0;
}

std::string capture_info(const Capture& c)
{
    std::string o;
    auto line = [&o](const std::string& s) { o += s + "\n"; };
    line("capture file " + c.name + ": " + std::to_string(c.file_bytes) + " bytes, format version " +
         std::to_string(c.version) + (c.version > kVersion ? " (newer than this reader's " + std::to_string(kVersion) +
                                                                 ": what it knows is read)"
                                                           : "") +
         (c.complete ? ", complete" : ", incomplete"));
    line(std::string("options: /N:") + std::to_string(c.count) + " /I:" + std::to_string(c.interval) +
         (c.flags & 1 ? " /L" : "") + (c.end_status == 1 ? "; stopped by Esc" : ""));
    if (c.has_os) {
        if (c.multiuser)
            line("system: IMS REAL/32 or MDOS (version word " + hex(c.probe_ax) + "h), DOS " +
                 std::to_string(c.dos_version & 0xFF) + "." + hex(c.dos_version >> 8, 2) + ", SYSDAT at " +
                 hex(c.sysdat_seg) + ":0000");
        else
            line("system: plain DOS " + std::to_string(c.dos_version & 0xFF) + "." + hex(c.dos_version >> 8, 2) +
                 " (not the multiuser system)");
    }
    if (c.has_chain) {
        static const char* const ends[] = {"ends at segment FFFFh", "longer than 512 headers", "loops back"};
        line("device chain from " + std::string(c.chain_source == 0 ? "SYSDAT devhead" : c.chain_source == 1 ? "DOS's NUL device" : "nowhere") +
             ": " + std::to_string(c.chain.size()) + " headers, " + (c.chain_end < 3 ? ends[c.chain_end] : "?"));
        for (const ChainHeader& h : c.chain) {
            std::string name;
            for (int i = 10; i < 18; ++i) {
                uint8_t ch = h.bytes[size_t(i)];
                name += ch >= 0x20 && ch < 0x7F ? char(ch) : '.';
            }
            line("  " + hex(h.seg) + ":" + hex(h.off) + "  " + name + "  attribute " +
                 hex(uint16_t(h.bytes[4] | h.bytes[5] << 8)) + "h");
        }
    }
    for (size_t n = 0; n < c.steps.size(); ++n) {
        const CaptureStep& s = c.steps[n];
        char t[64];
        std::snprintf(t, sizeof t, "%.3f", capture_seconds(c, n));
        size_t bytes = 0;
        for (const CaptureBlock& b : s.blocks) bytes += b.bytes.size();
        line("capture " + std::to_string(n + 1) + ": BIOS ticks " + std::to_string(s.ticks) + " (" + t + " s), " +
             std::to_string(s.blocks.size()) + " memory blocks, " + std::to_string(bytes) + " bytes");
        for (const CaptureDriver& d : s.drivers) {
            std::string where = hex(d.seg) + ":" + hex(d.off);
            if (d.kind == kDovik)
                line("  Dovik driver at " + where + " (chain header " + std::to_string(d.chain_index + 1) + "): " +
                     std::to_string(d.ports) + " ports, window " + hex(d.window_seg) + ", board " +
                     (d.board ? "at " + hex(d.board, 8) + "h" : std::string("below 1 MB")) + ", " +
                     std::to_string(d.samples.size()) + " port samples" +
                     (d.has_lines ? ", line states" : ", no line states"));
            else
                line("  Veldrane driver at " + where + " (chain header " + std::to_string(d.chain_index + 1) + "): " +
                     std::to_string(d.ports) + " ports, entry " + hex(d.seg) + ":" + hex(d.entry) + ", " +
                     std::to_string(d.diag.size()) + " diagnostic results" +
                     (d.has_msr ? ", modem status" : ", no modem status"));
        }
        if (s.drivers.empty()) line("  no driver");
    }
    line("sections:");
    for (size_t i = 0; i < c.sections.size(); ++i) {
        const CaptureSection& s = c.sections[i];
        char b[160];
        std::snprintf(b, sizeof b, "  %4zu  at %8llu  %-13s %6u bytes  CRC %s", i, (unsigned long long)s.offset,
                      section_name(s.type), s.length, s.crc_ok ? "holds" : "DOES NOT HOLD");
        line(b);
    }
    return o;
}

}  // namespace simpc
