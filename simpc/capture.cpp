/*
 * Turns the bytes of a capture file into a Capture, refuses one that a replay could not rebuild,
 * and prints a summary of the result. Reader walks the sections once in file order, and each
 * section's method adds to the Capture or to its newest step or driver, so a section's place in
 * the file decides what it belongs to. When the end section has been read, a second pass compares
 * blocks, drivers and rings with one another. A fault is thrown as a CaptureError with its file
 * offset; a lenient parse keeps the first one in the Capture and returns what was read.
 */
#include "simpc/capture.h"
#include "simpc/file_reason.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "simpc/devices/dovik.h"
#include "simpc/devices/veldrane.h"
#include "simpc/hex.h"
#include "simpc/machine/os.h"

namespace simpc {

namespace capture {

namespace {

// One reader a section type, behind this table (Reader::section).
struct SectionType {
    uint16_t type;
    const char* name;
};
// The names serve the fault messages and the listing only. Reader::section has its own table of
// types, so a new section type needs an entry in both: here for its name, there for its reader.
constexpr SectionType kNames[] = {
    {kSecHeader, "header"},         {kSecOs, "os"},
    {kSecChain, "chain"},           {kSecCapture, "capture"},
    {kSecMemory, "memory"},         {kSecDriver, "driver"},
    {kSecDovikPorts, "dovik_ports"}, {kSecDovikLines, "dovik_lines"},
    {kSecVeldraneDiag, "veldrane_diag"}, {kSecVeldraneMsr, "veldrane_msr"},
    {kSecDovikTraffic, "dovik_traffic"}, {kSecEnd, "end"},
};

}  // namespace

// Never returns null: a type that the table lacks gives "unknown", so sections that the reader
// skips can still be listed and named in a fault.
const char* section_name(uint16_t type)
{
    for (const SectionType& t : kNames)
        if (t.type == type) return t.name;
    return "unknown";
}

}  // namespace capture

namespace {

using namespace capture;

constexpr uint8_t kSignature[8] = {'M', 'P', 'S', 'N', 'A', 'P', 0x1A, 0x00};
// The message in Reader::run and the offsets in is_capture_file have this size written out as 10,
// so they must change along with the record.
constexpr size_t kSectionHeader = sizeof(capture_section_header);

uint32_t crc32(const uint8_t* p, size_t n) { return capture_crc(p, uint32_t(n)); }

// The machine a replay rebuilds (low memory, linear addresses): where its
// captured memory, the chain's headers, the page table and the entry stubs
// may lie (above the interrupt table and BIOS data area, below the memory
// the replayed program needs; the adapter area; never video memory or the
// BIOS), and where a Dovik window segment lies (its whole 64 KB in the
// adapter area, as a board's window does).
struct Area {
    // Half open: end is the first address past the area, so a range that stops exactly at end
    // still fits.
    uint32_t base, end;
};
constexpr Area kLowAreas[] = {{0x00500, 0x70000}, {0xC0000, 0xF0000}};
constexpr Area kWindowArea = {0xC0000, 0xF0000};
constexpr uint32_t kPage = 0x1000;
// The drivers' records as the simulated drivers lay them out.  In the Dovik
// driver data last_read and last_wrote (the last characters) end at
// acr_choice; the window record: queues of 8 bytes (start, size, head,
// tail), the master queues at 0 and 8, port c's input at 16 + 16c, its
// output 8 on.
using Dovik = DovikDriver;
// The window record is counted for kMaxPorts ports, however many the driver has, so check_dovik
// wants the queues of the full set captured.
constexpr uint32_t kWindowBytes = Dovik::kWindowBytes, kDriverDataBytes = Dovik::kDriverBytes,
                   kLastRead = Dovik::kLastRead, kAfterLast = Dovik::kAcrChoice, kChannels = Dovik::kChannels,
                   kQueueBytes = 8, kWindowRecordBytes = kChannels + 2 * kQueueBytes * Dovik::kMaxPorts;
constexpr uint32_t kVeldraneHeaderBytes = VeldraneDriver::kHeaderBytes;
constexpr uint32_t kPtblBytes = MultiuserOs::kPtblEntries * 4, kStubBytes = 3;  // the replay's stub: int, retf

// The range must fit in one area whole; the end is exclusive. 6FFF0h to 70000h passes, 6FFF0h to
// 70010h does not. The arguments are 64 bits wide so that a caller's base plus length cannot wrap
// round and seem to fit.
bool in_low(uint64_t base, uint64_t end)
{
    for (const Area& a : kLowAreas)
        if (base >= a.base && end <= a.end) return true;
    return false;
}

// Serves one parse. It keeps references to the bytes and to the Capture, so both must outlive it.
// run sets section_, index_, start_, body_ and len_ for each section before that section's method
// is called, and the helpers below read only those, so they mean nothing outside a section.
class Reader {
public:
    Reader(const std::vector<uint8_t>& d, Capture& c, bool lenient) : d_(d), c_(c), lenient_(lenient) {}

