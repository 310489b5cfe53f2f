/*
 * Turns the bytes of a capture file into a Capture, refusing what breaks the format, and prints a
 * plain-text account of one. read_capture loads the file for parse_capture, which runs a Reader
 * over it: sections are walked in file order, each CRC checked before its body is read, and the
 * checks across sections follow once the end section has been seen. A broken format throws
 * CaptureError (for the info use it ends up in Capture::fault), while values a replay could not
 * place are listed in Capture::damage and refused for a replay alone. capture_info formats the
 * result through Summary.
 */
#include "simpc/capture/capture.h"
#include "simpc/machine/file_reason.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include "dovikx/driver.h"
#include "simpc/machine/hex.h"
#include "simpc/machine/os.h"
#include "veldrax/veldran.h"

namespace simpc {

namespace capture {

// Does not return null: a type that the format's table lacks gives "unknown", so messages and the
// section listing can use the result without a test.
const char* section_name(uint16_t type)
{
    const section_info* s = section_of(type);
    return s ? s->name : "unknown";
}

}  // namespace capture

namespace {

using namespace capture;

constexpr uint8_t kSignature[8] = {'M', 'P', 'S', 'N', 'A', 'P', 0x1A, 0x00};
constexpr size_t kSectionHeader = sizeof(capture_section_header);
// Counted from the start of the file, which works because the header section is the first: its
// section header, then the field's offset within the body.
constexpr size_t kSignatureAt = kSectionHeader + offsetof(header_rec, signature);

bool known_type(uint16_t type) { return section_of(type) != nullptr; }

// The format's CRC-32 (capture_crc) a byte at a time, by a table: the
// reader's limit is 64 MB.
struct CrcTable {
    uint32_t t[256];
    // Entry i is what eight shifts make of the single byte i. For i = 80h seven shifts bring it
    // down to 1 and the eighth gives EDB88320h itself; for i = 0 the entry stays 0. Being
    // constexpr, the one table kCrc is built at compile time.
    constexpr CrcTable() : t()
    {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
    }
};
constexpr CrcTable kCrc;
uint32_t crc32(const uint8_t* p, size_t n)
{
    // The register starts as all ones and is inverted at the end, as in the common CRC-32 of zip
    // files, so leading zero bytes change the result. With n = 0 the loop does not run and the
    // result is 0, which is the checksum an empty body has to carry.
    uint32_t c = 0xFFFFFFFFu;
    while (n--) c = kCrc.t[(c ^ *p++) & 0xFF] ^ (c >> 8);
    return ~c;
}

// The calendar: days of a month of a year (1980 to 2099: every fourth a leap year, 2000 too).
unsigned days_in(unsigned year, unsigned month)
{
    static constexpr uint8_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Indexed by month - 1, so the month must be 1 to 12 here; Reader::capture tests it before
    // asking for the days. February 2000 gives 29, as 2000 % 4 is 0. The same rule would give 2100
    // a leap day, so the years must stay below that.
    return month == 2 && year % 4 == 0 ? 29 : kDays[month - 1];
}

// The machine a replay rebuilds (low memory, linear addresses): where its
// captured memory, the chain's headers, the page table and the entry stubs
// may lie (above the interrupt table and BIOS data area, below the memory
// the replayed program needs; the adapter area; never video memory or the
// BIOS), and where a Dovik window segment lies (its whole 64 KB in the
// adapter area, as a board's window does).
struct Area {
    // Half-open: end is the first address past the area, so a range may finish exactly on it.
    uint32_t base, end;
};
constexpr Area kLowAreas[] = {{0x00500, 0x70000}, {0xC0000, 0xF0000}};
constexpr Area kWindowArea = {0xC0000, 0xF0000};
constexpr uint32_t kPage = 0x1000;
// The drivers' records as mpsnap read them, by the programs' own layouts
// (dovikx/driver.h, veldrax/veldran.h): in the Dovik driver data last_read
// and last_wrote (the last characters) end at acr_choice; the window
// record: queues of 8 bytes (start, size, head, tail), the master queues at
// 0 and 8, port c's input at 16 + 16c, its output 8 on.
struct Dovik {
    static constexpr uint32_t kNports = offsetof(dovik_driver_data, nports),
                              kWindowSeg = offsetof(dovik_driver_data, window_seg),
                              kPtblSeg = offsetof(dovik_driver_data, ptbl_seg),
                              kAddress = offsetof(dovik_driver_data, address),
                              kBoardEntries = offsetof(dovik_driver_data, board_entries);
};
struct Veldrane {
    static constexpr uint32_t kNports = offsetof(veldrane_driver, nports),
                              kSerialEntry = offsetof(veldrane_driver, serial_entry),
                              kMoreData = offsetof(veldrane_driver, more_data), kCountersBytes = sizeof(extra_struct),
                              kSettingsBytes = sizeof(extra_ports), kPortsAt = offsetof(extra_struct, port),
                              kPortBytes = sizeof(port_struct), kTChar = offsetof(port_struct, t_char),
                              kRChar = offsetof(port_struct, r_char);
};
constexpr uint32_t kWindowBytes = 0x10000, kDriverDataBytes = sizeof(dovik_driver_data),
                   kLastRead = offsetof(dovik_driver_data, last_read), kAcrChoice = offsetof(dovik_driver_data, acr_choice),
                   kChannels = offsetof(dovik, channel), kQueueBytes = sizeof(queue),
                   kWindowRecordBytes = sizeof(dovik);
constexpr uint32_t kVeldraneHeaderBytes = sizeof(veldrane_driver);
constexpr uint32_t kPtblBytes = MultiuserOs::kPtblEntries * 4, kStubBytes = 3;  // the replay's stub: int, retf
constexpr uint32_t kChainHeaderBytes = sizeof(chain_entry::header), kDeviceAttribute = offsetof(device_header, attribute),
                   kDeviceName = offsetof(device_header, name);
// Eight characters each, the width of a device header's name field. check_chain compares exactly 8
// bytes, so a shorter name would have to be padded with blanks.
constexpr char kDovikName[] = "$$DOVIK2", kVeldraneName[] = "VELDRN2$";
constexpr const char* kPlaceable = "(00500h-6FFFFh, C0000h-EFFFFh)";

// The range [base, end) must lie within one single area. 6FFF0h to 70010h fails although it begins
// in the first, and a range reaching from the first area into the second fails too.
bool in_low(uint64_t base, uint64_t end)
{
    for (const Area& a : kLowAreas)
        if (base >= a.base && end <= a.end) return true;
    return false;
}

// Whether [base, base + n) of low memory is all in the capture's blocks.
bool covered(const CaptureStep& s, uint64_t base, uint64_t n)
{
    // The blocks stand in file order, not by address, so the passes repeat until one adds nothing.
    // With blocks at 2000h and 1000h of 1000h bytes each and the range 1F00h + 200h, the first
    // pass takes 100h bytes from the block at 1000h and the second the rest from the block at
    // 2000h. Each step takes at least one byte, so the loop ends; n = 0 counts as covered.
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

// The block of low memory that holds the byte at `at`, or null.
const CaptureBlock* block_at(const CaptureStep& s, uint64_t at)
{
    // At most one block can match once check_step has passed, since it refuses overlaps within a
    // capture. That is why run makes that check before those that look memory up.
    for (const CaptureBlock& b : s.blocks)
        if (b.space == kSpaceLow && b.address <= at && at < b.address + b.bytes.size()) return &b;
    return nullptr;
}
// A byte of low memory as the capture's blocks hold it (covered first).
uint8_t low_byte(const CaptureStep& s, uint64_t at)
{
    const CaptureBlock* b = block_at(s, at);
    // An uncaptured byte reads as 0, the same as a captured 0. Where the difference matters the
    // caller must ask covered first; count_private makes use of the 0 for bytes that were left
    // out.
    return b ? b->bytes[at - b->address] : 0;
}
// Little-endian, and each byte is looked up by itself, so a word may straddle two blocks.
uint16_t low_word(const CaptureStep& s, uint64_t at) { return uint16_t(low_byte(s, at) | low_byte(s, at + 1) << 8); }
uint32_t low_dword(const CaptureStep& s, uint64_t at) { return low_word(s, at) | uint32_t(low_word(s, at + 2)) << 16; }
// Where in the file the byte of low memory at `at` stands (0: in no block).
uint64_t file_offset(const CaptureStep& s, uint64_t at)
{
    const CaptureBlock* b = block_at(s, at);
    // The block's section offset, its section header, the fields ahead of the bytes, then the
    // distance into the block. It leads a message from a machine address back to the byte in the
    // file.
    return b ? b->offset + kSectionHeader + offsetof(memory_rec, bytes) + (at - b->address) : 0;
}

// The reader of each section type but the header (read first, by itself):
// a row here and its function below, Reader::NAME.
#define CAPTURE_SECTION_READERS(X)                                                                            \
    X(kSecOs, os) X(kSecChain, chain) X(kSecCapture, capture) X(kSecMemory, memory) X(kSecDriver, driver)      \
    X(kSecDovikPorts, dovik_ports) X(kSecDovikLines, dovik_lines) X(kSecDovikTraffic, dovik_traffic)           \
    X(kSecVeldraneDiag, veldrane_diag) X(kSecVeldraneMsr, veldrane_msr) X(kSecEnd, end)

// One pass over one file. run sets the members describing the current section (type_, index_,
// start_, body_, len_), and the section readers take their input from these, so they work only
// when called through section(). What they learn goes into the Capture given to the constructor,
// which keeps its partial contents if a refusal is thrown.
class Reader {
public:
    Reader(const std::vector<uint8_t>& d, Capture& c, CaptureUse use) : d_(d), c_(c), use_(use) {}

    void run();

private:
    // A refusal: the file, where (a section, or "the header" / "the end"
    // of the file), the byte offset of the field, what is wrong.
    [[noreturn]] void refuse(const std::string& where, const std::string& what, uint64_t at) const
    {
        // Each refusal goes through here, so the messages share one form: file, place, byte
        // offset, fault. The offset is that of the offending field where there is one, so that it
        // can be found in a hex dump.
        throw CaptureError(c_.name + ": " + where + ", byte offset " + std::to_string(at) + ": " + what);
    }
    std::string here() const
    {
        return "section " + std::to_string(index_) + " (" + section_name(type_) + ")";
    }
    // The section whose header stands at file offset `section`.
    std::string where(uint64_t section) const
    {
        // A binary search, valid because run appends the sections in file order and their offsets
        // therefore rise. Sections of unknown types past the listing limit are not in the list,
        // hence the answer "the file" when nothing matches exactly.
        auto it = std::lower_bound(c_.sections.begin(), c_.sections.end(), section,
                                   [](const CaptureSection& s, uint64_t at) { return s.offset < at; });
        if (it == c_.sections.end() || it->offset != section) return "the file";
        return "section " + std::to_string(it->index) + " (" + section_name(it->type) + ")";
    }
    // For faults found while a section is being read. The checks made after the last section must
    // use fail_at instead, because index_ and type_ no longer name the section they speak of.
    [[noreturn]] void fail(const std::string& what, uint64_t at) const { refuse(here(), what, at); }
    // The fault of the section at file offset `section` (a later check).
    [[noreturn]] void fail_at(uint64_t section, const std::string& what, uint64_t at) const
    {
        refuse(where(section), what, at);
    }
    // A value of a damaged site, in capture n: listed; the replay refuses
    // the first once the file itself holds (run).
    void damage(uint64_t section, size_t capture, const std::string& what, uint64_t at)
    {
        // Nothing is thrown here: reading goes on, so that one run can list many such values. The
        // finished message is stored too, since run throws the first one as it stands and the
        // summary prints them.
        c_.damage.push_back({capture, what, section, at,
                             c_.name + ": " + where(section) + ", byte offset " + std::to_string(at) + ": " + what});
    }
    void need(size_t n) const
    {
        // The offset reported is the end of the body, where the first absent byte would have
        // stood.
        if (n > len_) fail("the body is " + std::to_string(len_) + " bytes, too short for its fields", body_ + len_);
    }
    // The body as its record T: the fields up to `fixed` bytes must be
    // there; what a longer body holds beyond T is a later version's.
    template <class T>
    T rec(size_t fixed = sizeof(T)) const
    {
        // The record starts zeroed and at most sizeof(T) bytes are copied. When `fixed` is smaller
        // than T, the fields beyond the body's end are therefore 0, and the caller must check the
        // length again before using them, as chain does for its entries.
        need(fixed);
        T r{};
        std::memcpy(&r, d_.data() + body_, std::min<size_t>(len_, sizeof r));
        return r;
    }
    // File offset of a field of the body.
    uint64_t at(size_t field) const { return body_ + field; }
    void start();
    void section();
    void header();
#define CAPTURE_DECLARE_READER(type, name) void name();
    CAPTURE_SECTION_READERS(CAPTURE_DECLARE_READER)
#undef CAPTURE_DECLARE_READER
    void close_driver();
    CaptureStep& step(const char* what)
    {
        // Sections attach to the capture begun last, so a memory or driver section has no owner
        // until a first capture section has been read.
        if (c_.steps.empty()) fail(std::string("a ") + what + " section before the first capture section", start_);
        return c_.steps.back();
    }
    // The count that opens a per-port list: the section long enough for
    // that many entries of `entry` bytes after it (checked against the
    // driver's ports once the file is read: check_counts).
    uint16_t port_list(size_t entry) const
    {
        // Two bytes are required for the count itself before it is used. The count has 16 bits and
        // the product is formed in size_t: 16 entries of 12 bytes need a body of 2 + 192 = 194
        // bytes. A longer body is accepted.
        uint16_t n = rec<uint16_t>();
        need(2 + entry * size_t(n));
        return n;
    }
    // The list's entries as the file holds them, after its count.
    template <class T>
    void entries(std::vector<T>& out) const
    {
        const uint16_t n = port_list(sizeof(T));
        out.resize(n);
        // The file's bytes become the elements directly, so T must have exactly the file's layout.
        // The test for 0 avoids handing memcpy the pointer of an empty vector, which may be null.
        if (n) std::memcpy(out.data(), d_.data() + body_ + 2, sizeof(T) * n);
    }
    // The driver a per-port section belongs to: the capture's last, of
    // `kind`, which has no such section yet (and, but for dovik_ports and
    // veldrane_diag, has its first list).
    CaptureDriver& driver(uint8_t kind, const char* what, uint64_t CaptureDriver::*slot, uint64_t CaptureDriver::*after)
    {
        CaptureStep& s = step(what);
        if (s.drivers.empty() || s.drivers.back().kind != kind)
            fail(std::string("a ") + what + " section that does not follow a " +
                     (kind == kDovik ? "Dovik" : "Veldrane") + " driver section",
                 start_);
        CaptureDriver& d = s.drivers.back();
        // A slot holds the file offset of its section and doubles as the "already there" mark. 0
        // can mean "none" because the header section occupies offset 0 and no per-port section can
        // begin there.
        if (d.*slot) fail(std::string("a second ") + what + " section for one driver", start_);
        if (after && !(d.*after))
            fail(std::string("a ") + what + " section before the " +
                     (kind == kDovik ? "dovik_ports" : "veldrane_diag") + " section of its driver",
                 start_);
        // Set before the list itself is read; close_driver, check_counts and the second-section
        // test all go by this offset.
        d.*slot = start_;
        return d;
    }
    void check_step(const CaptureStep& s);
    void check_counts(const CaptureDriver& d);
    void check_machine();
    void check_chain();
    void check_dovik(const CaptureStep& s, size_t n, const CaptureDriver& d);
    void check_veldrane(const CaptureStep& s, size_t n, const CaptureDriver& d);
    void check_placed(const CaptureStep& first);
    void count_private();

    const std::vector<uint8_t>& d_;
    Capture& c_;
    // Decides how strict the reading is. replay refuses a file with listed damage, diagnose leaves
    // the damage in the list, and info also records a CRC fault after the header section instead
    // of throwing.
    CaptureUse use_;
    uint16_t type_ = 0;
    uint64_t index_ = 0, start_ = 0, body_ = 0;
    uint32_t len_ = 0;
    // Distinct 4 KB pages of board memory over the whole file: a page captured again in a later
    // step counts once towards kMaxPages.
    std::set<uint32_t> pages_;
};

// The file's first bytes: the header section's type and its signature,
// before anything else is read.
void Reader::start()
{
    const size_t n = d_.size();
    const std::string head = "the header";
    if (n == 0) refuse(head, "not an MPSNAP capture file: it is empty", 0);
    // A file of the one byte 01h passes this test and is refused further down as too short, so the
    // message fits what is wrong with it.
    if (d_[0] != (kSecHeader & 0xFF) || (n > 1 && d_[1] != kSecHeader >> 8))
        refuse(head, "not an MPSNAP capture file (it does not begin with the header section's type, 0001h)", 0);
    // Compares as much of the signature as the file has. A file cut inside a right signature thus
    // gets the message about its length, and one with wrong bytes there is called no capture at
    // all.
    if (n > kSignatureAt && std::memcmp(d_.data() + kSignatureAt, kSignature, std::min(n - kSignatureAt, sizeof kSignature)))
        refuse(head, "not an MPSNAP capture file (no signature \"MPSNAP\", 1Ah, 00h in its header section)", kSignatureAt);
    if (n < kSignatureAt + sizeof kSignature)
        refuse(head, "too short for a capture file: " + std::to_string(n) + " bytes, where the header section and its "
                     "signature take " + std::to_string(kSignatureAt + sizeof kSignature),
               n);
}

void Reader::run()
{
    start();
    size_t at = 0;
    while (at < d_.size()) {
        type_ = 0;
        // Sections count from 0, the header being 0. The same number is what the end section must
        // state as the sections before it.
        index_ = c_.section_count;
        // Also guards the subtractions further down: once a whole section header is known to fit,
        // d_.size() - at - kSectionHeader cannot go below zero.
        if (d_.size() - at < kSectionHeader)
            refuse("the end", "a cut capture: the file ends " + std::to_string(d_.size() - at) +
                                  " bytes into the 10-byte header of section " + std::to_string(index_),
                   at);
        capture_section_header h;
        std::memcpy(&h, d_.data() + at, sizeof h);
        type_ = h.type;
        ++c_.section_count;
        const bool known = known_type(h.type);
        CaptureSection s;
        s.type = h.type;
        s.length = h.length;
        s.offset = at;
        s.index = index_;
        // Unknown types are listed up to kUnknownListed and merely counted after that, so a file
        // made of a great many tiny unknown sections does not swell the list. Known types are
        // always listed, which where() depends on.
        const bool listed = known || c_.unknown_sections < kUnknownListed;
        if (!known) {
            ++c_.unknown_sections;
            c_.unknown_bytes += kSectionHeader + uint64_t(h.length);
        }
        if (listed) c_.sections.push_back(s);
        // Points into the vector, so it holds only until the next push_back. That happens in the
        // next turn of this loop alone; the section readers do not add to c_.sections.
        CaptureSection* kept = listed ? &c_.sections.back() : nullptr;
        if (c_.complete) fail("a section after the end section", at);
        // Compared with the bytes left rather than by adding the length to the position. The
        // section is already in the list, so a summary can show it as cut even though the refusal
        // ends the reading.
        if (s.length > d_.size() - at - kSectionHeader) {
            if (kept) kept->crc = CaptureSection::kCut;
            fail("a cut capture: its body of " + std::to_string(s.length) + " bytes runs past the end of the file (" +
                     std::to_string(d_.size() - at - kSectionHeader) + " bytes left)",
                 at + offsetof(capture_section_header, length));
        }
        // From here on the readers and their offsets refer to this section; need and rec rely on
        // the body having just been proved to lie in the file.
        start_ = at;
        body_ = at + kSectionHeader;
        len_ = s.length;
        bool ok = crc32(d_.data() + body_, len_) == h.crc;
        if (kept) kept->crc = ok ? CaptureSection::kHolds : CaptureSection::kFails;
        if (!ok) {
            // The header section gets no leniency even for the info use, since its flags and
            // version decide how the rest is understood.
            if (use_ != CaptureUse::info || index_ == 0)
                fail("its CRC-32 does not hold", at + offsetof(capture_section_header, crc));
            // --capture-info: the sections are still listed, their
            // contents no longer read (what follows may depend on the
            // damaged one).
            if (c_.fault.empty())
                c_.fault = c_.name + ": " + here() + ", byte offset " +
                           std::to_string(at + offsetof(capture_section_header, crc)) + ": its CRC-32 does not hold";
        } else if (c_.fault.empty()) {
            // Marked before the call because section() may throw: a section whose reader refused
            // it counts as read, and the listing then shows as unread just those that were never
            // tried.
            if (kept) kept->read = known;
            section();
        }
        at = body_ + len_;
    }
    type_ = 0;
    // After a recorded CRC fault later sections were not read, so the end mark and the
    // cross-checks would complain about consequences of that one fault.
    if (!c_.fault.empty()) return;
    if (!c_.complete)
        refuse("the end", "a cut capture: the file ends after section " + std::to_string(c_.section_count - 1) +
                              " with no end section",
               d_.size());
    // The order matters. Overlaps go first, so that each address has one block at most; the
    // drivers are tied to the chain next; check_machine then reads the tables in captured memory,
    // and count_private follows pointers whose targets it has shown to be captured.
    for (const CaptureStep& s : c_.steps) check_step(s);
    check_chain();
    check_machine();
    count_private();
    // Left to the very end, so a broken format is reported before a damaged value, and
    // Capture::damage is complete by the time the first entry is thrown.
    if (use_ == CaptureUse::replay && !c_.damage.empty()) throw CaptureError(c_.damage.front().message);
}

void Reader::section()
{
    // start() has already checked that the file begins with the header's type, so the first
    // section goes to header() without a look in the table.
    if (index_ == 0) return header();
    using Fn = void (Reader::*)();
    static constexpr struct {
        uint16_t type;
        Fn read;
    } kReaders[] = {
#define CAPTURE_READER_ROW(type, name) {type, &Reader::name},
        CAPTURE_SECTION_READERS(CAPTURE_READER_ROW)
#undef CAPTURE_READER_ROW
    };
    // A reader for every section of the format's table.
    static_assert([] {
        // Looks for a row for each type of the format, the header excepted because it is read
        // separately. A type added to the format without a reader stops the build here instead of
        // being skipped as unknown at run time.
        for (const section_info& t : kSections) {
            bool read = t.type == kSecHeader;
            for (const auto& r : kReaders) read = read || r.type == t.type;
            if (!read) return false;
        }
        // With each type found above, equal counts leave no room for a surplus row in the reader
        // table; the 1 stands for the header.
        return std::size(kReaders) + 1 == std::size(kSections);
    }(), "a section of the format without its reader");
    if (type_ == kSecHeader) fail("a second header section", start_);
    for (const auto& r : kReaders)
        if (r.type == type_) return (this->*r.read)();
    // A section of a later version: skipped.
}

void Reader::header()
{
    header_rec h = rec<header_rec>();
    c_.version = h.version;
    c_.reader_version = h.reader_version;
    c_.flags = h.flags;
    c_.count = h.count;
    c_.interval = h.interval;
    if (h.version == 0) fail("format version 0: there is no such version", at(offsetof(header_rec, version)));
    // This range is settled before the two comparisons with the reader's own version, so that
    // those can take it as given that reader_version does not exceed version.
    if (h.reader_version == 0 || h.reader_version > h.version)
        fail("reader version " + std::to_string(h.reader_version) + " (1 to the file's version, " +
                 std::to_string(h.version) + ")",
             at(offsetof(header_rec, reader_version)));
    // The file says how old a reader may be and still understand it. A newer version passes as
    // long as its reader version does not exceed this reader's; unknown sections and longer bodies
    // are then skipped over.
    if (h.reader_version > kReaderOwnVersion)
        fail("a capture of format version " + std::to_string(h.version) + " that needs a reader of version " +
                 std::to_string(h.reader_version) + "; this one reads version " + std::to_string(kReaderOwnVersion) +
                 ": a newer simpc reads it",
             at(offsetof(header_rec, reader_version)));
    if (h.version < kReaderOwnVersion)
        fail("a capture of format version " + std::to_string(h.version) + " (an older mpsnap); this reader reads " +
                 "version " + std::to_string(kReaderOwnVersion) + ": take the capture again with this mpsnap",
             at(offsetof(header_rec, version)));
    // Flags are checked strictly only for the version known here; a later version may give the
    // other bits a meaning.
    if (h.version == kReaderOwnVersion && (h.flags & ~(kFlagLines | kFlagPrivate)))
        fail("flags " + hex(h.flags) + "h: bits 2 to 15 are not used by format version " + std::to_string(h.version),
             at(offsetof(header_rec, flags)));
    if (h.count < 1 || h.count > kMaxCaptures)
        fail("a count of " + std::to_string(h.count) + " captures asked for (1 to " + std::to_string(kMaxCaptures) + ")",
             at(offsetof(header_rec, count)));
    if (h.interval < 1 || h.interval > kMaxInterval)
        fail("an interval of " + std::to_string(h.interval) + " s (1 to " + std::to_string(kMaxInterval) + ")",
             at(offsetof(header_rec, interval)));
}

void Reader::os()
{
    // The three conditions fix the place: no os section yet, no chain, no capture. chain() in turn
    // requires this section, and capture() requires the chain, so the order os, chain, captures is
    // enforced step by step.
    if (c_.has_os || c_.has_chain || !c_.steps.empty())
        fail("an os section out of place (once, after the header, before the chain)", start_);
    os_rec o = rec<os_rec>();
    c_.has_os = true;
    if (o.multiuser > 1) fail("multiuser " + std::to_string(o.multiuser) + " (0 plain DOS, 1 the multiuser system)", at(offsetof(os_rec, multiuser)));
    // Source 0 and the multiuser system go together in both directions: multiuser 1 with source 1
    // is refused, and so is multiuser 0 with source 0. The test relies on multiuser having been
    // limited to 0 or 1 just before.
    if (o.chain_source > 2 || (o.chain_source == 0) != (o.multiuser == 1))
        fail("chain source " + std::to_string(o.chain_source) + (o.multiuser ? " under the multiuser system (0 SYSDAT's devhead)"
                                                                              : " on plain DOS (1 DOS's NUL device, 2 none)"),
             at(offsetof(os_rec, chain_source)));
    c_.multiuser = o.multiuser != 0;
    c_.chain_source = o.chain_source;
    c_.probe_ax = o.probe_ax;
    c_.dos_version = o.dos_version;
    c_.sysdat_seg = o.sysdat_seg;
    c_.first_off = o.first.off;
    c_.first_seg = o.first.seg;
    // A segment is 16 bytes, so segment 0060h begins at 00600h. The address concerns the file as a
    // whole and not one capture, hence kWholeFile in place of a capture number.
    if (c_.multiuser && !in_low(uint64_t(o.sysdat_seg) * 16, uint64_t(o.sysdat_seg) * 16 + MultiuserOs::kSysdatSize))
        damage(start_, SiteDamage::kWholeFile, "SYSDAT at " + hex(o.sysdat_seg) + ":0000 lies outside the memory a replay can place " + kPlaceable,
               at(offsetof(os_rec, sysdat_seg)));
}

void Reader::chain()
{
    if (!c_.has_os || c_.has_chain || !c_.steps.empty())
        fail("a chain section out of place (once, after the os section, before the captures)", start_);
    c_.has_chain = true;
    // Only the fields before the entries are demanded at first, because a short chain makes the
    // body shorter than chain_rec. The room for the entries is checked once the count is known to
    // be within the array.
    chain_rec h = rec<chain_rec>(offsetof(chain_rec, entry));
    c_.chain_end = h.end;
    if (h.count > kMaxHeaders)
        fail(std::to_string(h.count) + " headers, more than " + std::to_string(kMaxHeaders), at(offsetof(chain_rec, count)));
    // End 1 means the walk gave up at the limit, so it is believable only with a full list. Ends 0
    // and 2 may come with any count up to the limit.
    if (h.end > 2 || (h.end == 1 && h.count != kMaxHeaders))
        fail("the walk's end " + std::to_string(h.end) + " after " + std::to_string(h.count) +
                 " headers (0 segment FFFFh, 1 more than " + std::to_string(kMaxHeaders) + " headers, with " +
                 std::to_string(kMaxHeaders) + " in the section; 2 a loop)",
             at(offsetof(chain_rec, end)));
    need(offsetof(chain_rec, entry) + sizeof(chain_entry) * size_t(h.count));
    for (uint16_t i = 0; i < h.count; ++i) {
        const uint64_t field = at(offsetof(chain_rec, entry) + sizeof(chain_entry) * i);
        const ChainHeader ch = h.entry[i];
        // Each header where the one before points (the walk's own step), the first at os.first.
        const capture_far from = i ? capture_far{uint16_t(c_.chain.back().header[0] | c_.chain.back().header[1] << 8),
                                                 uint16_t(c_.chain.back().header[2] | c_.chain.back().header[3] << 8)}
                                   : capture_far{c_.first_off, c_.first_seg};
        // A DOS device header opens with the far pointer to the next one, offset word first: bytes
        // 34h 12h 00h C8h lead to C800:1234. Offset and segment are compared separately, so
        // another seg:off pair for the same linear address is refused.
        if (from.off != ch.address.off || from.seg != ch.address.seg)
            fail("header " + std::to_string(i) + " at " + hex(ch.address.seg) + ":" + hex(ch.address.off) + ", where " +
                     (i ? "the header before it points to " : "the os section's first header is ") + hex(from.seg) + ":" +
                     hex(from.off),
                 field);
        // Formed in 64 bits and without wrapping at 1 MB: FFFF:0010 gives 100000h, which in_low
        // then rejects instead of taking it for address 0.
        uint64_t lin = uint64_t(ch.address.seg) * 16 + ch.address.off;
        if (c_.multiuser && !in_low(lin, lin + kChainHeaderBytes))
            damage(start_, SiteDamage::kWholeFile, "device header " + hex(ch.address.seg) + ":" + hex(ch.address.off) +
                                                       " lies outside the memory a replay can place " + kPlaceable,
                   field);
        // Pushed inside the loop because the next turn reads its expected address from
        // chain.back().
        c_.chain.push_back(ch);
    }
}

void Reader::capture()
{
    if (!c_.has_chain) fail("a capture section before the os and chain sections", start_);
    // A new capture ends the section list of the last driver of the one before. This must run
    // before the new step is added, as close_driver looks at the last step.
    close_driver();
    if (c_.steps.size() >= kMaxCaptures) fail("more than " + std::to_string(kMaxCaptures) + " captures", start_);
    CaptureStep s;
    // Assigns just the record part of the step; its offset and its lists of blocks and drivers are
    // not touched by this.
    static_cast<capture_rec&>(s) = rec<capture_rec>();
    const capture_rec& r = s;
    s.offset = start_;
    // Indices run 0, 1, 2 without a gap, so a capture's index is also its place in c_.steps.
    if (s.index != c_.steps.size())
        fail("capture " + std::to_string(s.index) + " where capture " + std::to_string(c_.steps.size()) + " comes next",
             at(offsetof(capture_rec, index)));
    // capture_seconds adds a day's ticks when a count falls below the one before; with each count
    // below kTicksPerDay that sum cannot go negative.
    if (r.ticks >= kTicksPerDay)
        fail("BIOS ticks " + std::to_string(r.ticks) + ", past a day's " + std::to_string(kTicksPerDay),
             at(offsetof(capture_rec, ticks)));
    if (r.year < 1980 || r.year > 2099)
        fail("DOS date: the year " + std::to_string(r.year) + " (1980 to 2099)", at(offsetof(capture_rec, year)));
    // Must come before the check of the day, because days_in uses the month as an array index.
    if (r.month < 1 || r.month > 12)
        fail("DOS date: the month " + std::to_string(r.month) + " (1 to 12)", at(offsetof(capture_rec, month)));
    if (r.day < 1 || r.day > days_in(r.year, r.month))
        fail("DOS date " + std::to_string(r.year) + "-" + std::to_string(r.month) + "-" + std::to_string(r.day) +
                 ": that month has " + std::to_string(days_in(r.year, r.month)) + " days",
             at(offsetof(capture_rec, day)));
    if (r.hour > 23) fail("DOS time: the hour " + std::to_string(r.hour) + " (0 to 23)", at(offsetof(capture_rec, hour)));
    if (r.minute > 59) fail("DOS time: the minute " + std::to_string(r.minute) + " (0 to 59)", at(offsetof(capture_rec, minute)));
    if (r.second > 59) fail("DOS time: the second " + std::to_string(r.second) + " (0 to 59)", at(offsetof(capture_rec, second)));
    if (r.hundredths > 99)
        fail("DOS time: the hundredths " + std::to_string(r.hundredths) + " (0 to 99)", at(offsetof(capture_rec, hundredths)));
    c_.steps.push_back(std::move(s));
}

void Reader::memory()
{
    CaptureStep& s = step("memory");
    if (s.blocks.size() >= kMaxBlocks)
        fail("more than " + std::to_string(kMaxBlocks) + " memory sections in one capture", start_);
    memory_rec m = rec<memory_rec>(offsetof(memory_rec, bytes));
    CaptureBlock b;
    b.address = m.address;
    b.space = m.space;
    b.offset = start_;
    // Cannot wrap below zero, as rec has just required the body to hold the fields ahead of the
    // bytes. A body with nothing after them gives n = 0 and is refused, so no block is ever empty.
    uint32_t n = len_ - uint32_t(offsetof(memory_rec, bytes));
    if (n == 0 || n > kMaxBlock)
        fail(std::to_string(n) + " bytes of memory (1 to 4096 a section)", start_ + offsetof(capture_section_header, length));
    // Exclusive, and 64 bits wide so that a block near the top of the 32-bit range does not wrap
    // to a small address.
    uint64_t end = uint64_t(b.address) + n;
    if (b.space == kSpaceLow) {
        if (end > 0x100000)
            fail("memory at " + hex(b.address, 5) + "h-" + hex(end - 1, 5) + "h lies past the first megabyte in the "
                 "low-memory space",
                 at(offsetof(memory_rec, address)));
        // Memory in the wrong place is a damaged value and not a broken file: the block is still
        // stored and can be read by the other checks and the diagnosis.
        if (!in_low(b.address, end)) {
            std::string what = "memory at " + hex(b.address, 5) + "h-" + hex(end - 1, 5) + "h ";
            // The tests run in this order so that a block crossing a border gets one reason:
            // 9F800h-A07FFh is said to overlap video memory. What none of them catches begins or
            // ends in 70000h-9FFFFh.
            if (b.address < 0xC0000 && end > 0xA0000) what += "overlaps video memory (A0000h-BFFFFh)";
            else if (end > 0xF0000) what += "overlaps the BIOS (F0000h-FFFFFh)";
            else if (b.address < 0x500) what += "overlaps the interrupt table and the BIOS data (below 500h)";
            else what += "lies in the program's memory (70000h-9FFFFh)";
            damage(start_, c_.steps.size() - 1, what + ", where a replay places none", at(offsetof(memory_rec, address)));
        }
    } else if (b.space == kSpaceBoard) {
        if (b.address < 0x100000)
            fail("board memory at " + hex(b.address, 5) + "h lies below 1 MB", at(offsetof(memory_rec, address)));
        // end - 1 is the last byte, so a full page at 100000h (last byte 100FFFh) passes, while
        // 100800h with 1000h bytes reaches 1017FFh and is refused.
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
    // Called before the new driver is pushed, while drivers.back() is still the one whose lists
    // must be complete.
    close_driver();
    driver_rec r = rec<driver_rec>();
    if (r.kind != kDovik && r.kind != kVeldrane)
        fail("driver kind " + std::to_string(r.kind) + " (1 Dovik, 2 Veldrane)", at(offsetof(driver_rec, kind)));
    if (!c_.multiuser)
        fail("a driver on plain DOS (the drivers are looked for under the multiuser system only)", at(offsetof(driver_rec, kind)));
    // One driver of each kind is the most a capture can hold, so the kind alone identifies a
    // driver within a capture.
    for (const CaptureDriver& o : s.drivers)
        if (o.kind == r.kind) fail("a second driver of the same kind in one capture", at(offsetof(driver_rec, kind)));
    CaptureDriver dr;
    // Copies the record fields into the driver; the section offsets and lists that belong to it
    // are filled by the per-port sections that follow.
    static_cast<driver_rec&>(dr) = r;
    dr.offset = start_;
    s.drivers.push_back(dr);
}

// The per-port sections every driver has (and with /L its line states),
// when the next driver, capture or the end begins.
void Reader::close_driver()
{
    // Nothing to close before the first capture, or in a capture that has had no driver section.
    if (c_.steps.empty() || c_.steps.back().drivers.empty()) return;
    const CaptureDriver& d = c_.steps.back().drivers.back();
    const bool lines = c_.flags & kFlagLines;
    // Names the first list that is absent: the ports or diagnostic list is required for each
    // driver, the line states only if the header's flag says they were taken. Traffic is not
    // demanded, since a file may lawfully lack it.
    const char* missing = d.kind == kDovik ? (!d.ports_offset ? "dovik_ports" : lines && !d.lines_offset ? "dovik_lines" : nullptr)
                                           : (!d.diag_offset ? "veldrane_diag" : lines && !d.msr_offset ? "veldrane_msr" : nullptr);
    if (missing)
        fail_at(d.offset, std::string("the driver has no ") + missing + " section (it comes after the driver section, " +
                              "before the next driver, capture or end section" + (lines ? ", and with /L both lists" : "") + ")",
                d.offset + kSectionHeader + offsetof(driver_rec, kind));
}

void Reader::dovik_ports()
{
    entries(driver(kDovik, "dovik_ports", &CaptureDriver::ports_offset, nullptr).samples);
}

void Reader::dovik_lines()
{
    // The flag and the section must agree both ways: without the flag the section is refused here,
    // with the flag its absence is refused by close_driver.
    if (!(c_.flags & kFlagLines)) fail("a dovik_lines section in a file taken without /L (header flags bit 0)", start_);
    CaptureDriver& dr = driver(kDovik, "dovik_lines", &CaptureDriver::lines_offset, &CaptureDriver::ports_offset);
    entries(dr.lines);
    dr.has_lines = true;
    for (size_t i = 0; i < dr.lines.size(); ++i) {
        const line_state& l = dr.lines[i];
        const uint64_t field = at(offsetof(dovik_lines_rec, port) + sizeof(line_state) * i);
        if (l.result > kResultNotAsked)
            fail("line-state result " + std::to_string(l.result) + " (0 to 4)", field + offsetof(line_state, result));
        // Bits carry meaning only with a reply. 15h with result 0 passes (all three lines), 02h is
        // refused as no line's bit, and 01h with result 3 is refused because nothing was answered.
        if (l.bits & ~kLineBits || (l.result != kResultReplied && l.bits))
            fail("line-state bits " + hex(l.bits, 2) + "h" + (l.result != kResultReplied ? " without a reply (0)" : " (01h, 04h, 10h)"),
                 field + offsetof(line_state, bits));
    }
}

void Reader::dovik_traffic()
{
    // A file that declares itself private must not hold traffic, so this is a refusal and not a
    // listed damage.
    if (c_.flags & kFlagPrivate)
        fail("traffic in a file taken with /P (private: none)", start_);
    CaptureDriver& dr = driver(kDovik, "dovik_traffic", &CaptureDriver::traffic_offset, &CaptureDriver::ports_offset);
    entries(dr.traffic);
    dr.has_traffic = true;
}

void Reader::veldrane_diag()
{
    CaptureDriver& dr = driver(kVeldrane, "veldrane_diag", &CaptureDriver::diag_offset, nullptr);
    entries(dr.diag);
    dr.has_diag = true;
    for (size_t i = 0; i < dr.diag.size(); ++i) {
        const diag_result& r = dr.diag[i];
        const uint64_t field = at(offsetof(veldrane_diag_rec, port) + sizeof(diag_result) * i);
        if (r.result != kDiagAnswered && r.result != kDiagNotOffered)
            fail("diagnostic result " + hex(r.result) + "h (FFFFh answered, 0 not offered)", field + offsetof(diag_result, result));
        // ORs the four bytes to test them for zero at once; bytes beside "not offered" would be an
        // answer nobody gave.
        if (r.result == kDiagNotOffered && (r.bytes[0] | r.bytes[1] | r.bytes[2] | r.bytes[3]))
            fail("diagnostic bytes without an answer (0 when not offered)", field + offsetof(diag_result, bytes));
    }
}

void Reader::veldrane_msr()
{
    if (!(c_.flags & kFlagLines)) fail("a veldrane_msr section in a file taken without /L (header flags bit 0)", start_);
    CaptureDriver& dr = driver(kVeldrane, "veldrane_msr", &CaptureDriver::msr_offset, &CaptureDriver::diag_offset);
    entries(dr.msr);
    dr.has_msr = true;
    for (size_t i = 0; i < dr.msr.size(); ++i)
        if (dr.msr[i] > 0xFF && dr.msr[i] != kMsrNotAsked)
            fail("modem status " + hex(dr.msr[i]) + "h (0 to 255, or FF00h not asked)", at(offsetof(veldrane_msr_rec, port) + 2 * i));
}

void Reader::end()
{
    // The end section closes the last driver of the last capture, which has neither a next driver
    // nor a next capture to do it.
    close_driver();
    end_rec e = rec<end_rec>();
    c_.end_status = e.status;
    if (e.captures != c_.steps.size())
        fail("it counts " + std::to_string(e.captures) + " captures, the file has " + std::to_string(c_.steps.size()),
             at(offsetof(end_rec, captures)));
    // index_ is this section's own number and so equals the count of those before it, the header
    // and skipped unknown ones included. An end section that is the ninth has index 8 and must say
    // 8.
    if (e.sections != index_)
        fail("it counts " + std::to_string(e.sections) + " sections before it, the file has " + std::to_string(index_),
             at(offsetof(end_rec, sections)));
    // Guarantees the later checks at least one step: check_machine takes steps.front() without
    // asking.
    if (c_.steps.empty()) fail("no capture in the file (mpsnap takes its first at once)", at(offsetof(end_rec, captures)));
    if (e.status > 1) fail("status " + std::to_string(e.status) + " (0 all taken, 1 stopped by Esc)", at(offsetof(end_rec, status)));
    // Status 0 and a full count must go together: 10 of 10 with status 0 passes, 7 of 10 with
    // status 0 is refused, and so is 10 of 10 with status 1.
    if ((e.status == 0) != (e.captures == c_.count))
        fail(std::to_string(e.captures) + " of the " + std::to_string(c_.count) + " captures asked for, with status " +
                 std::to_string(e.status) + (e.status ? " (stopped by Esc: fewer than asked for)" : " (all taken)"),
             at(offsetof(end_rec, status)));
    c_.complete = true;
}

// Within one capture no two blocks overlap.
void Reader::check_step(const CaptureStep& s)
{
    // Sorted through pointers, so the blocks keep the file's order in the step.
    std::vector<const CaptureBlock*> v;
    for (const CaptureBlock& b : s.blocks) v.push_back(&b);
    std::sort(v.begin(), v.end(), [](const CaptureBlock* a, const CaptureBlock* b) {
        return a->space != b->space ? a->space < b->space : a->address < b->address;
    });
    for (size_t i = 1; i < v.size(); ++i) {
        const CaptureBlock& a = *v[i - 1];
        const CaptureBlock& b = *v[i];
        // Comparing neighbours is enough, because the blocks are sorted and none is empty: if each
        // begins at or after the end of the one before, no other pair can meet. 1000h bytes at
        // 1000h and a block at 2000h only touch and pass.
        if (a.space == b.space && uint64_t(a.address) + a.bytes.size() > b.address)
            fail_at(b.offset,
                    "memory at " + hex(b.address, 5) + "h overlaps the block at " + hex(a.address, 5) +
                        "h (section at byte offset " + std::to_string(a.offset) + ") of the same capture",
                    b.offset + kSectionHeader + offsetof(memory_rec, address));
    }
}

// Each driver's lists hold its ports (as many as its tables have).
void Reader::check_counts(const CaptureDriver& d)
{
    // The lists follow the driver's port count but stop at the size of its tables, so a driver
    // claiming more ports than that is expected to have a full table's worth of entries.
    const size_t ports = std::min<size_t>(d.ports, d.kind == kDovik ? kMaxDovikPorts : kMaxVeldranePorts);
    auto list = [&](uint64_t section, size_t n, const char* what) {
        // A section offset of 0 means the list was not in the file; whether it had to be is
        // close_driver's matter.
        if (section && n != ports)
            fail_at(section, std::to_string(n) + " " + what + " for a driver of " + std::to_string(d.ports) + " ports (" +
                                 std::to_string(ports) + " entries)",
                    section + kSectionHeader);
    };
    list(d.ports_offset, d.samples.size(), "port samples");
    list(d.lines_offset, d.lines.size(), "line states");
    list(d.traffic_offset, d.traffic.size(), "ports' traffic");
    list(d.diag_offset, d.diag.size(), "diagnostic results");
    list(d.msr_offset, d.msr.size(), "modem states");
}

// Under the multiuser system each driver is the chain's header at its
// chain_index, of its name.
void Reader::check_chain()
{
    for (const CaptureStep& s : c_.steps)
        for (const CaptureDriver& d : s.drivers) {
            const uint64_t field = d.offset + kSectionHeader;
            // Tested first because the index is used on the chain right after. The device header
            // found there must then agree in address and in name with what the driver section
            // says.
            if (d.chain_index >= c_.chain.size())
                fail_at(d.offset, "chain index " + std::to_string(d.chain_index) + " in a chain of " +
                                      std::to_string(c_.chain.size()) + " headers",
                        field + offsetof(driver_rec, chain_index));
            const ChainHeader& h = c_.chain[d.chain_index];
            if (h.address.seg != d.header.seg || h.address.off != d.header.off)
                fail_at(d.offset, "the driver at " + hex(d.header.seg) + ":" + hex(d.header.off) + ", where chain header " +
                                      std::to_string(d.chain_index) + " lies at " + hex(h.address.seg) + ":" + hex(h.address.off),
                        field + offsetof(driver_rec, header));
            const char* name = d.kind == kDovik ? kDovikName : kVeldraneName;
            // Exactly 8 bytes, since the name field of a device header has no terminator.
            if (std::memcmp(h.header + kDeviceName, name, 8) != 0)
                fail_at(d.offset, std::string("chain header ") + std::to_string(d.chain_index) + " is not named " + name,
                        field + offsetof(driver_rec, chain_index));
        }
}

// The Dovik driver of capture n: its data and window record captured and
// the values they give twice (ports, window and page-table segments, the
// board's address) as the driver section gives them; then its site's
// values: its window segment in the adapter area, its board's memory 4 KB
// aligned at or above 1 MB, every ring within the window segment and each
// sample's positions within its rings.
void Reader::check_dovik(const CaptureStep& s, size_t n, const CaptureDriver& d)
{
    const uint64_t data = uint64_t(d.header.seg) * 16 + d.header.off, window = uint64_t(d.window_seg) * 16;
    const uint64_t field = d.offset + kSectionHeader;
    // With /P the last characters (the newest traffic bytes) are left out.
    const bool all = !(c_.flags & kFlagPrivate);
    // With /P the driver data come as two stretches, up to last_read and from acr_choice on, and
    // the gap between them is not asked for. Without /P the whole record must be there.
    if (!covered(s, data, all ? kDriverDataBytes : kLastRead) ||
        (!all && !covered(s, data + kAcrChoice, kDriverDataBytes - kAcrChoice)))
        fail_at(d.offset, "the driver data at " + hex(d.header.seg) + ":" + hex(d.header.off) + " (" + std::to_string(kDriverDataBytes) +
                              " bytes" + (all ? "" : " but the last characters, with /P") +
                              ") are not in the capture's memory",
                field + offsetof(driver_rec, header));
    // Compares a value read from captured memory with its copy in the driver section and quotes
    // the offsets of both, so that either can be inspected. A mismatch means the file contradicts
    // itself, hence a refusal and not damage.
    auto twice = [&](uint32_t in_data, uint32_t in_section, uint64_t data_at, size_t section_field, const char* what) {
        if (in_data != in_section)
            fail_at(d.offset, std::string("the driver section's ") + what + " " + hex(in_section) + "h, where the driver data " +
                                  "(byte offset " + std::to_string(file_offset(s, data_at)) + ") hold " + hex(in_data) + "h",
                    field + section_field);
    };
    twice(low_byte(s, data + Dovik::kNports), d.ports, data + Dovik::kNports, offsetof(driver_rec, ports), "ports");
    twice(low_word(s, data + Dovik::kWindowSeg), d.window_seg, data + Dovik::kWindowSeg, offsetof(driver_rec, window_seg),
          "window_seg");
    twice(low_word(s, data + Dovik::kPtblSeg), d.ptbl_seg, data + Dovik::kPtblSeg, offsetof(driver_rec, ptbl_seg), "ptbl_seg");
    // Below 16 the board has no memory above 1 MB and the section must say 0. Otherwise its base
    // is the first page-table entry without the low 12 bits, which on the x86 hold flags:
    // 00F00067h gives 00F00000h.
    const bool above = low_byte(s, data + Dovik::kAddress) >= 16;
    twice(above ? low_dword(s, data + Dovik::kBoardEntries) & ~(kPage - 1) : 0, d.board,
          data + (above ? Dovik::kBoardEntries : Dovik::kAddress), offsetof(driver_rec, board), "board");
    if (!covered(s, window, kWindowRecordBytes))
        fail_at(d.offset, "the board window record at " + hex(d.window_seg) + ":0000 (" +
                              std::to_string(kWindowRecordBytes) + " bytes) is not in the capture's memory",
                field + offsetof(driver_rec, window_seg));

    // The window is a whole 64 KB segment, so segments C000h to E000h fit: E0000h + 10000h ends
    // exactly at F0000h, and E001h is already too high.
    if (window < kWindowArea.base || window + kWindowBytes > kWindowArea.end)
        damage(d.offset, n, "the board window " + hex(d.window_seg) + ":0000 (64 KB) lies outside the adapter area "
                            "(C0000h-EFFFFh)", field + offsetof(driver_rec, window_seg));
    // A board of 0 stands for one below 1 MB, which has no high address to check.
    if (d.board && (d.board < 0x100000 || d.board % kPage || d.board > 0xFFFFF000u))
        damage(d.offset, n, "board memory at " + hex(d.board, 8) + "h: a board above 1 MB lies 4 KB aligned at or above "
                            "100000h", field + offsetof(driver_rec, board));
    // Steps through the window record queue by queue: the two master queues, then input and output
    // for each sampled port. With kChannels at 16, q = 40 gives port (40 - 16) / 16 = 1, and the
    // remainder 8 makes it the output queue. check_counts has run by now, so the samples match the
    // driver's ports.
    for (uint32_t q = 0; q < kChannels + 2 * kQueueBytes * d.samples.size(); q += kQueueBytes) {
        uint16_t start = low_word(s, window + q), size = low_word(s, window + q + 2);
        const bool master = q < kChannels;
        const size_t port = master ? 0 : (q - kChannels) / (2 * kQueueBytes);
        const bool input = master ? q == 0 : (q - kChannels) % (2 * kQueueBytes) == 0;
        const std::string queue = master ? std::string(input ? "the master input queue" : "the master output queue")
                                         : "port " + std::to_string(port) + "'s " + (input ? "input" : "output") + " queue";
        // Summed in 32 bits: FF00h + 0200h is 10100h and too long, where a 16-bit sum would wrap
        // to 0100h. A ring ending exactly at 10000h fits. A ring that does not fit is reported
        // once and its positions are not tried.
        if (uint32_t(start) + size > kWindowBytes) {
            damage(d.offset, n, queue + ": a ring of " + std::to_string(size) + " bytes at " + hex(start) +
                                    "h of the window runs past its 64 KB", file_offset(s, window + q));
            continue;
        }
        if (master || !size) continue;  // a ring of 0 bytes has no position to check
        const DovikSample& p = d.samples[port];
        const uint16_t head = input ? p.in_head : p.out_head, tail = input ? p.in_tail : p.out_tail;
        const size_t first = input ? offsetof(port_sample, in_head) : offsetof(port_sample, out_head);
        for (int k = 0; k < 2; ++k) {
            uint16_t pos = k ? tail : head;
            // Positions count from 0, so a ring of 1024 bytes allows 0 to 1023. The fault is
            // charged to the dovik_ports section, where the sample stands, and the offset takes
            // the tail word to follow its head directly.
            if (pos >= size)
                damage(d.ports_offset, n, queue + ": its " + (k ? "tail " : "head ") + std::to_string(pos) +
                                              " is past its ring of " + std::to_string(size) + " bytes",
                       d.ports_offset + kSectionHeader + offsetof(dovik_ports_rec, port) + sizeof(port_sample) * port +
                           first + 2 * size_t(k));
        }
    }
}

// The Veldrane driver of capture n: its header and tables captured, the
// ports and entry point as the header gives them; its entry point in its
// code (after the header; the replay's 3-byte stub inside the segment).
void Reader::check_veldrane(const CaptureStep& s, size_t n, const CaptureDriver& d)
{
    const uint64_t seg = uint64_t(d.header.seg) * 16, h = seg + d.header.off, field = d.offset + kSectionHeader;
    if (!covered(s, h, kVeldraneHeaderBytes))
        fail_at(d.offset, "the driver's header at " + hex(d.header.seg) + ":" + hex(d.header.off) + " (" +
                              std::to_string(kVeldraneHeaderBytes) + " bytes) is not in the capture's memory",
                field + offsetof(driver_rec, header));
    if (low_byte(s, h + Veldrane::kNports) != d.ports)
        fail_at(d.offset, "the driver section's ports " + std::to_string(d.ports) + ", where the driver's header (byte offset " +
                              std::to_string(file_offset(s, h + Veldrane::kNports)) + ") holds " +
                              std::to_string(low_byte(s, h + Veldrane::kNports)),
                field + offsetof(driver_rec, ports));
    // The header gives the entry point relative to itself and the sum is cut to 16 bits like an
    // offset in a segment: a header at 0100h with 0200h stored gives 0300h.
    const uint16_t entry = uint16_t(d.header.off + low_word(s, h + Veldrane::kSerialEntry));
    if (entry != d.serial_entry)
        fail_at(d.offset, "the driver section's serial_entry " + hex(d.serial_entry) + "h, where the driver's header (byte "
                              "offset " + std::to_string(file_offset(s, h + Veldrane::kSerialEntry)) + ") gives " + hex(entry) + "h",
                field + offsetof(driver_rec, serial_entry));
    // Follows the driver's own pointers inside its segment: the header points to the counters
    // table, whose first word points to the settings table. Each table must be captured before
    // anything is read from it, so the order of these steps cannot change.
    const uint16_t counters = low_word(s, h + Veldrane::kMoreData);
    if (!covered(s, seg + counters, Veldrane::kCountersBytes))
        fail_at(d.offset, "the driver's counters table at " + hex(d.header.seg) + ":" + hex(counters) + " (" +
                              std::to_string(Veldrane::kCountersBytes) + " bytes) is not in the capture's memory",
                field + offsetof(driver_rec, header));
    const uint16_t settings = low_word(s, seg + counters);
    if (!covered(s, seg + settings, Veldrane::kSettingsBytes))
        fail_at(d.offset, "the driver's settings table at " + hex(d.header.seg) + ":" + hex(settings) + " (" +
                              std::to_string(Veldrane::kSettingsBytes) + " bytes) is not in the capture's memory",
                field + offsetof(driver_rec, header));
    // The stub of 3 bytes must end within the segment: FFFDh + 3 is exactly 10000h and passes,
    // FFFEh does not. It must not begin inside the header either, as the stub would then overwrite
    // captured fields.
    if (uint32_t(d.serial_entry) + kStubBytes > 0x10000 || uint32_t(d.serial_entry) < uint32_t(d.header.off) + kVeldraneHeaderBytes)
        damage(d.offset, n, "the serial entry point " + hex(d.header.seg) + ":" + hex(d.serial_entry) +
                                " lies outside the driver's code (after its header, within its segment)",
               field + offsetof(driver_rec, serial_entry));
}

// Every capture's drivers against the machine the replay rebuilds: the
// same drivers in every capture (kind, header, chain index, window, page
// table, entry point, board), each checked by its kind; then what the
// replay places of its own.
void Reader::check_machine()
{
    // end() has refused a file without captures, so there is a first one. It is compared with
    // itself as well, which costs nothing and keeps the loop simple.
    const CaptureStep& first = c_.steps.front();
    for (size_t n = 0; n < c_.steps.size(); ++n) {
        const CaptureStep& s = c_.steps[n];
        // Must come before the loop over the drivers, which pairs them by position with those of
        // the first capture. The same drivers in another order are therefore refused too.
        if (s.drivers.size() != first.drivers.size())
            fail_at(s.offset, "a capture with " + std::to_string(s.drivers.size()) + " drivers after one with " +
                                  std::to_string(first.drivers.size()), s.offset + kSectionHeader);
        for (size_t i = 0; i < s.drivers.size(); ++i) {
            const CaptureDriver& d = s.drivers[i];
            const CaptureDriver& f = first.drivers[i];
            // One row for each thing that must not change between captures, with the field's
            // offset so that the message points at the right bytes. The port count has no row:
            // both kinds of driver check it against captured memory.
            const struct {
                bool same;
                size_t field;
                const char* what;
            } kSame[] = {
                {d.kind == f.kind, offsetof(driver_rec, kind), "kind"},
                {d.header.off == f.header.off && d.header.seg == f.header.seg, offsetof(driver_rec, header), "header"},
                {d.chain_index == f.chain_index, offsetof(driver_rec, chain_index), "chain_index"},
                {d.window_seg == f.window_seg, offsetof(driver_rec, window_seg), "window_seg"},
                {d.ptbl_seg == f.ptbl_seg, offsetof(driver_rec, ptbl_seg), "ptbl_seg"},
                {d.serial_entry == f.serial_entry, offsetof(driver_rec, serial_entry), "serial_entry"},
                {d.board == f.board, offsetof(driver_rec, board), "board"},
            };
            for (const auto& k : kSame)
                if (!k.same)
                    fail_at(d.offset, std::string("the driver's ") + k.what + " differs from the first capture's",
                            d.offset + kSectionHeader + k.field);
            // Goes before the checks by kind, since check_dovik indexes the samples by port and
            // relies on their number.
            check_counts(d);
            if (d.kind == kDovik) check_dovik(s, n, d);
            else check_veldrane(s, n, d);
        }
    }
    // One call for the first capture is enough, because the loop has shown that the other captures
    // have their drivers in the same places.
    check_placed(first);
}

// What the replay places of its own (the page table at the Dovik driver's
// ptbl_seg, a stub at each Veldrane entry point): where a replay can place
// it, on nothing captured, on no device header, in no window segment, not
// on each other; and no device header in a window segment.
void Reader::check_placed(const CaptureStep& first)
{
    struct Placed {
        uint64_t base, end;
        uint64_t section, field;
        std::string what;
    };
    // Filled completely before any entry is judged, so that the entries can also be tested against
    // each other.
    std::vector<Placed> own;
    for (const CaptureDriver& d : first.drivers) {
        const uint64_t field = d.offset + kSectionHeader;
        if (d.kind == kDovik)
            own.push_back({uint64_t(d.ptbl_seg) * 16, uint64_t(d.ptbl_seg) * 16 + kPtblBytes, d.offset,
                           field + offsetof(driver_rec, ptbl_seg),
                           "the page table at " + hex(d.ptbl_seg) + ":0000 (" + std::to_string(kPtblBytes) + " bytes)"});
        else
            own.push_back({uint64_t(d.header.seg) * 16 + d.serial_entry, uint64_t(d.header.seg) * 16 + d.serial_entry + kStubBytes,
                           d.offset, field + offsetof(driver_rec, serial_entry),
                           "the serial entry point " + hex(d.header.seg) + ":" + hex(d.serial_entry)});
    }
    auto on_header = [this](uint64_t base, uint64_t end) -> const ChainHeader* {
        if (c_.multiuser)
            for (const ChainHeader& h : c_.chain) {
                uint64_t at = uint64_t(h.address.seg) * 16 + h.address.off;
                // Two half-open ranges meet when each begins before the other ends; the first
                // header that meets the range is returned, or null if none does.
                if (base < at + kChainHeaderBytes && at < end) return &h;
            }
        return nullptr;
    };
    for (size_t i = 0; i < own.size(); ++i) {
        const Placed& p = own[i];
        // Within this loop the name hides the member function: it lists damage and returns, so one
        // entry can collect several reasons. Capture 0 stands for all of them, as the drivers do
        // not differ.
        auto refuse = [&](const std::string& why) { damage(p.section, 0, p.what + " " + why, p.field); };
        if (!in_low(p.base, p.end)) {
            refuse(std::string("lies outside the memory a replay can place ") + kPlaceable);
            // An entry out of bounds gets this one reason; its overlaps would say nothing more.
            continue;
        }
        // The blocks of all captures are searched, not just the first one's, but only the first
        // hit is reported: the same block usually recurs in each step and would repeat the
        // message.
        bool on_memory = false;
        for (const CaptureStep& s : c_.steps)
            for (const CaptureBlock& b : s.blocks)
                if (!on_memory && b.space == kSpaceLow && p.base < b.address + b.bytes.size() && b.address < p.end) {
                    refuse("lies on captured memory (the block at " + hex(b.address, 5) + "h)");
                    on_memory = true;
                }
        if (const ChainHeader* h = on_header(p.base, p.end))
            refuse("lies on the device header at " + hex(h->address.seg) + ":" + hex(h->address.off));
        for (const CaptureDriver& d : first.drivers)
            if (d.kind == kDovik && p.base < uint64_t(d.window_seg) * 16 + kWindowBytes && uint64_t(d.window_seg) * 16 < p.end)
                refuse("lies in the board window segment " + hex(d.window_seg));
        // Looks only at earlier entries, so a pair that overlaps is reported once.
        for (size_t k = 0; k < i; ++k)
            if (p.base < own[k].end && own[k].base < p.end) refuse("overlaps " + own[k].what);
    }
    for (const CaptureDriver& d : first.drivers)
        if (d.kind == kDovik)
            if (const ChainHeader* h = on_header(uint64_t(d.window_seg) * 16, uint64_t(d.window_seg) * 16 + kWindowBytes))
                damage(d.offset, 0, "the board window segment " + hex(d.window_seg) + " holds the device header at " +
                                        hex(h->address.seg) + ":" + hex(h->address.off),
                       d.offset + kSectionHeader + offsetof(driver_rec, window_seg));
}

// With /P: the traffic bytes the file holds all the same (the last
// characters of the Dovik samples and driver data, of the Veldrane
// counters), which an earlier mpsnap kept.
void Reader::count_private()
{
    if (!(c_.flags & kFlagPrivate)) return;
    // Counts bytes that are not 0, so a traffic byte of value 0 goes unnoticed. Bytes left out of
    // the capture read as 0 through low_byte and add nothing, which is how a file without them
    // comes to 0.
    size_t n = 0;
    for (const CaptureStep& s : c_.steps)
        for (const CaptureDriver& d : s.drivers) {
            const uint64_t seg = uint64_t(d.header.seg) * 16;
            if (d.kind == kDovik) {
                for (const DovikSample& p : d.samples) n += (p.in_last != 0) + (p.out_last != 0);
                for (uint32_t k = kLastRead; k < kAcrChoice; ++k) n += low_byte(s, seg + d.header.off + k) != 0;
            } else {
                // check_veldrane has shown the header and the counters table to be captured, so
                // this pointer can be followed. All rows of the table are looked at, whatever the
                // driver's port count.
                const uint64_t table = seg + low_word(s, seg + d.header.off + Veldrane::kMoreData) + Veldrane::kPortsAt;
                for (uint32_t p = 0; p < kMaxVeldranePorts; ++p)
                    for (uint32_t k : {Veldrane::kTChar, Veldrane::kRChar})
                        n += low_byte(s, table + p * Veldrane::kPortBytes + k) != 0;
            }
        }
    c_.private_traffic = n;
}

// Where the first CR LF of a file that holds them stands, if the file read
// with each CR LF as LF is a capture: the mark of a binary file sent as
// text.
std::optional<size_t> converted_as_text(const std::vector<uint8_t>& data, CaptureUse use)
{
    constexpr uint8_t kCrLf[] = {'\r', '\n'};
    auto cr = std::search(data.begin(), data.end(), std::begin(kCrLf), std::end(kCrLf));
    // Without a CR LF there is nothing to undo, and the costly second reading is spared.
    if (cr == data.end()) return std::nullopt;
    const size_t first = size_t(cr - data.begin());
    std::vector<uint8_t> lf(data.begin(), cr);
    lf.reserve(data.size());
    // Drops a CR only when an LF follows directly: 0Dh 0Dh 0Ah becomes 0Dh 0Ah, and a lone CR,
    // also at the very end, stays. That reverses a conversion in which each LF was given a CR.
    for (size_t i = first; i < data.size(); ++i)
        if (data[i] != '\r' || i + 1 == data.size() || data[i + 1] != '\n') lf.push_back(data[i]);
    try {
        Capture c;
        // The test is a full reading: the lengths and checksums of the restored bytes have to
        // hold, so a damaged file that merely contains CR LF is not mistaken for a converted one.
        // The info use is read as diagnose, because info would record a CRC fault instead of
        // throwing and the trial would seem to succeed.
        Reader(lf, c, use == CaptureUse::replay ? CaptureUse::replay : CaptureUse::diagnose).run();
    } catch (const CaptureError&) {
        return std::nullopt;
    }
    return first;
}

// The section of the file that holds byte `at`, as the messages name it.
std::string section_of(const std::vector<uint8_t>& data, size_t at)
{
    // Follows the section lengths from the start without checking anything else. The bytes before
    // the first CR LF are as they were written, so the walk can be followed up to the place it is
    // asked about; past the last whole section header the answer is "the end".
    size_t p = 0;
    for (uint64_t k = 0; p + kSectionHeader <= data.size(); ++k) {
        capture_section_header h;
        std::memcpy(&h, data.data() + p, sizeof h);
        if (at < p + kSectionHeader + h.length) return "section " + std::to_string(k) + " (" + section_name(h.type) + ")";
        p += kSectionHeader + h.length;
    }
    return "the end";
}

}  // namespace

std::string device_name_shown(const ChainHeader& h)
{
    std::string name;
    for (uint32_t k = kDeviceName; k < kChainHeaderBytes; ++k) {
        uint8_t ch = h.header[k];
        // Bytes that are not printable ASCII become dots, so the name keeps its 8 columns. For a
        // DOS block device the first byte is a count of units, and 03h there shows as a dot.
        name += ch >= 0x20 && ch < 0x7F ? char(ch) : '.';
    }
    return name;
}

uint16_t device_attribute(const ChainHeader& h)
{
    // Low byte first: 00h 80h is 8000h, the bit that marks a DOS character device.
    return uint16_t(h.header[kDeviceAttribute] | h.header[kDeviceAttribute + 1] << 8);
}

MachineFile machine_file(const std::string& path, std::string* why)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened or read is classed as a scenario and not reported here. why is
    // written only when the answer is neither, and must then point to a string.
    if (!in) return MachineFile::scenario;
    char c = 0;
    in.get(c);
    if (!in) {
        if (!in.eof()) return MachineFile::scenario;
        *why = "it is empty";
        return MachineFile::neither;
    }
    // JSON text begins with "{", "/" (a comment) or a blank, after a UTF-8
    // byte-order mark if it has one.
    if (uint8_t(c) == 0xEF) {
        char bom[2];
        // Only a complete mark is skipped. If other bytes follow EFh, c still holds EFh and the
        // file goes on to be judged by its first line.
        if (in.read(bom, 2) && uint8_t(bom[0]) == 0xBB && uint8_t(bom[1]) == 0xBF) in.get(c);
    }
    while (in && (c == ' ' || c == '\t' || c == '\r' || c == '\n')) in.get(c);
    // A file of nothing but blanks ends up here as well, because reading past its end puts the
    // stream in a failed state.
    if (!in || c == '{' || c == '/') return MachineFile::scenario;
    // Not JSON: a first line of printable text is a letter, a note, a list,
    // never a capture (whose first bytes are 01h 00h).
    in.clear();
    // Back to the start, since the blanks already skipped belong to the first line. Up to 40 bytes
    // are looked at; a shorter file fails the read, but gcount still tells how many arrived.
    in.seekg(0);
    char head[40];
    in.read(head, sizeof head);
    std::string text(head, size_t(in.gcount()));
    text = text.substr(0, text.find_first_of("\r\n"));
    // A first line that is empty or blank gives nothing to quote, so the file is taken for a
    // capture and the capture reader says what is wrong with it.
    if (in.bad() || text.find_first_not_of(" \t") == std::string::npos) return MachineFile::capture;
    for (char t : text)
        if (uint8_t(t) < 0x20 || uint8_t(t) > 0x7E) return MachineFile::capture;
    *why = "it begins with \"" + text + "\"";
    return MachineFile::neither;
}

Capture parse_capture(const std::vector<uint8_t>& data, const std::string& name, CaptureUse use)
{
    Capture c;
    c.name = name;
    c.file_bytes = data.size();
    // A refusal of a file sent as text says so, at its first CR LF.
    auto converted = [&]() -> std::string {
        // Tried only after a reading has gone wrong, since it reads the whole file a second time.
        // An empty string means that the conversion does not explain the fault.
        std::optional<size_t> at = converted_as_text(data, use);
        if (!at) return "";
        return name + ": " + section_of(data, *at) + ", byte offset " + std::to_string(*at) +
               ": converted as text on the way (CR LF where the file has LF): ask the site to send it as a binary file";
    };
    try {
        Reader(data, c, use).run();
    } catch (const CaptureError& e) {
        std::string why = converted();
        // For replay and diagnose the caller gets an exception, with the better explanation if
        // there is one. For info the same text becomes the fault, and the Capture is returned with
        // what had been read up to then.
        if (use != CaptureUse::info) throw why.empty() ? e : CaptureError(why);
        c.fault = why.empty() ? e.what() : why;
        return c;
    }
    // Info can also come back without an exception, with a CRC fault recorded; a conversion to
    // text explains that one just as well.
    if (!c.fault.empty())
        if (std::string why = converted(); !why.empty()) c.fault = why;
    return c;
}

Capture read_capture(const std::string& path, CaptureUse use)
{
    if (std::string why = path_fault(path); !why.empty()) throw CaptureError("cannot read capture " + path_shown(path) + why);
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) throw CaptureError("cannot read capture " + path + ": a directory");
    // Cleared so that a value left by an earlier call is not taken for the reason this open
    // failed.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw CaptureError("cannot read capture " + path + file_reason());
    std::vector<uint8_t> data;
    // Read into room of the file's size (a regular file's), no more: the
    // reader's memory is the file's and what its sections hold.
    if (auto n = std::filesystem::file_size(path, ec); !ec && n <= kMaxFileBytes) data.reserve(size_t(n));
    char buf[65536];
    // The last, short read fails but has still delivered bytes, so gcount keeps the loop going for
    // them; the read after it delivers none and ends it.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        data.insert(data.end(), buf, buf + in.gcount());
        // Checked as the bytes arrive and not from the file size alone, because the size may be
        // unavailable or the file may grow meanwhile. At most one buffer beyond the limit is held.
        if (data.size() > kMaxFileBytes)
            throw CaptureError(path + ": larger than " + std::to_string(kMaxFileBytes >> 20) + " MB, no capture");
    }
    if (in.bad()) throw CaptureError("cannot read capture " + path + file_reason());
    return parse_capture(data, path, use);
}

