// A small reader of capture files written from docs/capture-format.md alone
// (it includes neither simpc's reader nor the format's header), so that the
// tests can read the round-trip files a second way: where the two readers
// differ, the document or the code is wrong.
#pragma once
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace docreader {

// A run of captured memory, from a section of type 5. Its address is linear, so segment:offset
// pairs are turned into segment * 16 + offset before a lookup.
struct Block {
    uint32_t address;
    uint8_t space;
    std::vector<uint8_t> bytes;
};
struct Sample {
    uint16_t in_head, in_tail, out_head, out_tail;
    uint8_t in_last, in_wait, out_last, out_wait;
};
// The members up to board come from the 18 bytes of a type 6 section; the lists start empty and
// are filled by the sections of types 7 to 11 that follow it. read fills the struct by position,
// so the order of members matters.
struct Driver {
    uint8_t kind, ports;
    uint16_t off, seg, chain_index, window_seg, ptbl_seg, serial_entry;
    uint32_t board;
    std::vector<Sample> samples;
    std::vector<std::vector<uint8_t>> traffic;  // 225 bytes a port: 75 received, 150 sent
    std::vector<std::pair<uint8_t, uint8_t>> lines;
    std::vector<uint16_t> msr;
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> diag;
};
struct Capture {
    uint16_t index;
    uint32_t ticks;
    uint16_t year;
    uint8_t month, day, hour, minute, second, hundredths;
    std::vector<Block> blocks;
    std::vector<Driver> drivers;
};
struct ChainEntry {
    uint16_t off, seg;
    std::vector<uint8_t> header;  // its 18 bytes
};
// A Veldrane port as its counters and settings tables give it.
struct VeldranePort {
    uint16_t transmit_space, transmit_counter, receive_counter;
    uint8_t t_char, r_char, p_prot;
};
// What read gives back. When error is set, the other members hold what was read before the fault.
struct File {
    uint16_t version = 0, reader_version = 0, flags = 0, count = 0, interval = 0;
    uint16_t first_off = 0, first_seg = 0;
    std::vector<ChainEntry> chain;
    std::vector<Capture> captures;
    bool ended = false;
    std::string error;  // empty: read whole

    // A byte of low memory (space 0) in capture n, if captured.
    std::optional<uint8_t> low(size_t n, uint32_t at) const
    {
        // The first block that covers the address wins: one at 400h with 100h bytes answers for
        // 400h to 4FFh. A capture number past the end throws from at().
        for (const Block& b : captures.at(n).blocks)
            if (b.space == 0 && at >= b.address && at < b.address + b.bytes.size()) return b.bytes[at - b.address];
        return std::nullopt;
    }
    std::optional<uint16_t> low16(size_t n, uint32_t at) const
    {
        // Each byte is looked up by itself, so a word may lie across two blocks; if either byte is
        // missing there is no word.
        auto a = low(n, at), b = low(n, at + 1);
        if (!a || !b) return std::nullopt;
        return uint16_t(*a | *b << 8);
    }
};

inline uint16_t u16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
// The high word is widened before the shift, as a uint16_t would be promoted to int and could run
// into its sign bit.
inline uint32_t u32(const uint8_t* p) { return uint32_t(u16(p)) | uint32_t(u16(p + 2)) << 16; }

// Walks the sections in order: each has a 10-byte header (type, body length, CRC of the body) and
// then the body. Memory and drivers belong to the latest capture, port lists to the latest driver,
// so a section that comes before its owner is an error.
inline File read(const std::vector<uint8_t>& d)
{
    File f;
    size_t at = 0;
    // at moves on only after a whole section, so the offset in the message is where the faulty
    // section begins.
    auto bad = [&](const std::string& why) {
        f.error = why + " at " + std::to_string(at);
        return f;
    };
    bool first = true;
    while (at < d.size()) {
        if (d.size() - at < 10) return bad("a cut section header");
        uint16_t type = u16(&d[at]);
        uint32_t len = u32(&d[at + 2]), crc = u32(&d[at + 6]);
        // Written as a subtraction so that a huge length cannot overflow a sum; the test above
        // makes sure that 10 bytes are there to take off.
        if (len > d.size() - at - 10) return bad("a length past the end");
        const uint8_t* b = &d[at + 10];
        if (crc32(0, b, uInt(len)) != crc) return bad("a CRC that does not hold");
        auto need = [&](size_t n) { return len >= n; };
        if (first) {
            // memcmp, not a string compare, since the signature's eighth byte is a zero.
            if (type != 1 || !need(18) || std::memcmp(b, "MPSNAP\x1A\0", 8) != 0) return bad("no header");
            f.version = u16(b + 8), f.reader_version = u16(b + 10), f.flags = u16(b + 12);
            f.count = u16(b + 14), f.interval = u16(b + 16);
            first = false;
        } else if (type == 2) {
            if (!need(14)) return bad("a short os section");
            f.first_off = u16(b + 8), f.first_seg = u16(b + 10);
        } else if (type == 3) {
            // The count can be read only once 4 bytes are known to be there. Entries are 22 bytes:
            // offset, segment and the 18 header bytes, so entry 1 starts at 26 and its header at
            // 30.
            if (!need(4) || !need(4 + 22 * size_t(u16(b)))) return bad("a short chain");
            for (uint16_t i = 0; i < u16(b); ++i)
                f.chain.push_back({u16(b + 4 + 22 * i), u16(b + 6 + 22 * i),
                                   std::vector<uint8_t>(b + 8 + 22 * i, b + 26 + 22 * i)});
        } else if (type == 4) {
            if (!need(14)) return bad("a short capture");
            // The date and time bytes come in swapped pairs: bytes 8 and 9 holding 5 and 3 mean
            // day 5, month 3.
            Capture c{u16(b), u32(b + 2), u16(b + 6), b[9], b[8], b[11], b[10], b[13], b[12], {}, {}};
            f.captures.push_back(c);
        } else if (type == 5) {
            if (!need(7) || f.captures.empty()) return bad("a memory section");
            // The data starts at byte 6, so the 7 bytes asked for above mean a block is never
            // empty.
            f.captures.back().blocks.push_back({u32(b), b[4], std::vector<uint8_t>(b + 6, b + len)});
        } else if (type == 6) {
            if (!need(18) || f.captures.empty()) return bad("a driver section");
            f.captures.back().drivers.push_back(
                {b[0], b[1], u16(b + 2), u16(b + 4), u16(b + 6), u16(b + 8), u16(b + 10), u16(b + 12), u32(b + 14),
                 {}, {}, {}, {}, {}});
        } else if (type >= 7 && type <= 11) {
            if (f.captures.empty() || f.captures.back().drivers.empty() || !need(2)) return bad("a port list");
            Driver& dr = f.captures.back().drivers.back();
            uint16_t n = u16(b);
            size_t entry = type == 7 ? 12 : type == 8 ? 2 : type == 9 ? 6 : type == 10 ? 2 : 225;
            if (!need(2 + entry * n)) return bad("a port list past its body");
            for (uint16_t i = 0; i < n; ++i) {
                const uint8_t* e = b + 2 + entry * i;
                if (type == 7)
                    dr.samples.push_back({u16(e), u16(e + 2), u16(e + 4), u16(e + 6), e[8], e[9], e[10], e[11]});
                else if (type == 8)
                    dr.lines.push_back({e[0], e[1]});
                else if (type == 9)
                    dr.diag.push_back({u16(e), std::vector<uint8_t>(e + 2, e + 6)});
                else if (type == 10)
                    dr.msr.push_back(u16(e));
                else
                    dr.traffic.emplace_back(e, e + 225);
            }
        } else if (type == 0xFFFF) {
            if (!need(8) || u16(b) != f.captures.size()) return bad("an end that does not count right");
            f.ended = true;
        }
        // Types not handled above are stepped over, though their length and CRC have been checked
        // like the others.
        at += 10 + len;
    }
    if (!f.ended) return bad("no end");
    return f;
}

// Port p of a Veldrane driver in capture n, from its tables (the header's
// more_data, the counters table's extra_ptr), if they are captured.
inline std::optional<VeldranePort> veldrane_port(const File& f, size_t n, const Driver& d, uint16_t p)
{
    const uint32_t seg = uint32_t(d.seg) * 16;
    auto counters = f.low16(n, seg + d.off + 82);
    if (!counters) return std::nullopt;
    auto settings = f.low16(n, seg + *counters);
    // Port entries are 16 bytes and follow the table's first 4: port 2 starts at 36. In the
    // settings an entry is 4 bytes, and its second byte is taken, for port 2 at 9.
    const uint32_t e = seg + *counters + 4 + 16u * p;
    auto space = f.low16(n, e), sent = f.low16(n, e + 2), received = f.low16(n, e + 4);
    auto t = f.low(n, e + 14), r = f.low(n, e + 15);
    auto prot = settings ? f.low(n, seg + *settings + 4u * p + 1) : std::nullopt;
    if (!space || !sent || !received || !t || !r || !prot) return std::nullopt;
    return VeldranePort{*space, *sent, *received, *t, *r, *prot};
}

// What the document says a file's values given twice, its lists and its
// drivers' tables are: "" when they hold, else what does not.
inline std::string check(const File& f)
{
    for (size_t i = 0; i < f.chain.size(); ++i) {
        // The first header is where the os section points; each later one is where the first four
        // bytes of the header before it point, offset then segment.
        uint16_t off = i ? u16(f.chain[i - 1].header.data()) : f.first_off;
        uint16_t seg = i ? u16(f.chain[i - 1].header.data() + 2) : f.first_seg;
        if (f.chain[i].off != off || f.chain[i].seg != seg) return "chain header " + std::to_string(i) + " not where it is pointed to";
    }
    const bool priv = f.flags & 2;
    for (size_t n = 0; n < f.captures.size(); ++n)
        for (const Driver& d : f.captures[n].drivers) {
            if (d.chain_index >= f.chain.size()) return "a chain index past the chain";
            const ChainEntry& h = f.chain[d.chain_index];
            // The name is compared as 8 raw bytes from byte 10 of the header. Any kind other than
            // 1 is held to be Veldrane.
            const char* name = d.kind == 1 ? "$$DOVIK2" : "VELDRN2$";
            if (h.off != d.off || h.seg != d.seg || std::memcmp(h.header.data() + 10, name, 8) != 0)
                return "a driver that is not its chain header";
            const uint32_t at = uint32_t(d.seg) * 16 + d.off;
            // Lists stop at 32 ports for kind 1 and at 64 otherwise: 40 ports give 32 or 40
            // entries.
            const size_t listed = d.ports < (d.kind == 1 ? 32 : 64) ? d.ports : (d.kind == 1 ? 32 : 64);
            // An empty optional never equals a value, so a byte that was not captured fails here
            // just as a different one does.
            if (f.low(n, at + 32) != d.ports) return "ports given twice, not alike";
            if (d.kind == 1) {
                if (f.low16(n, at + 43) != d.window_seg || f.low16(n, at + 48) != d.ptbl_seg)
                    return "a Dovik segment given twice, not alike";
                if (d.samples.size() != listed || (!priv && !d.traffic.empty() && d.traffic.size() != listed))
                    return "a Dovik list not of the driver's ports";
                // Asks whether the byte was captured, not what it holds: with the flag set, even a
                // zero in these 64 bytes fails.
                for (uint32_t k = 440; k < 504; ++k)
                    if (priv && f.low(n, at + k)) return "a last character in a /P file";
            } else {
                auto entry = f.low16(n, at + 84);
                // The sum is cut to 16 bits, as an offset wraps within its segment: FFF0h + 20h is
                // 0010h.
                if (!entry || uint16_t(d.off + *entry) != d.serial_entry) return "the Veldrane entry point given twice, not alike";
                if (d.diag.size() != listed) return "a Veldrane list not of the driver's ports";
                // Goes through all 64 entries whatever the driver's port count, so the tables must
                // be captured in full.
                for (uint16_t p = 0; p < 64; ++p) {
                    auto port = veldrane_port(f, n, d, p);
                    if (!port) return "the Veldrane tables not captured";
                    if (priv && (port->t_char || port->r_char)) return "a last character in a /P file";
                }
            }
        }
    return "";
}

}  // namespace docreader