    void run();

private:
    // Always throws. The place named comes from section_ and index_, so these must be right at the
    // time of the call; with section_ null the message speaks of the file as a whole. The offset
    // is counted from the start of the file, not of the body.
    [[noreturn]] void fail(const std::string& what, uint64_t at) const
    {
        std::string where = section_ ? std::string("section ") + std::to_string(index_) + " (" +
                                           section_name(section_->type) + ")"
                                     : "the file";
        throw CaptureError(c_.name + ": " + where + ", byte offset " + std::to_string(at) + ": " + what);
    }
    // The fault of the section at file offset `section` (a later check).
    [[noreturn]] void fail_at(uint64_t section, const std::string& what, uint64_t at)
    {
        // The checks after the walk run with no current section, so the one at fault is looked up
        // again by its offset. Offsets are unique, since each section takes at least its header's
        // bytes. If none matches, section_ stays null and the message names the file.
        section_ = nullptr;
        for (size_t k = 0; k < c_.sections.size(); ++k)
            if (c_.sections[k].offset == section) {
                section_ = &c_.sections[k];
                index_ = k;
            }
        fail(what, at);
    }
    void need(size_t n) const
    {
        // The offset reported is the end of the body, where the first missing byte would have
        // been.
        if (n > len_) fail("the body is " + std::to_string(len_) + " bytes, too short for its fields", body_ + len_);
    }
    // The body as its record T: the fields up to `fixed` bytes must be
    // there; what a longer body holds beyond T is a later version's.
    template <class T>
    T rec(size_t fixed = sizeof(T)) const
    {
        need(fixed);
        // Zeroed first, so that with a smaller `fixed` the fields a short body does not reach read
        // as 0. The copy goes through memcpy because a body may start at an odd offset in the
        // file, where a direct read through a T pointer would be misaligned.
        T r{};
        std::memcpy(&r, d_.data() + body_, std::min<size_t>(len_, sizeof r));
        return r;
    }
    // File offset of a field of the body.
    uint64_t at(size_t field) const { return body_ + field; }
    void section();
    void header();
    void os();
    void chain();
    void capture();
    void memory();
    void driver();
    void dovik_ports();
    void dovik_lines();
    void dovik_traffic();
    void veldrane_diag();
    void veldrane_msr();
    void end();
    // The step that a section belongs to is the last one begun. The reference points into
    // c_.steps, and the next capture section may move that vector, so callers use it within one
    // call only.
    CaptureStep& step(const char* what)
    {
        if (c_.steps.empty()) fail(std::string("a ") + what + " section before the first capture section", start_);
        return c_.steps.back();
    }
    // The count that opens a per-port list: at most max ports, and the
    // section long enough for that many entries of entry bytes after it.
    uint16_t port_list(uint16_t max, size_t entry) const
    {
        // The count is tested against max first, then against the length of the body. For 3
        // entries of 2 bytes the body must hold 2 + 3 * 2 = 8 bytes. After this, entry() may be
        // called for 0 to n - 1.
        uint16_t n = rec<uint16_t>();
        if (n > max) fail(std::to_string(n) + " ports, more than the driver's " + std::to_string(max), body_);
        need(2 + entry * size_t(n));
        return n;
    }
    // Copies entry n out of the list that follows the 2-byte count. It does not test n itself:
    // port_list must have been called with the size of the same T.
    template <class T>
    T entry(size_t n) const
    {
        T e;
        std::memcpy(&e, d_.data() + body_ + 2 + sizeof(T) * n, sizeof e);
        return e;
    }
    // Only the newest driver of the step is looked at. Memory sections may stand between a driver
    // and its per-port lists, but once the other driver's section has begun, the lists of the
    // first can no longer be given.
    CaptureDriver& driver(uint8_t kind, const char* what)
    {
        CaptureStep& s = step(what);
        if (s.drivers.empty() || s.drivers.back().kind != kind)
            fail(std::string("a ") + what + " section that does not follow a " +
                     (kind == kDovik ? "Dovik" : "Veldrane") + " driver section",
                 start_);
        return s.drivers.back();
    }
    void check_step(const CaptureStep& s);
    void check_machine();
    void check_dovik(const CaptureStep& s, const CaptureDriver& d);
    void check_veldrane(const CaptureStep& s, const CaptureDriver& d);
    void check_placed(const CaptureStep& first);