double capture_seconds(const Capture& c, size_t n)
{
    if (n >= c.steps.size() || c.steps.empty()) return 0;
    uint64_t ticks = 0;
    for (size_t i = 1; i <= n; ++i) {
        uint32_t a = c.steps[i - 1].ticks, b = c.steps[i].ticks;
        // If one capture was taken 10 ticks before the day's end and the next at tick 5, this
        // gives 5 + 10 = 15. More than one midnight between two neighbouring captures cannot be
        // told from one.
        ticks += b >= a ? b - a : b + kTicksPerDay - a;  // past midnight
    }
    // The PC timer runs at 1193182 Hz and ticks each 65536 counts, about 18.2 times a second: 182
    // ticks are 9.996 s.
    return double(ticks) * 65536.0 / 1193182.0;
}

size_t traffic_bytes(const Capture& c)
{
    size_t n = 0;
    // Counts whole records, leading zeros included, so it tells how much room the traffic takes in
    // the file and not how many characters were really received or sent.
    for (const CaptureStep& s : c.steps)
        for (const CaptureDriver& d : s.drivers) n += d.traffic.size() * sizeof(PortTraffic);
    return n;
}

namespace {

// The summary's lines, each part of it a function.
struct Summary {
    // The parts append to o in the order capture_info calls them. c is a reference, so a Summary
    // must not outlive its Capture.
    const Capture& c;
    std::string o;
    void line(const std::string& s) { o += s + "\n"; }
    static std::string two(unsigned v)
    {
        char b[8];
        std::snprintf(b, sizeof b, "%02u", v % 100);
        return b;
    }
    static std::string seconds(double t)
    {
        char b[32];
        std::snprintf(b, sizeof b, "%.3f s", t);
        return b;
    }