    const std::vector<uint8_t>& d_;
    Capture& c_;
    bool lenient_;
    // Points into c_.sections, which grows with each section, so run sets it anew after each
    // push_back. Null means that no section is being read.
    const CaptureSection* section_ = nullptr;
    size_t index_ = 0;
    // start_ is the file offset of the section's header and body_ that of its first byte after the
    // header; both are absolute, as fail expects.
    uint64_t start_ = 0, body_ = 0;
    uint32_t len_ = 0;
    // The 4 KB pages of board memory met so far. The set is not emptied between captures, so
    // kMaxPages limits the distinct pages of the whole file: a page captured in every step counts
    // once.
    std::set<uint32_t> pages_;
};

// Walks the file header by header, then checks the whole. Whatever the walk throws leaves the
// sections and steps before it in c_, which is what a lenient parse returns.
void Reader::run()
{
    size_t at = 0;
    while (at < d_.size()) {
        section_ = nullptr;
        if (d_.size() - at < kSectionHeader)
            fail("a cut capture: " + std::to_string(d_.size() - at) + " bytes where a 10-byte section header begins",
                 at);
        capture_section_header h;
        std::memcpy(&h, d_.data() + at, sizeof h);
        CaptureSection s;
        s.type = h.type;
        s.length = h.length;
        s.offset = at;
        // Listed before its checks, so that a fault in this section can name it and a lenient
        // listing shows it.
        c_.sections.push_back(s);
        index_ = c_.sections.size() - 1;
        section_ = &c_.sections.back();
        // end() sets complete, so whatever comes after an end section is refused here, even a type
        // this reader does not know.
        if (c_.complete) fail("a section after the end section", at);
        // At least a header's bytes are left at this point, so the subtraction cannot go below
        // zero. Comparing the length with what is left, rather than adding it to the offset, also
        // keeps a huge length from overflowing.
        if (s.length > d_.size() - at - kSectionHeader)
            fail("a cut capture: its length " + std::to_string(s.length) + " runs past the end of the file (" +
                     std::to_string(d_.size() - at - kSectionHeader) + " bytes left)",
                 at + offsetof(capture_section_header, length));
        start_ = at;
        body_ = at + kSectionHeader;
        len_ = s.length;
        // The CRC covers the body only, not the type, length and CRC fields before it. An empty
        // body is checked too.
        bool ok = crc32(d_.data() + body_, len_) == h.crc;
        c_.sections.back().crc_ok = ok;
        section_ = &c_.sections.back();
        if (!ok) {
            // The first section is refused even in a lenient parse: without a sound header there
            // is no signature and no version to read the others by.
            if (!lenient_ || index_ == 0) fail("its CRC-32 does not hold", at + offsetof(capture_section_header, crc));
            // Lenient: the sections are still listed, their contents no
            // longer read (what follows may depend on the damaged one).
            if (c_.fault.empty())
                c_.fault = c_.name + ": section " + std::to_string(index_) + " (" + section_name(s.type) +
                           "), byte offset " + std::to_string(at + offsetof(capture_section_header, crc)) +
                           ": its CRC-32 does not hold";
        } else if (c_.fault.empty()) {
            section();
        }
        // Moves on by the stated length whether or not the body was read, which is how the
        // sections after a damaged one still get listed.
        at = body_ + len_;
    }
    section_ = nullptr;
    if (c_.sections.empty()) fail("empty: no header section", 0);
    // After a damaged section nothing more was read, the end section included, so complete is
    // still false here. Going on would report a cut file in place of the damage, and check
    // captures that were only half read.
    if (!c_.fault.empty()) return;
    if (!c_.complete) fail("a cut capture: no end section", d_.size());
    // The overlap check comes first because check_machine looks up bytes in the blocks by address,
    // taking the first block that holds one. Without overlaps there is only one answer.
    for (const CaptureStep& s : c_.steps) check_step(s);
    check_machine();
}

void Reader::section()
{
    // The first section goes to header() whatever its type, so that a foreign file is refused as
    // no capture file and not skipped as an unknown section.
    if (index_ == 0) return header();
    using Fn = void (Reader::*)();
    // The header type is missing on purpose of order: it is valid at index 0 only, and the test
    // below refuses it anywhere else.
    static constexpr struct {
        uint16_t type;
        Fn read;
    } kReaders[] = {
        {kSecOs, &Reader::os},
        {kSecChain, &Reader::chain},
        {kSecCapture, &Reader::capture},
        {kSecMemory, &Reader::memory},
        {kSecDriver, &Reader::driver},
        {kSecDovikPorts, &Reader::dovik_ports},
        {kSecDovikLines, &Reader::dovik_lines},
        {kSecDovikTraffic, &Reader::dovik_traffic},
        {kSecVeldraneDiag, &Reader::veldrane_diag},
        {kSecVeldraneMsr, &Reader::veldrane_msr},
        {kSecEnd, &Reader::end},
    };
    if (section_->type == kSecHeader) fail("a second header section", start_);
    // A type not in the table falls out of the loop without a fault. It has still been counted in
    // index_, so the end section's count must include it.
    for (const auto& r : kReaders)
        if (r.type == section_->type) return (this->*r.read)();
    // A section of a later version: skipped.
}

void Reader::header()
{
    // Tested before the record is read, so that a file of another kind is called that and not a
    // body too short for its fields. The length test comes before the memcmp, which would
    // otherwise read past a short body.
    if (section_->type != kSecHeader || len_ < sizeof(header_rec::signature) ||
        std::memcmp(d_.data() + body_, kSignature, sizeof kSignature) != 0)
        fail("not a capture file (no header section with the signature MPSNAP)", start_);
    header_rec h = rec<header_rec>();
    // Stored before the version tests, so that a lenient listing of a file refused below still
    // shows its version and options.
    c_.version = h.version;
    c_.reader_version = h.reader_version;
    c_.flags = h.flags;
    c_.count = h.count;
    c_.interval = h.interval;
    if (h.version == 0) fail("format version 0: there is no such version", at(offsetof(header_rec, version)));
    // Two versions decide: the one the file was written in and the oldest reader that can read it.
    // If this reader is version N, a file of version N + 1 that asks for reader N passes both
    // tests, and its unknown sections and longer bodies are passed over.
    if (h.reader_version > kReaderOwnVersion)
        fail("a capture of format version " + std::to_string(h.version) + " that needs a reader of version " +
                 std::to_string(h.reader_version) + "; this one reads version " + std::to_string(kReaderOwnVersion) +
                 ": a newer simpc reads it",
             at(offsetof(header_rec, reader_version)));
    if (h.version < kReaderOwnVersion)
        fail("a capture of format version " + std::to_string(h.version) + " (an older mpsnap); this reader reads " +
                 "version " + std::to_string(kReaderOwnVersion) + ": take the capture again with this mpsnap",
             at(offsetof(header_rec, version)));
}

void Reader::os()
{
    if (c_.has_os || !c_.steps.empty()) fail("an os section out of place (once, before the captures)", start_);
    os_rec o = rec<os_rec>();
    c_.has_os = true;
    c_.multiuser = o.multiuser != 0;
    c_.chain_source = o.chain_source;
    c_.probe_ax = o.probe_ax;
    c_.dos_version = o.dos_version;
    c_.sysdat_seg = o.sysdat_seg;
    c_.first_off = o.first.off;
    c_.first_seg = o.first.seg;
    // Only a multiuser capture has its SYSDAT placed. All 218 bytes from the start of the segment
    // must fit: segment 6FF2h ends at 6FFFAh and passes, segment 6FF8h would end at 7005Ah, past
    // 70000h, and is refused.
    if (c_.multiuser && !in_low(uint64_t(o.sysdat_seg) * 16, uint64_t(o.sysdat_seg) * 16 + 218))
        fail("SYSDAT at " + hex(o.sysdat_seg) + ":0000 lies outside the memory a replay can place (00500h-6FFFFh, "
             "C0000h-EFFFFh)", at(offsetof(os_rec, sysdat_seg)));
}

void Reader::chain()
{
    if (c_.has_chain || !c_.steps.empty()) fail("a chain section out of place (once, before the captures)", start_);
    c_.has_chain = true;
    // Only the fields before the entries are required at first, since the count among them says
    // how long the body must be. The count is tested before it is used, both for that length and
    // to index h.entry.
    chain_rec h = rec<chain_rec>(offsetof(chain_rec, entry));
    c_.chain_end = h.end;
    if (h.count > kMaxHeaders)
        fail(std::to_string(h.count) + " headers, more than " + std::to_string(kMaxHeaders), at(offsetof(chain_rec, count)));
    need(offsetof(chain_rec, entry) + sizeof(chain_entry) * size_t(h.count));
    for (uint16_t i = 0; i < h.count; ++i) {
        const chain_entry& e = h.entry[i];
        ChainHeader ch;
        ch.off = e.address.off;
        ch.seg = e.address.seg;
        std::memcpy(ch.bytes.data(), e.header, sizeof e.header);
        // The linear address of a real-mode far pointer: 0070:0012 is 70h * 16 + 12h = 712h.
        uint64_t lin = uint64_t(ch.seg) * 16 + ch.off;
        if (c_.multiuser && !in_low(lin, lin + sizeof e.header))
            fail("device header " + hex(ch.seg) + ":" + hex(ch.off) + " lies outside the memory a replay can place "
                 "(00500h-6FFFFh, C0000h-EFFFFh)", at(offsetof(chain_rec, entry) + sizeof(chain_entry) * i));
        c_.chain.push_back(ch);
    }
}

void Reader::capture()
{
    if (c_.steps.size() >= kMaxCaptures) fail("more than " + std::to_string(kMaxCaptures) + " captures", start_);
    capture_rec r = rec<capture_rec>();
    CaptureStep s;
    s.index = r.index;
    s.ticks = r.ticks;
    s.year = r.year;
    s.month = r.month;
    s.day = r.day;
    s.hour = r.hour;
    s.minute = r.minute;
    s.second = r.second;
    s.hundredths = r.hundredths;
    s.offset = start_;
    // Captures are numbered from 0 without gaps, so the number must equal the count of steps read
    // before it.
    if (s.index != c_.steps.size())
        fail("capture " + std::to_string(s.index) + " where capture " + std::to_string(c_.steps.size()) + " comes next",
             at(offsetof(capture_rec, index)));
    // capture_seconds depends on this limit: across midnight it subtracts a tick count from a full
    // day's, which would go below zero for a larger one.
    if (r.ticks >= kTicksPerDay)
        fail("BIOS ticks " + std::to_string(r.ticks) + ", past a day's " + std::to_string(kTicksPerDay),
             at(offsetof(capture_rec, ticks)));
    // The day is held to 1 to 31 whatever the month.
    if (r.year < 1980 || r.year > 2099 || r.month < 1 || r.month > 12 || r.day < 1 || r.day > 31)
        fail("DOS date " + std::to_string(r.year) + "-" + std::to_string(r.month) + "-" + std::to_string(r.day) +
                 " (1980-01-01 to 2099-12-31)",
             at(offsetof(capture_rec, year)));
    if (r.hour > 23 || r.minute > 59 || r.second > 59 || r.hundredths > 99)
        fail("DOS time " + std::to_string(r.hour) + ":" + std::to_string(r.minute) + ":" + std::to_string(r.second) +
                 "." + std::to_string(r.hundredths) + " (00:00:00.00 to 23:59:59.99)",
             at(offsetof(capture_rec, minute)));
    // Added only after every test, so a refused capture section leaves no step behind. From here
    // on, memory and driver sections belong to this step.
    c_.steps.push_back(std::move(s));
}

void Reader::memory()
{
    CaptureStep& s = step("memory");
    memory_rec m = rec<memory_rec>(offsetof(memory_rec, bytes));
    CaptureBlock b;
    b.address = m.address;
    b.space = m.space;
    b.offset = start_;
    // What is left of the body after the fixed fields. rec has made sure that those are there, so
    // this does not go below zero; it can be 0, which the next test refuses. The later checks
    // count on blocks that are not empty.
    uint32_t n = len_ - uint32_t(offsetof(memory_rec, bytes));
    if (n == 0 || n > kMaxBlock)
        fail(std::to_string(n) + " bytes of memory (1 to 4096 a section)", start_ + offsetof(capture_section_header, length));
    // In 64 bits, because a block in the last page below 4 GB ends at 100000000h, which 32 bits
    // cannot hold.
    uint64_t end = uint64_t(b.address) + n;
    if (b.space == kSpaceLow) {
        // The block is refused already; the chain below only picks the reason, and its order
        // matters. 9F800h to A0800h is called video memory though it begins in the program's.
        // 6F800h to 70800h fails the first four tests and gets the last text.
        if (!in_low(b.address, end)) {
            std::string what = "memory at " + hex(b.address, 5) + "h-" + hex(end - 1, 5) + "h ";
            if (b.address < 0xC0000 && end > 0xA0000) what += "overlaps video memory (A0000h-BFFFFh)";
            else if (end > 0xF0000 && b.address < 0x100000) what += "overlaps the BIOS (F0000h-FFFFFh)";
            else if (b.address < 0x500) what += "overlaps the interrupt table and the BIOS data (below 500h)";
            else if (end > 0x100000) what += "lies past the first megabyte in the low-memory space";
            else what += "lies in the program's memory (70000h-9FFFFh)";
            fail(what, at(offsetof(memory_rec, address)));
        }
    } else if (b.space == kSpaceBoard) {
        if (b.address < 0x100000)
            fail("board memory at " + hex(b.address, 5) + "h lies below 1 MB", at(offsetof(memory_rec, address)));
        // First and last byte must lie in the same page, hence end - 1. 100F00h with 100h bytes
        // ends at 100FFFh and passes; with 200h bytes it ends at 1010FFh, in page 101h, and is
        // refused.
        if ((b.address >> 12) != ((end - 1) >> 12) || end > 0x100000000ull)
            fail("board memory at " + hex(b.address, 8) + "h crosses a 4 KB page", at(offsetof(memory_rec, address)));
        pages_.insert(b.address & ~0xFFFu);
        if (pages_.size() > kMaxPages)
            fail("more than " + std::to_string(kMaxPages) + " pages of board memory", at(offsetof(memory_rec, address)));
    } else {
        fail("memory space " + std::to_string(b.space) + " (0 low memory, 1 board memory)", at(offsetof(memory_rec, space)));
    }
    b.bytes.assign(d_.begin() + long(body_ + offsetof(memory_rec, bytes)), d_.begin() + long(body_ + len_));
    s.blocks.push_back(std::move(b));
}

void Reader::driver()
{
    CaptureStep& s = step("driver");
    driver_rec r = rec<driver_rec>();
    if (r.kind != kDovik && r.kind != kVeldrane)
        fail("driver kind " + std::to_string(r.kind) + " (1 Dovik, 2 Veldrane)", at(offsetof(driver_rec, kind)));
    // One driver of each kind a capture at most. This is why a per-port list needs no driver
    // number: its kind is enough to say whose it is.
    for (const CaptureDriver& o : s.drivers)
        if (o.kind == r.kind) fail("a second driver of the same kind in one capture", at(offsetof(driver_rec, kind)));
    CaptureDriver dr;
    dr.kind = r.kind;
    dr.ports = r.ports;
    dr.off = r.header.off;
    dr.seg = r.header.seg;
    dr.chain_index = r.chain_index;
    dr.window_seg = r.window_seg;
    dr.ptbl_seg = r.ptbl_seg;
    dr.serial_entry = r.serial_entry;
    dr.board = r.board;
    dr.offset = start_;
    s.drivers.push_back(dr);
}

void Reader::dovik_ports()
{
    CaptureDriver& dr = driver(kDovik, "dovik_ports");
    uint16_t n = port_list(kMaxDovikPorts, sizeof(port_sample));
    // Emptied first, so a second list for the same driver replaces the first and does not add to
    // it. A port's number is its place in the list.
    dr.samples.clear();
    for (uint16_t i = 0; i < n; ++i) {
        port_sample p = entry<port_sample>(i);
        // Filled by position, so the order here must stay that of DovikSample's fields: a swap
        // there would compile and mix up heads, tails and last characters.
        dr.samples.push_back({p.in_head, p.in_tail, p.out_head, p.out_tail, p.in_last, p.in_wait, p.out_last, p.out_wait});
    }
}

void Reader::dovik_lines()
{
    CaptureDriver& dr = driver(kDovik, "dovik_lines");
    uint16_t n = port_list(kMaxDovikPorts, sizeof(line_state));
    // Tells a list of no ports from no list at all, which the summary reports differently.
    dr.has_lines = true;
    dr.lines.clear();
    for (uint16_t i = 0; i < n; ++i) {
        line_state l = entry<line_state>(i);
        // The result is held to its known codes, while the bits are kept as they are, whatever the
        // result says about them.
        if (l.result > kResultNotAsked)
            fail("line-state result " + std::to_string(l.result) + " (0 to 4)",
                 at(offsetof(dovik_lines_rec, port) + sizeof(line_state) * i));
        dr.lines.push_back({l.result, l.bits});
    }
}

void Reader::dovik_traffic()
{
    CaptureDriver& dr = driver(kDovik, "dovik_traffic");
    uint16_t n = port_list(kMaxDovikPorts, sizeof(port_traffic));
    // The flag comes from the file's header. A file that says it is private yet carries traffic
    // contradicts itself, and is refused rather than shown.
    if (c_.flags & kFlagPrivate)
        fail("traffic in a file taken with /P (private: none)", at(offsetof(dovik_traffic_rec, count)));
    dr.has_traffic = true;
    dr.traffic.clear();
    for (uint16_t i = 0; i < n; ++i) dr.traffic.push_back(entry<port_traffic>(i));
}

void Reader::veldrane_diag()
{
    CaptureDriver& dr = driver(kVeldrane, "veldrane_diag");
    uint16_t n = port_list(kMaxVeldranePorts, sizeof(diag_result));
    dr.has_diag = true;
    dr.diag.clear();
    for (uint16_t i = 0; i < n; ++i) {
        diag_result r = entry<diag_result>(i);
        VeldraneDiag v;
        v.result = r.result;
        std::memcpy(v.bytes.data(), r.bytes, 4);
        dr.diag.push_back(v);
    }
}

void Reader::veldrane_msr()
{
    CaptureDriver& dr = driver(kVeldrane, "veldrane_msr");
    uint16_t n = port_list(kMaxVeldranePorts, sizeof(uint16_t));
    dr.has_msr = true;
    dr.msr.clear();
    for (uint16_t i = 0; i < n; ++i) dr.msr.push_back(entry<uint16_t>(i));
}

void Reader::end()
{
    end_rec e = rec<end_rec>();
    c_.end_status = e.status;
    if (e.captures != c_.steps.size())
        fail("it counts " + std::to_string(e.captures) + " captures, the file has " + std::to_string(c_.steps.size()),
             at(offsetof(end_rec, captures)));
    // index_ counts from 0, so it is also the number of sections before this one: in a file of
    // header, os and end, the end section has index 2 and must state 2.
    if (e.sections != index_)
        fail("it counts " + std::to_string(e.sections) + " sections before it, the file has " + std::to_string(index_),
             at(offsetof(end_rec, sections)));
    // Set last, so a file whose counts are wrong never passes for complete. run refuses any
    // section after this.
    c_.complete = true;
}

// Within one capture no two blocks overlap.
void Reader::check_step(const CaptureStep& s)
{
    // Sorted by space and address, so comparing neighbours is enough: if any two blocks overlap,
    // some two neighbours do. Pointers are sorted and not the blocks, which leaves the step in
    // file order. Blocks that only touch pass: 500h with 100h bytes ends where one at 600h begins.
    std::vector<const CaptureBlock*> v;
    for (const CaptureBlock& b : s.blocks) v.push_back(&b);
    std::sort(v.begin(), v.end(), [](const CaptureBlock* a, const CaptureBlock* b) {
        return a->space != b->space ? a->space < b->space : a->address < b->address;
    });
    for (size_t i = 1; i < v.size(); ++i) {
        const CaptureBlock& a = *v[i - 1];
        const CaptureBlock& b = *v[i];
        if (a.space == b.space && uint64_t(a.address) + a.bytes.size() > b.address)
            fail_at(b.offset,
                    "memory at " + hex(b.address, 5) + "h overlaps the block at " + hex(a.address, 5) +
                        "h (section at byte offset " + std::to_string(a.offset) + ") of the same capture",
                    b.offset + kSectionHeader);
    }
}

// Whether [base, base + n) of low memory is all in the capture's blocks.
bool covered(const CaptureStep& s, uint64_t base, uint64_t n)
{
    // Each pass moves base past whatever block holds it, until nothing is left or a pass finds no
    // block. The blocks may be in any order: for 500h to 700h with the block at 600h listed before
    // the one at 500h, the first pass gets to 600h and the second to the end. A length of 0 counts
    // as covered.
    for (bool grew = true; n && grew;) {
        grew = false;
        for (const CaptureBlock& b : s.blocks)
            if (b.space == kSpaceLow && b.address <= base && base < b.address + b.bytes.size()) {
                uint64_t k = std::min<uint64_t>(n, b.address + b.bytes.size() - base);
                base += k;
                n -= k;
                grew = true;
            }
    }
    return n == 0;
}

// A byte of low memory as the capture's blocks hold it (covered first).
uint8_t low_byte(const CaptureStep& s, uint64_t at)
{
    // An address in no block reads as 0, which looks like a real byte; hence callers ask covered()
    // first.
    for (const CaptureBlock& b : s.blocks)
        if (b.space == kSpaceLow && b.address <= at && at < b.address + b.bytes.size()) return b.bytes[at - b.address];
    return 0;
}
// Low byte first, as the PC stores words: the bytes 34h 12h give 1234h.
uint16_t low_word(const CaptureStep& s, uint64_t at) { return uint16_t(low_byte(s, at) | low_byte(s, at + 1) << 8); }

// The Dovik driver of a capture: its data and window record captured, its
// window segment in the adapter area, its board's memory 4 KB aligned at or
// above 1 MB, every ring within the window segment and each sample's
// positions within its rings.
void Reader::check_dovik(const CaptureStep& s, const CaptureDriver& d)
{
    const uint64_t data = uint64_t(d.seg) * 16 + d.off, window = uint64_t(d.window_seg) * 16;
    const uint64_t field = d.offset + kSectionHeader;
    // With /P the last characters (the newest traffic bytes) are left out.
    const bool all = !(c_.flags & kFlagPrivate);
    // In a private file the range is asked for in two pieces, up to kLastRead and from kAfterLast
    // on, and the gap between them may be missing.
    if (!covered(s, data, all ? kDriverDataBytes : kLastRead) ||
        (!all && !covered(s, data + kAfterLast, kDriverDataBytes - kAfterLast)))
        fail_at(d.offset, "the driver data at " + hex(d.seg) + ":" + hex(d.off) + " (" + std::to_string(kDriverDataBytes) +
                              " bytes" + (all ? "" : " but the last characters, with /P") +
                              ") are not in the capture's memory",
                field + offsetof(driver_rec, header));
    // All 64 KB must fit, so the segment can be C000h to E000h: from E000h the window ends exactly
    // at F0000h.
    if (window < kWindowArea.base || window + kWindowBytes > kWindowArea.end)
        fail_at(d.offset, "the board window " + hex(d.window_seg) + ":0000 (64 KB) lies outside the adapter area "
                          "(C0000h-EFFFFh)", field + offsetof(driver_rec, window_seg));
    // Must come before the loop below, which reads the queues out of these bytes and would see
    // zeros where they are missing.
    if (!covered(s, window, kWindowRecordBytes))
        fail_at(d.offset, "the board window record at " + hex(d.window_seg) + ":0000 (" +
                              std::to_string(kWindowRecordBytes) + " bytes) is not in the capture's memory",
                field + offsetof(driver_rec, window_seg));
    // 0 stands for a board below 1 MB, which has no address to test.
    if (d.board && (d.board < 0x100000 || d.board % kPage || d.board > 0xFFFFF000u))
        fail_at(d.offset, "board memory at " + hex(d.board, 8) + "h: a board above 1 MB lies 4 KB aligned at or above "
                          "100000h", field + offsetof(driver_rec, board));
    // Steps through the 8-byte queue records: the two master queues, then an input and an output
    // queue for each sampled port. Ports without a sample are not looked at.
    for (uint32_t q = 0; q < kChannels + 2 * kQueueBytes * d.samples.size(); q += kQueueBytes) {
        uint16_t start = low_word(s, window + q), size = low_word(s, window + q + 2);
        // Added in 32 bits, since start and size are words whose sum can pass FFFFh. A ring that
        // ends exactly at 10000h is still inside.
        if (uint32_t(start) + size > kWindowBytes)
            fail_at(d.offset, "a ring of " + std::to_string(size) + " bytes at " + hex(start) + "h of the window (queue at "
                              "offset " + std::to_string(q) + ") runs past its 64 KB", field + offsetof(driver_rec, window_seg));
        // The master queues have no sample, so only their extent is checked.
        if (q < kChannels) continue;
        // With the ports starting at 16, q = 72 gives (72 - 16) / 16 = 3 and a remainder of 8: the
        // output queue of port 3. A remainder of 0 is the input queue.
        const DovikSample& p = d.samples[(q - kChannels) / (2 * kQueueBytes)];
        bool input = (q - kChannels) % (2 * kQueueBytes) == 0;
        // Positions count from 0, so one equal to the size is already outside. A ring of size 0
        // has no valid position, and its sample is left unchecked.
        for (uint16_t pos : {input ? p.in_head : p.out_head, input ? p.in_tail : p.out_tail})
            if (size && pos >= size)
                fail_at(d.offset, "port " + std::to_string((q - kChannels) / (2 * kQueueBytes)) + "'s " +
                                      (input ? "input" : "output") + " position " + std::to_string(pos) +
                                      " is past its ring of " + std::to_string(size) + " bytes",
                        field);
    }
    if (d.has_traffic && d.traffic.size() != d.samples.size())
        fail_at(d.offset, "traffic of " + std::to_string(d.traffic.size()) + " ports for samples of " +
                              std::to_string(d.samples.size()), field + offsetof(driver_rec, ports));
}

// A Veldrane driver of a capture: its header captured, its entry point in
// its code (after the header; the replay's 3-byte stub inside the segment).
void Reader::check_veldrane(const CaptureStep& s, const CaptureDriver& d)
{
    const uint64_t h = uint64_t(d.seg) * 16 + d.off, field = d.offset + kSectionHeader;
    if (!covered(s, h, kVeldraneHeaderBytes))
        fail_at(d.offset, "the driver's header at " + hex(d.seg) + ":" + hex(d.off) + " (" +
                              std::to_string(kVeldraneHeaderBytes) + " bytes) is not in the capture's memory",
                field + offsetof(driver_rec, header));
    // Both offsets are in the driver's segment, so they can be compared directly. The 3 bytes of
    // the stub must end by 10000h, which makes FFFDh the last entry point allowed.
    if (uint32_t(d.serial_entry) + kStubBytes > 0x10000 || uint32_t(d.serial_entry) < uint32_t(d.off) + kVeldraneHeaderBytes)
        fail_at(d.offset, "the serial entry point " + hex(d.seg) + ":" + hex(d.serial_entry) +
                              " lies outside the driver's code (after its header, within its segment)",
                field + offsetof(driver_rec, serial_entry));
}

// Every capture's drivers against the machine the replay rebuilds: the
// same drivers in every capture, each checked by its kind; then what the
// replay places of its own.
void Reader::check_machine()
{
    if (c_.steps.empty()) return;
    const CaptureStep& first = c_.steps.front();
    for (const CaptureStep& s : c_.steps) {
        // The count is compared before the loop indexes the first capture's drivers with the same
        // i.
        if (s.drivers.size() != first.drivers.size())
            fail_at(s.offset, "a capture with " + std::to_string(s.drivers.size()) + " drivers after one with " +
                                  std::to_string(first.drivers.size()), s.offset + kSectionHeader);
        for (size_t i = 0; i < s.drivers.size(); ++i) {
            const CaptureDriver& d = s.drivers[i];
            const CaptureDriver& f = first.drivers[i];
            // Drivers are compared by position, so their order must be the same in every capture
            // too. ports and chain_index are not part of the comparison.
            if (d.kind != f.kind || d.off != f.off || d.seg != f.seg || d.window_seg != f.window_seg ||
                d.ptbl_seg != f.ptbl_seg || d.serial_entry != f.serial_entry || d.board != f.board)
                fail_at(d.offset, "the driver differs from the first capture's", d.offset + kSectionHeader);
            if (d.kind == kDovik) check_dovik(s, d);
            else check_veldrane(s, d);
        }
    }
    // The first capture's drivers can stand for all of them, now that the loop has shown them to
    // be the same.
    check_placed(first);
}

// What the replay places of its own (the page table at the Dovik driver's
// ptbl_seg, a stub at each Veldrane entry point): where a replay can place
// it, on nothing captured, on no device header, in no window segment, not
// on each other; and no device header in a window segment.
void Reader::check_placed(const CaptureStep& first)
{
    // A range the replay fills itself, end exclusive, with the section and field that gave its
    // address, so that a refusal points at the value in the file.
    struct Placed {
        uint64_t base, end;
        uint64_t section, field;
        std::string what;
    };
    std::vector<Placed> own;
    for (const CaptureDriver& d : first.drivers) {
        const uint64_t field = d.offset + kSectionHeader;
        if (d.kind == kDovik)
            own.push_back({uint64_t(d.ptbl_seg) * 16, uint64_t(d.ptbl_seg) * 16 + kPtblBytes, d.offset,
                           field + offsetof(driver_rec, ptbl_seg),
                           "the page table at " + hex(d.ptbl_seg) + ":0000 (" + std::to_string(kPtblBytes) + " bytes)"});
        else
            own.push_back({uint64_t(d.seg) * 16 + d.serial_entry, uint64_t(d.seg) * 16 + d.serial_entry + kStubBytes,
                           d.offset, field + offsetof(driver_rec, serial_entry),
                           "the serial entry point " + hex(d.seg) + ":" + hex(d.serial_entry)});
    }
    // The first device header that the range touches, or null. A header is 18 bytes, as DOS lays
    // it out. On plain DOS the chain is not considered and the answer is null. Ranges that only
    // meet end to end do not count, here and in the tests below.
    auto on_header = [this](uint64_t base, uint64_t end) -> const ChainHeader* {
        if (c_.multiuser)
            for (const ChainHeader& h : c_.chain) {
                uint64_t at = uint64_t(h.seg) * 16 + h.off;
                if (base < at + 18 && at < end) return &h;
            }
        return nullptr;
    };
    for (size_t i = 0; i < own.size(); ++i) {
        const Placed& p = own[i];
        // Throws through fail_at, so the first reason found is the one reported and nothing after
        // a call to refuse runs.
        auto refuse = [&](const std::string& why) { fail_at(p.section, p.what + " " + why, p.field); };
        if (!in_low(p.base, p.end)) refuse("lies outside the memory a replay can place (00500h-6FFFFh, C0000h-EFFFFh)");
        // Goes through every capture and not just the first: the drivers are the same in all, but
        // a later capture may hold blocks that the first does not.
        for (const CaptureStep& s : c_.steps)
            for (const CaptureBlock& b : s.blocks)
                if (b.space == kSpaceLow && p.base < b.address + b.bytes.size() && b.address < p.end)
                    refuse("lies on captured memory (the block at " + hex(b.address, 5) + "h)");
        if (const ChainHeader* h = on_header(p.base, p.end))
            refuse("lies on the device header at " + hex(h->seg) + ":" + hex(h->off));
        for (const CaptureDriver& d : first.drivers)
            if (d.kind == kDovik && p.base < uint64_t(d.window_seg) * 16 + kWindowBytes && uint64_t(d.window_seg) * 16 < p.end)
                refuse("lies in the board window segment " + hex(d.window_seg));
        // Looks only at the ranges before this one, so each pair is tested once and none against
        // itself.
        for (size_t k = 0; k < i; ++k)
            if (p.base < own[k].end && own[k].base < p.end) refuse("overlaps " + own[k].what);
    }
    for (const CaptureDriver& d : first.drivers)
        if (d.kind == kDovik)
            if (const ChainHeader* h = on_header(uint64_t(d.window_seg) * 16, uint64_t(d.window_seg) * 16 + kWindowBytes))
                fail_at(d.offset, "the board window segment " + hex(d.window_seg) + " holds the device header at " +
                                      hex(h->seg) + ":" + hex(h->off),
                        d.offset + kSectionHeader + offsetof(driver_rec, window_seg));
}

}  // namespace

bool is_capture_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    // 10 bytes of section header and the 8 of the signature. A shorter file makes the read fail,
    // but gcount still tells how many bytes came.
    char head[18] = {};
    in.read(head, sizeof head);
    // A cut file too: the header section's type, and of the signature what
    // is there (no JSON begins with the byte 01h).
    size_t n = size_t(in.gcount());
    if (n < 2 || head[0] != 1 || head[1] != 0) return false;
    // Compares as much of the signature as there is: a file cut at 13 bytes needs only its first 3
    // to match, and one of 2 to 10 bytes is accepted on its type alone. This is a guess at the
    // kind of file; parse_capture does the real checks.
    return n <= 10 || std::memcmp(head + 10, kSignature, n - 10) == 0;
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
    // Reader fills c as it goes, so after a throw c still holds everything read before the fault.
    try {
        r.run();
    } catch (const CaptureError& e) {
        // Damage found by the walk is kept in preference to a later exception, which may only
        // follow from it.
        if (c.fault.empty()) c.fault = e.what();
    }
    return c;
}

Capture read_capture(const std::string& path, bool lenient)
{
    std::error_code ec;
    // Asked first because some systems let a directory be opened as a file and fail only on
    // reading it. This form of the call does not throw: a path that cannot be examined gives
    // false, and the open below reports it.
    if (std::filesystem::is_directory(path, ec)) throw CaptureError("cannot read capture " + path + ": a directory");
    // Cleared so that a value left by some earlier call is not standing there when the open fails.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw CaptureError("cannot read capture " + path + file_reason());
    std::vector<uint8_t> data;
    char buf[65536];
    // The last, short read sets the stream's fail state but still delivers bytes, so gcount must
    // be asked as well. A file of 70000 bytes comes as 65536 and then 4464; the next read brings
    // nothing and ends the loop.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        data.insert(data.end(), buf, buf + in.gcount());
        // Tested after each piece, so a huge file is given up at most one buffer past the limit
        // and is not read into memory whole.
        if (data.size() > kMaxFileBytes)
            throw CaptureError(path + ": larger than " + std::to_string(kMaxFileBytes >> 20) + " MB, no capture");
    }
    // The loop ends in the same way at the end of the file and on a read error; only bad() tells
    // them apart.
    if (in.bad()) throw CaptureError("cannot read capture " + path + file_reason());
    return parse_capture(data, path, lenient);
}