    // The file, the options it was taken with, what it holds of the traffic, its span.
    void file()
    {
        // The fault is tested first: a file that could not be read to the end is not called
        // complete, and damage found before the fault does not change that wording.
        line("capture file " + c.name + ": " + std::to_string(c.file_bytes) + " bytes, format version " +
             std::to_string(c.version) +
             (c.version > kReaderOwnVersion
                  ? " (newer than this reader's " + std::to_string(kReaderOwnVersion) + ": what it knows is read)"
                  : "") +
             (!c.fault.empty()    ? ", not readable (its fault below)"
              : c.damage.empty() ? ", complete"
                                 : ", complete; " + std::to_string(c.damage.size()) +
                                       " values of a damaged site (below), which a replay refuses"));
        line(std::string("options: /N:") + std::to_string(c.count) + " /I:" + std::to_string(c.interval) +
             (c.flags & kFlagLines ? " /L" : "") + (c.flags & kFlagPrivate ? " /P" : "") +
             (c.end_status == 1 ? "; stopped by Esc" : ""));
        size_t traffic = traffic_bytes(c);
        line(c.flags & kFlagPrivate
                 ? c.private_traffic ? "traffic: taken with /P, yet " + std::to_string(c.private_traffic) +
                                           " last characters of the ports are not 0 (an earlier mpsnap kept them)"
                                     : "traffic: none (taken with /P)"
             : traffic ? "traffic: " + std::to_string(traffic) + " bytes held, " + std::to_string(sizeof(PortTraffic)) +
                             " a port a capture (the last 75 received, 150 sent, as the dump shows them)"
                       : "traffic: none");
        if (!c.steps.empty()) {
            double total = capture_seconds(c, c.steps.size() - 1);
            // n captures have n - 1 gaps: three captures over 120 s have a mean interval of 60 s.
            // With a single capture the mean is left out, which also avoids dividing by 0.
            line("duration: " + seconds(total) +
                 (c.steps.size() > 1 ? ", mean interval " + seconds(total / double(c.steps.size() - 1)) : ""));
        }
    }

    // The operating system and the device chain.
    void system()
    {
        if (c.has_os) {
            const std::string dos = std::to_string(c.dos_version & 0xFF) + "." + hex(c.dos_version >> 8, 2);
            line(c.multiuser ? "system: IMS REAL/32 or MDOS (version word " + hex(c.probe_ax) + "h), DOS " + dos +
                                   ", SYSDAT at " + hex(c.sysdat_seg) + ":0000"
                             : "system: plain DOS " + dos + " (not the multiuser system)");
        }
        // After a fault early in the file there may be no chain section, or even no os section;
        // the summary then shows just what was reached.
        if (!c.has_chain) return;
        static const char* const ends[] = {"ends at segment FFFFh", "longer than 512 headers", "loops back"};
        line("device chain from " +
             std::string(c.chain_source == 0 ? "SYSDAT devhead" : c.chain_source == 1 ? "DOS's NUL device" : "nowhere") +
             ": " + std::to_string(c.chain.size()) + " headers, " + (c.chain_end < 3 ? ends[c.chain_end] : "?"));
        for (size_t i = 0; i < c.chain.size(); ++i) {
            const ChainHeader& h = c.chain[i];
            char n[24];
            std::snprintf(n, sizeof n, "%3zu", i);
            line(std::string("  ") + n + "  " + hex(h.address.seg) + ":" + hex(h.address.off) + "  " + device_name_shown(h) +
                 "  attribute " + hex(device_attribute(h)) + "h");
        }
    }