// Seconds from the first capture to capture n, counted from 0. An n past the last capture gives 0,
// as does n = 0.
double capture_seconds(const Capture& c, size_t n)
{
    if (n >= c.steps.size() || c.steps.empty()) return 0;
    uint64_t ticks = 0;
    for (size_t i = 1; i <= n; ++i) {
        uint32_t a = c.steps[i - 1].ticks, b = c.steps[i].ticks;
        // The BIOS count starts again at midnight. From 10 ticks before the end of the day to tick
        // 20 makes 20 + 10 = 30 ticks. Only one midnight can be seen between two captures: whole
        // days in a longer gap are lost.
        ticks += b >= a ? b - a : b + kTicksPerDay - a;  // past midnight
    }
    // The PC's timer runs at 1193182 Hz and ticks once in 65536 counts, about 18.2 times a second,
    // so 30 ticks are about 1.65 s.
    return double(ticks) * 65536.0 / 1193182.0;
}

size_t traffic_bytes(const Capture& c)
{
    size_t n = 0;
    for (const CaptureStep& s : c.steps)
        for (const CaptureDriver& d : s.drivers) n += d.traffic.size() * sizeof(PortTraffic);
    return n;
}

// Also used on what a lenient parse could save, so each part is printed only if its section was
// read. The list of sections comes last and includes damaged and unknown ones.
std::string capture_info(const Capture& c)
{
    std::string o;
    auto line = [&o](const std::string& s) { o += s + "\n"; };
    // The remainder keeps the text at two digits, whatever value it is given.
    auto two = [](unsigned v) {
        char b[8];
        std::snprintf(b, sizeof b, "%02u", v % 100);
        return std::string(b);
    };
    auto seconds = [](double t) {
        char b[32];
        std::snprintf(b, sizeof b, "%.3f s", t);
        return std::string(b);
    };
    line("capture file " + c.name + ": " + std::to_string(c.file_bytes) + " bytes, format version " +
         std::to_string(c.version) + (c.version > kReaderOwnVersion ? " (newer than this reader's " +
                                                                         std::to_string(kReaderOwnVersion) +
                                                                         ": what it knows is read)"
                                                                   : "") +
         (c.complete ? ", complete" : ", incomplete"));
    line(std::string("options: /N:") + std::to_string(c.count) + " /I:" + std::to_string(c.interval) +
         (c.flags & kFlagLines ? " /L" : "") + (c.flags & kFlagPrivate ? " /P" : "") +
         (c.end_status == 1 ? "; stopped by Esc" : ""));
    size_t traffic = traffic_bytes(c);
    line(c.flags & kFlagPrivate ? "traffic: none (taken with /P)"
         : traffic ? "traffic: " + std::to_string(traffic) + " bytes held, " + std::to_string(sizeof(PortTraffic)) +
                         " a port a capture (the last 75 received, 150 sent, as the dump shows them)"
                   : "traffic: none");
    if (!c.steps.empty()) {
        double total = capture_seconds(c, c.steps.size() - 1);
        // N captures have N - 1 intervals between them. With a single capture the mean is left
        // out, as it would divide by 0.
        line("duration: " + seconds(total) + (c.steps.size() > 1 ? ", mean interval " + seconds(total / double(c.steps.size() - 1)) : ""));
    }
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
        // chain_end comes straight from the file, so it is tested before it indexes the table of
        // endings.
        line("device chain from " + std::string(c.chain_source == 0 ? "SYSDAT devhead" : c.chain_source == 1 ? "DOS's NUL device" : "nowhere") +
             ": " + std::to_string(c.chain.size()) + " headers, " + (c.chain_end < 3 ? ends[c.chain_end] : "?"));
        for (size_t i = 0; i < c.chain.size(); ++i) {
            const ChainHeader& h = c.chain[i];
            std::string name;
            // Bytes 10 to 17 of a device header hold the name of a character device. A block
            // device keeps its unit count in the first of them, so bytes that are not printable
            // ASCII are shown as dots.
            for (int k = 10; k < 18; ++k) {
                uint8_t ch = h.bytes[size_t(k)];
                name += ch >= 0x20 && ch < 0x7F ? char(ch) : '.';
            }
            char n[8];
            std::snprintf(n, sizeof n, "%3zu", i);
            line(std::string("  ") + n + "  " + hex(h.seg) + ":" + hex(h.off) + "  " + name + "  attribute " +
                 hex(uint16_t(h.bytes[4] | h.bytes[5] << 8)) + "h");
        }
    }
    for (size_t n = 0; n < c.steps.size(); ++n) {
        const CaptureStep& s = c.steps[n];
        size_t bytes = 0;
        for (const CaptureBlock& b : s.blocks) bytes += b.bytes.size();
        // Shown counting from 1, while the index stored in the file, and named in fault messages,
        // counts from 0.
        line("capture " + std::to_string(n + 1) + ": " + std::to_string(s.year) + "-" + two(s.month) + "-" + two(s.day) +
             " " + two(s.hour) + ":" + two(s.minute) + ":" + two(s.second) + "." + two(s.hundredths) +
             ", BIOS ticks " + std::to_string(s.ticks) + " (" + seconds(capture_seconds(c, n)) + "), " +
             std::to_string(s.blocks.size()) + " memory blocks, " + std::to_string(bytes) + " bytes");
        for (const CaptureDriver& d : s.drivers) {
            std::string where = hex(d.seg) + ":" + hex(d.off);
            if (d.kind == kDovik)
                line("  Dovik driver at " + where + " (chain_index " + std::to_string(d.chain_index) + "): " +
                     std::to_string(d.ports) + " ports, window " + hex(d.window_seg) + ", page table " + hex(d.ptbl_seg) +
                     ", board " + (d.board ? "at " + hex(d.board, 8) + "h" : std::string("below 1 MB")) + ", " +
                     std::to_string(d.samples.size()) + " port samples" +
                     (d.has_traffic ? ", traffic of " + std::to_string(d.traffic.size()) + " ports" : ", no traffic") +
                     (d.has_lines ? ", line states" : ", no line states"));
            else
                line("  Veldrane driver at " + where + " (chain_index " + std::to_string(d.chain_index) + "): " +
                     std::to_string(d.ports) + " ports, entry " + hex(d.seg) + ":" + hex(d.serial_entry) + ", " +
                     std::to_string(d.diag.size()) + " diagnostic results" +
                     (d.has_msr ? ", modem status" : ", no modem status"));
        }
        if (s.drivers.empty()) line("  no driver");
    }
    line("sections:");
    for (size_t i = 0; i < c.sections.size(); ++i) {
        const CaptureSection& s = c.sections[i];
        char b[160];
        // The offset shown is that of the section's header, while the byte count is that of its
        // body alone.
        std::snprintf(b, sizeof b, "  %4zu  at %8llu  %-13s %6u bytes  CRC %s", i, (unsigned long long)s.offset,
                      section_name(s.type), s.length, s.crc_ok ? "holds" : "DOES NOT HOLD");
        line(b);
    }
    return o;
}

}  // namespace simpc