    // Each capture: its time, its memory, its drivers.
    void captures()
    {
        for (size_t n = 0; n < c.steps.size(); ++n) {
            const CaptureStep& s = c.steps[n];
            size_t bytes = 0;
            for (const CaptureBlock& b : s.blocks) bytes += b.bytes.size();
            // Captures are numbered from 1 here, whereas the index in the file, and with it the
            // reader's messages about it, starts at 0.
            line("capture " + std::to_string(n + 1) + ": " + std::to_string(s.year) + "-" + two(s.month) + "-" +
                 two(s.day) + " " + two(s.hour) + ":" + two(s.minute) + ":" + two(s.second) + "." + two(s.hundredths) +
                 ", BIOS ticks " + std::to_string(s.ticks) + " (" + seconds(capture_seconds(c, n)) + "), " +
                 std::to_string(s.blocks.size()) + " memory blocks, " + std::to_string(bytes) + " bytes");
            for (const CaptureDriver& d : s.drivers) driver(d);
            if (s.drivers.empty()) line("  no driver");
        }
    }
    void driver(const CaptureDriver& d)
    {
        const std::string where = hex(d.header.seg) + ":" + hex(d.header.off) + " (chain_index " + std::to_string(d.chain_index) +
                                  "): " + std::to_string(d.ports) + " ports, ";
        if (d.kind == kDovik)
            line("  Dovik driver at " + where + "window " + hex(d.window_seg) + ", page table " + hex(d.ptbl_seg) +
                 ", board " + (d.board ? "at " + hex(d.board, 8) + "h" : std::string("below 1 MB")) + ", " +
                 std::to_string(d.samples.size()) + " port samples" +
                 (d.has_traffic ? ", traffic of " + std::to_string(d.traffic.size()) + " ports" : ", no traffic") +
                 (d.has_lines ? ", line states" : ", no line states"));
        else
            line("  Veldrane driver at " + where + "entry " + hex(d.header.seg) + ":" + hex(d.serial_entry) + ", " +
                 std::to_string(d.diag.size()) + " diagnostic results" + (d.has_msr ? ", modem status" : ", no modem status"));
    }

    // The values of a damaged site, the first of them.
    void damage()
    {
        if (c.damage.empty()) return;
        line("values of a damaged site (--diagnose reads them; a replay refuses the file):");
        constexpr size_t kListed = 20;
        // With 25 entries, 20 lines are printed and "and 5 more" follows.
        for (size_t i = 0; i < c.damage.size() && i < kListed; ++i) line("  " + c.damage[i].message);
        if (c.damage.size() > kListed) line("  and " + std::to_string(c.damage.size() - kListed) + " more");
    }

    // Each section as far as it was read; those of unknown types past the first few counted.
    void sections()
    {
        line("sections:");
        for (const CaptureSection& s : c.sections) {
            // Indexed by the section's crc value, so the order of these texts must follow the
            // order of kHolds, kFails and kCut.
            static const char* const crc[] = {"CRC holds", "CRC DOES NOT HOLD", "cut: its body is not in the file"};
            // Added only when the checksum holds, since otherwise the CRC text already says why
            // nothing was read. A known type left unread means that the reading had stopped at an
            // earlier fault.
            const char* unread = s.crc == CaptureSection::kHolds && !s.read
                                     ? known_type(s.type) ? ", not read (after the fault)" : ", skipped (unknown type)"
                                     : "";
            char b[200];
            std::snprintf(b, sizeof b, "  %4llu  at %8llu  %-13s %6u bytes  %s%s", (unsigned long long)s.index,
                          (unsigned long long)s.offset, section_name(s.type), s.length, crc[s.crc], unread);
            line(b);
        }
        // Unknown sections beyond the listed ones appear as a count, while the byte total covers
        // all unknown sections, the listed ones too.
        if (c.unknown_sections > kUnknownListed)
            line("  and " + std::to_string(c.unknown_sections - kUnknownListed) + " more sections of unknown types (" +
                 std::to_string(c.unknown_bytes) + " bytes with their headers, all " +
                 std::to_string(c.unknown_sections) + " skipped)");
    }
};

}  // namespace

std::string capture_info(const Capture& c)
{
    Summary s{c, {}};
    s.file();
    s.system();
    s.captures();
    s.damage();
    s.sections();
    return s.o;
}

}  // namespace simpc
