#include "simpc/machine/dos.h"
#include "simpc/machine/file_reason.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "simpc/machine/host_file.h"

namespace simpc {

std::string upper(std::string s)
{
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

namespace {

constexpr uint16_t kFirstFileHandle = 5;
constexpr uint8_t kLeftover = 0xF6;  // memory a program gets but did not load
// DOS's list of lists at 0050:0000, its NUL device header at 0050:0022 and
// DOS's own character devices after it, the chain ending at FFFFh.
constexpr uint16_t kListSeg = 0x0050;

void write_dos_chain(Machine& m)
{
    static const char* const names[] = {"NUL     ", "CON     ", "AUX     ", "PRN     ", "CLOCK$  "};
    static const uint16_t attributes[] = {0x8004, 0x8013, 0x8000, 0xA0C0, 0x8008};
    uint32_t list = linear(kListSeg, 0);
    std::vector<uint8_t> zero(0x22, 0);
    m.write(list, zero.data(), zero.size());
    for (size_t i = 0; i < std::size(names); ++i) {
        // Headers stand 20h bytes apart from 0022h on: NUL at 22h, CON at 42h, up to CLOCK$ at
        // A2h. Each starts with the offset and segment of the next, so a program can walk the
        // chain until it meets the last one's FFFFh:FFFFh.
        uint16_t off = uint16_t(0x22 + 0x20 * i);
        bool last = i + 1 == std::size(names);
        uint32_t at = list + off;
        m.write16(at, last ? 0xFFFF : uint16_t(off + 0x20));
        m.write16(at + 2, last ? 0xFFFF : kListSeg);
        m.write16(at + 4, attributes[i]);
        m.write16(at + 6, 0x00F0);
        m.write16(at + 8, 0x00F8);
        m.write(at + 10, names[i], 8);
    }
}

// Host bounds: a simulated drive takes at most this many bytes of writes
// (then it is full, as a full disk: short counts), and of what the program
// writes to the console the first kMaxCapture bytes are kept.
constexpr uint64_t kMaxDriveWrites = 64u << 20;
constexpr size_t kMaxCapture = 64u << 20;
constexpr size_t kMaxHostFile = 16u << 20;

enum : uint16_t {
    kErrInvalidFunction = 1,
    kErrFileNotFound = 2,
    kErrPathNotFound = 3,
    kErrTooManyOpen = 4,
    kErrAccessDenied = 5,
    kErrBadHandle = 6,
    kErrNoMemory = 8,
    kErrBadBlock = 9,
};

}  // namespace

namespace {

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and back.
int64_t days_from_civil(int y, unsigned m, unsigned d)
{
    // The year is counted from March, so a leap day is the last day of its year and January and
    // February belong to the year before. 1970-01-01 gives y = 1969, era 4, yoe 369, doy 306 and
    // doe 135080; 4 * 146097 + 135080 is 719468, which the final subtraction makes day 0.
    y -= m <= 2;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return int64_t(era) * 146097 + int64_t(doe) - 719468;
}
void civil_from_days(int64_t z, int* y, unsigned* m, unsigned* d)
{
    z += 719468;
    // An era is 400 years, 146097 days. Division rounds toward zero, so negative day numbers are
    // shifted first to make the era round down and doe stay within 0 to 146096.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = int(int64_t(yoe) + era * 400 + (*m <= 2));
}

}  // namespace

namespace {

// A drive of the setup: its free-space answers and files.
Drive drive_of(const nlohmann::json& d, const std::string& letter)
{
    Drive dr;
    dr.invalid = d["invalid"].get<bool>();
    dr.bytes_per_sector = d["bytes_per_sector"].get<uint16_t>();
    dr.sectors_per_cluster = d["sectors_per_cluster"].get<uint16_t>();
    dr.total_clusters = d["total_clusters"].get<uint16_t>();
    dr.free_clusters = d["free_clusters"].get<uint16_t>();
    if (d.contains("fill_after")) dr.fill_after = d["fill_after"].get<uint64_t>();
    if (!d.contains("files")) return dr;
    for (auto& [name, f] : d["files"].items()) {
        std::vector<uint8_t> bytes;
        if (f.is_string()) {
            std::string s = f.get<std::string>();
            bytes.assign(s.begin(), s.end());
        } else if (f.contains("hex")) {
            std::string h = f["hex"].get<std::string>();
            std::string digits;
            for (char c : h)
                if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
            for (size_t i = 0; i + 1 < digits.size(); i += 2)
                bytes.push_back(uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
        } else if (f.contains("bytes")) {
            for (auto& b : f["bytes"]) bytes.push_back(b.get<uint8_t>());
        } else if (f.contains("host")) {
            // A file of the host, e.g. a customer's firmware image.
            std::string host = f["host"].get<std::string>();
            std::string of = host + " for " + (name.size() > 1 && name[1] == ':' ? name : letter + ":" + name);
            HostFile h = read_host_file(host, kMaxHostFile, "host file", of);
            if (!h.error.empty()) throw HostFileError(h.error);
            bytes = std::move(h.bytes);
        }
        // A name may carry its drive's letter ("C:\\A.TXT" in C:'s files).
        std::string path = upper(name);
        if (path.size() >= 2 && path[1] == ':') path = path.substr(2);  // its own drive: the schema
        for (char& c : path)
            if (c == '/') c = '\\';
        if (path.empty() || path[0] != '\\') path = "\\" + path;
        dr.files[path] = std::move(bytes);
    }
    return dr;
}

}  // namespace

Dos::Dos(Machine& m, const DosSetup& setup) : m_(m)
{
    const nlohmann::json& sc = setup.scenario;
    const nlohmann::json& d = setup.dos;
    uint64_t date = d["date"].get<uint64_t>();
    day_ = days_from_civil(int(date / 10000), unsigned(date / 100 % 100), unsigned(date % 100));
    current_ = char(std::toupper(sc["current_drive"].get<std::string>().at(0)));
    memory_top_ = d["memory_top"].get<uint16_t>();
    handles_ = d["files"].get<uint16_t>();
    if (d.contains("fail_alloc"))
        for (auto& n : d["fail_alloc"]) fail_alloc_.push_back(n.get<uint16_t>());
    blank_drive_ = drive_of(setup.blank_drive, "");
    drives_['C'] = blank_drive_;  // there is always a C: unless the scenario says otherwise
    if (sc.contains("drives")) {
        std::set<char> described;
        for (auto& [letter, d] : sc["drives"].items()) {
            char l = char(std::toupper(letter.at(0)));
            Drive dr = drive_of(d, letter);
            // A letter named twice ("C" and "c:"): the files of both, this one's first.
            if (!described.insert(l).second) dr.files.insert(drives_[l].files.begin(), drives_[l].files.end());
            drives_[l] = std::move(dr);
        }
    }
    if (sc.contains("stdout")) redirect_ = upper(sc["stdout"].get<std::string>());
    m_.on_interrupt(0x21, [this] { int21(); });
    m_.on_interrupt(0x20, [this] { m_.program_exit(0); });
    write_dos_chain(m_);
}

// Makes relative host paths start from dir: "../fw/a.bin" with dir "/sc" becomes "/fw/a.bin";
// absolute ones stay. It changes the scenario itself and must run before the Dos is built, since
// the constructor reads the files. Parts of the wrong shape are passed over without an error.
void Dos::resolve_host_files(nlohmann::json& sc, const std::string& dir)
{
    if (!sc.contains("drives") || !sc["drives"].is_object()) return;
    for (auto& [letter, d] : sc["drives"].items()) {
        if (!d.is_object() || !d.contains("files") || !d["files"].is_object()) continue;
        for (auto& [name, f] : d["files"].items()) {
            if (!f.is_object() || !f.contains("host") || !f["host"].is_string()) continue;
            std::filesystem::path p = f["host"].get<std::string>();
            if (p.is_relative()) f["host"] = (std::filesystem::path(dir) / p).lexically_normal().string();
        }
    }
}

// A name with no drive gets the current one, and one with no leading backslash counts from the
// root: "c:sub/a.txt " gives C and "\SUB\A.TXT". An empty name, or a drive alone, returns false
// with the drive set and the path untouched.
bool Dos::split_path(const std::string& dos_path, char* drive, std::string* path) const
{
    std::string p = upper(dos_path);
    while (!p.empty() && p.back() == ' ') p.pop_back();  // DOS disregards trailing blanks
    *drive = current_;
    if (p.size() >= 2 && p[1] == ':') {
        *drive = p[0];
        p = p.substr(2);
    }
    for (char& c : p)
        if (c == '/') c = '\\';
    if (p.empty()) return false;
    if (p[0] != '\\') p = "\\" + p;
    *path = p;
    return true;
}

// Looks up without creating: find is used because operator[] would add an unknown drive. The
// result points at the drive's own contents, not a copy, and is null for a bad name, drive or
// file.
const std::vector<uint8_t>* Dos::file(const std::string& dos_path) const
{
    char d;
    std::string p;
    if (!split_path(dos_path, &d, &p)) return nullptr;
    auto dit = drives_.find(d);
    if (dit == drives_.end()) return nullptr;
    auto fit = dit->second.files.find(p);
    return fit == dit->second.files.end() ? nullptr : &fit->second;
}

Drive& Dos::drive(char letter)
{
    char l = char(std::toupper(static_cast<unsigned char>(letter)));
    auto it = drives_.find(l);
    return it != drives_.end() ? it->second : drives_.emplace(l, blank_drive_).first->second;
}

void Dos::put_file(const std::string& dos_path, std::vector<uint8_t> data)
{
    char d;
    std::string p;
    if (!split_path(dos_path, &d, &p)) throw std::runtime_error("bad DOS path: " + dos_path);
    drive(d).files[p] = std::move(data);
}

std::vector<std::pair<char, std::string>> Dos::changed_files() const
{
    std::vector<std::pair<char, std::string>> v;
    for (const auto& [d, p] : changed_) {
        auto dit = drives_.find(d);
        if (dit != drives_.end() && dit->second.files.count(p)) v.emplace_back(d, p);
    }
    return v;
}

uint16_t Dos::largest_free() const
{
    uint16_t best = 0;
    // Relies on blocks_ being sorted by segment. Each gap runs from a block's end to the next
    // block or, after the last, to memory_top_. With blocks at 1000h-2FFFh and 5000h-5FFFh and the
    // top at A000h the gaps are 2000h and 4000h paragraphs, and 4000h is returned.
    for (size_t i = 0; i < blocks_.size(); ++i) {
        uint16_t end = uint16_t(blocks_[i].seg + blocks_[i].paras);
        uint16_t next = i + 1 < blocks_.size() ? blocks_[i + 1].seg : memory_top_;
        if (next > end) best = std::max<uint16_t>(best, uint16_t(next - end));
    }
    return best;
}

namespace {

// What the loader takes from an MZ header, checked against the file.
struct MzHeader {
    // ss and cs are relative to the load segment, min_alloc and max_alloc are paragraphs beyond
    // the image, and reloc_at is an offset in the file.
    uint16_t relocations, reloc_at, min_alloc, max_alloc, ss, sp, ip, cs;
    uint32_t header_bytes, image_bytes;
};

MzHeader read_mz_header(const std::vector<uint8_t>& exe)
{
    if (exe.size() < 28 || exe[0] != 'M' || exe[1] != 'Z') throw std::runtime_error("not an MZ executable");
    auto w = [&](size_t off) { return uint16_t(exe[off] | exe[off + 1] << 8); };
    uint16_t last = w(2), pages = w(4);
    // The header counts 512-byte pages and the bytes used in the last one, where 0 means a full
    // page: 3 pages with 80 bytes in the last are 1536 - 432 = 1104 bytes.
    uint32_t file_bytes = pages * 512u - (last ? 512u - last : 0u);
    MzHeader h{w(6), w(0x18), w(0x0A), w(0x0C), w(0x0E), w(0x10), w(0x14), w(0x16), w(8) * 16u, 0};
    if (pages == 0 || file_bytes > exe.size() || h.header_bytes > file_bytes)
        throw std::runtime_error("MZ header does not match the file size");
    // Sizes in 32 bits: an image of 1 MB and more has more paragraphs than
    // 16 bits hold.
    h.image_bytes = file_bytes - h.header_bytes;
    return h;
}

}  // namespace

LoadedProgram Dos::load(const std::vector<uint8_t>& exe, const std::string& program_name, const std::string& tail)
{
    MzHeader h = read_mz_header(exe);
    uint32_t image_paras = (h.image_bytes + 15) / 16;
    LoadedProgram lp;
    lp.psp = psp_seg_;
    uint16_t load_seg = psp_seg_ + 0x10;
    uint32_t avail = memory_top_ - psp_seg_;
    uint32_t need = 0x10u + image_paras + h.min_alloc;
    if (need > avail)
        throw std::runtime_error("the program needs " + std::to_string(need) + " paragraphs (" +
                                 std::to_string(h.image_bytes) + " bytes of image, a minimum allocation of " +
                                 std::to_string(h.min_alloc) + " paragraphs and the PSP's 16), DOS has " +
                                 std::to_string(avail) + " paragraphs (" + std::to_string(avail * 16u) +
                                 " bytes) for it");
    // need is the least the program can run with, want what it asks for, cut to what there is. An
    // image of 1000 bytes is 63 paragraphs; with min_alloc 16, need is 16 + 63 + 16 = 95, and a
    // max_alloc of FFFFh takes all of avail. A max_alloc below min_alloc still gets need.
    uint32_t want = std::min<uint32_t>(avail, 0x10u + image_paras + h.max_alloc);
    lp.block_paragraphs = uint16_t(std::max(need, want));
    // The program's own block is the first entry of blocks_; free_block refuses to free that
    // entry, and allocate places further blocks after it.
    blocks_.clear();
    blocks_.push_back({psp_seg_, lp.block_paragraphs});
    place_image(exe.data() + h.header_bytes, h.image_bytes, lp.block_paragraphs);
    relocate(exe, h.reloc_at, h.relocations, load_seg);
    write_environment(program_name);
    write_psp(lp.block_paragraphs, tail);

    lp.cs = uint16_t(load_seg + h.cs);
    lp.ip = h.ip;
    lp.ss = uint16_t(load_seg + h.ss);
    lp.sp = h.sp;
    lp.image_bytes = h.image_bytes;
    lp.min_alloc = h.min_alloc;
    lp.max_alloc = h.max_alloc;
    // CS:IP is not set here: the entry point goes back in lp for the caller.
    m_.set_reg(R::SS, lp.ss);
    // Only SP is DOS's: the upper half of ESP holds what ran before.
    m_.set_reg32(R::SP, 0x5A5A0000u | lp.sp);
    m_.set_reg(R::DS, psp_seg_);
    m_.set_reg(R::ES, psp_seg_);
    m_.set_reg(R::AX, 0);
    // 0202h is the interrupt flag, bit 9, and bit 1, which is set on every x86.
    m_.set_flags(0x0202);

    if (redirect_) {
        // Created for the program: one of the files it made.
        put_file(*redirect_, {});
        char d;
        std::string p;
        if (split_path(*redirect_, &d, &p)) changed_.insert({d, p});
    }
    m_.trace([&] { return "DOS: loaded " + upper(program_name) + ", " + std::to_string(h.image_bytes) + " bytes at " + hex16(load_seg) +
             ":0000, memory block of " + std::to_string(lp.block_paragraphs) + " paragraphs"; });
    return lp;
}

// The load module 10h paragraphs above the PSP.  What lies beyond it in the
// block is what an earlier program left there, not zeros: a program clears
// its own data.
void Dos::place_image(const uint8_t* image, uint32_t bytes, uint16_t block_paragraphs)
{
    uint32_t at = linear(uint16_t(psp_seg_ + 0x10), 0);
    m_.write(at, image, bytes);
    // Everything from the image's end to the block's end: with 1000 bytes in a block of 95
    // paragraphs, 1520 - 256 - 1000 = 264. It cannot go below zero because load gives at least the
    // 10h paragraphs of the PSP and the whole image.
    uint32_t rest = linear(psp_seg_, 0) + block_paragraphs * 16u - at - bytes;
    m_.write(at + bytes, std::vector<uint8_t>(rest, kLeftover).data(), rest);
}

// Each relocation adds the load segment to the word it names.
void Dos::relocate(const std::vector<uint8_t>& exe, uint16_t table, uint16_t count, uint16_t load_seg)
{
    auto w = [&](size_t off) { return uint16_t(exe[off] | exe[off + 1] << 8); };
    for (uint16_t i = 0; i < count; ++i) {
        // Each four-byte entry is an offset and a segment relative to the load module, read from
        // the file since the header is not loaded. With load_seg 1010h a word holding 0003h
        // becomes 1013h, so the image must be in memory before this runs.
        size_t e = table + 4u * i;
        if (e + 4 > exe.size()) throw std::runtime_error("relocation table outside the file");
        uint32_t where = linear(uint16_t(load_seg + w(e + 2)), w(e));
        m_.write16(where, uint16_t(m_.read16(where) + load_seg));
    }
}

// The environment: one variable, then the program's path.
void Dos::write_environment(const std::string& program_name)
{
    std::string env = "COMSPEC=C:\\COMMAND.COM";
    // The first NUL ends the variable, the second the list of variables; then come a word with the
    // value 1 and the path. set_first_segment leaves 10h paragraphs, 256 bytes, between here and
    // the PSP, which is the room for all of it.
    env.push_back(0);
    env.push_back(0);
    env += '\x01';
    env.push_back(0);
    env += "C:\\" + upper(program_name);
    env.push_back(0);
    m_.write(linear(env_seg_, 0), env.data(), env.size());
}

// The PSP: INT 20h, the top of the program's memory, the environment, the
// command tail.
void Dos::write_psp(uint16_t block_paragraphs, const std::string& tail)
{
    uint32_t psp = linear(psp_seg_, 0);
    m_.write8(psp, 0xCD);
    m_.write8(psp + 1, 0x20);
    m_.write16(psp + 2, uint16_t(psp_seg_ + block_paragraphs));
    m_.write16(psp + 0x2C, env_seg_);
    // With 126 characters the text fills 81h to FEh and the closing carriage return lands on FFh,
    // the last byte of the 256-byte PSP; one more would run into the load module.
    std::string t = tail.substr(0, 126);
    m_.write8(psp + 0x80, uint8_t(t.size()));
    m_.write(psp + 0x81, t.data(), t.size());
    m_.write8(psp + 0x81 + uint32_t(t.size()), 0x0D);
}

// Moves the environment and, 10h paragraphs above it, the PSP. load places everything from
// psp_seg_, so this has to come before it.
void Dos::set_first_segment(uint16_t seg)
{
    env_seg_ = seg;
    psp_seg_ = uint16_t(seg + 0x10);
}

// The program's handle table: handles_ entries, 0 to 4 the standard ones.
// The first free handle, or 0 after failing the call with error 4 (too many
// open files), traced as what.
uint16_t Dos::free_handle(const std::string& what)
{
    // With 20 handles the numbers 5 to 19 are given out, the lowest free one first. 0 can mean
    // failure because it is not a file's handle; the error is then already in the registers and
    // the caller just returns.
    uint16_t h = kFirstFileHandle;
    while (h < handles_ && open_.count(h)) ++h;
    if (h < handles_) return h;
    fail(kErrTooManyOpen);
    m_.trace([&] { return what + " -> too many open files (" + std::to_string(handles_) + " handles)"; });
    return 0;
}

void Dos::fail(uint16_t error)
{
    m_.set_reg(R::AX, error);
    m_.set_cf(true);
}

void Dos::ok() { m_.set_cf(false); }

void Dos::write_handle(uint16_t handle, uint32_t lin, uint16_t n)
{
    std::vector<uint8_t> data = m_.read(lin, n);
    std::string* capture = nullptr;
    std::optional<std::string> target;
    if (handle == 1) {
        if (redirect_) target = redirect_;
        else capture = &stdout_;
    } else if (handle == 2) {
        capture = &stderr_;
    } else if (auto it = open_.find(handle); it != open_.end() && it->second.writable) {
        target = std::string(1, it->second.drive) + ":" + it->second.path;
    } else if (handle == 3 || handle == 4) {
        m_.set_reg(R::AX, n);
        ok();
        return;
    } else {
        fail(kErrBadHandle);
        return;
    }
    if (capture) {
        capture->append(data.begin(), data.begin() + long(std::min(data.size(), kMaxCapture - std::min(kMaxCapture, capture->size()))));
        if (console)
            for (uint8_t c : data) console(c);
        m_.set_reg(R::AX, n);
        ok();
        return;
    }
    char d;
    std::string p;
    split_path(*target, &d, &p);
    Drive& dr = drive(d);
    uint64_t limit = dr.fill_after ? std::min(*dr.fill_after, kMaxDriveWrites) : kMaxDriveWrites;
    uint16_t fits = uint16_t(std::min<uint64_t>(n, dr.written >= limit ? 0 : limit - dr.written));
    auto& f = dr.files[p];
    f.insert(f.end(), data.begin(), data.begin() + fits);
    changed_.insert({d, p});
    dr.written += fits;
    if (handle == 1 && stdout_.size() < kMaxCapture) stdout_.append(data.begin(), data.begin() + fits);
    m_.set_reg(R::AX, fits);  // a full disk shows as a short count, not as an error
    ok();
}

// --- INT 21h -------------------------------------------------------------
//
// One handler a function, grouped as DOS's manuals group them: the process,
// drives, files by path, handles, memory blocks.  The table maps AH to its
// handler; a function not in it stops the run.

std::string Dos::Call::text() const
{
    return "INT 21h AX=" + hex16(ax);
}

void Dos::int21()
{
    // The registers are copied before a handler runs, so traces made afterwards show the arguments
    // even where the handler has put results in the same registers.
    Call c{m_.reg(R::AX), m_.reg(R::BX), m_.reg(R::CX), m_.reg(R::DX), m_.reg(R::DS), m_.reg(R::ES)};
    using F = void (Dos::*)(const Call&);
    static constexpr struct {
        uint8_t ah;
        F fn;
    } kFunctions[] = {
        {0x4C, &Dos::exit_program}, {0x30, &Dos::version},      {0x52, &Dos::list_of_lists},
        {0x2A, &Dos::date_time},    {0x2C, &Dos::date_time},
        {0x19, &Dos::current_drive_call}, {0x36, &Dos::free_space},
        {0x3C, &Dos::create_file},  {0x3D, &Dos::open_file},    {0x41, &Dos::delete_file},
        {0x3E, &Dos::close_handle}, {0x3F, &Dos::read_handle},  {0x40, &Dos::write_call},
        {0x42, &Dos::seek},         {0x44, &Dos::ioctl},
        {0x48, &Dos::allocate},     {0x49, &Dos::free_block},   {0x4A, &Dos::resize_block},
    };
    uint8_t ah = uint8_t(c.ax >> 8);
    for (const auto& f : kFunctions)
        if (f.ah == ah) return (this->*f.fn)(c);
    m_.stop("unimplemented DOS function INT 21h AH=" + hex8(ah) + "h (AX=" + hex16(c.ax) + ")");
}

// --- the process and the system

void Dos::exit_program(const Call& c)
{
    m_.trace([&] { return c.text() + " exit, code " + std::to_string(c.ax & 0xFF); });
    m_.program_exit(c.ax & 0xFF);
}

void Dos::version(const Call& c)
{
    m_.set_reg(R::AX, 0x0006);  // DOS 6.0
    m_.set_reg(R::BX, 0);
    m_.set_reg(R::CX, 0);
    m_.trace([&] { return c.text() + " DOS version -> 6.00"; });
}

void Dos::list_of_lists(const Call& c)
{
    // DOS's NUL device header at ES:BX + 22h.
    m_.set_reg(R::ES, kListSeg);
    m_.set_reg(R::BX, 0);
    m_.trace([&] { return c.text() + " list of lists -> " + hex16(kListSeg) + ":0000"; });
}

// The date and time from the BIOS tick count (0040:006Ch, 18.2 a second
// since midnight); its midnight flag moves the date on.
void Dos::date_time(const Call& c)
{
    // Bios::schedule_tick sets the flag when the count passes midnight. It is cleared here as the
    // day moves on, or the next call would move the date again.
    if (m_.read8(0x470)) {
        m_.write8(0x470, 0);
        ++day_;
    }
    if (c.ax >> 8 == 0x2A) {
        int y;
        unsigned mo, d;
        civil_from_days(day_, &y, &mo, &d);
        m_.set_reg(R::CX, uint16_t(y));
        m_.set_reg(R::DX, uint16_t(mo << 8 | d));
        m_.set_reg8(R8::AL, uint8_t((day_ + 4) % 7));  // 1970-01-01 was a Thursday
        m_.trace([&] { return c.text() + " date -> " + std::to_string(y) + "-" + std::to_string(mo) + "-" + std::to_string(d); });
    } else {
        // A tick is 65536 / 1193182 of a second: 1092 ticks are 5997 hundredths, returned as DX =
        // 3B61h, 59 seconds and 97 hundredths.
        uint64_t cs = uint64_t(m_.read32(0x46C)) * 65536 * 100 / 1193182;  // hundredths since midnight
        m_.set_reg(R::CX, uint16_t((cs / 360000 % 24) << 8 | cs / 6000 % 60));
        m_.set_reg(R::DX, uint16_t((cs / 100 % 60) << 8 | cs % 100));
        m_.trace([&] { return c.text() + " time -> " + hex16(m_.reg(R::CX)) + " " + hex16(m_.reg(R::DX)); });
    }
}

// --- drives

void Dos::current_drive_call(const Call& c)
{
    m_.set_reg8(R8::AL, uint8_t(current_ - 'A'));
    m_.trace([&] { return c.text() + " current drive -> AL=" + hex8(uint8_t(current_ - 'A')); });
}

void Dos::free_space(const Call& c)
{
    // DL counts drives from 1, with 0 for the current one, so 3 is C; function 19h above counts
    // from 0, where C is 2.
    char d = (c.dx & 0xFF) == 0 ? current_ : char('A' + (c.dx & 0xFF) - 1);
    auto it = drives_.find(d);
    if (it == drives_.end() || it->second.invalid) {
        m_.set_reg(R::AX, 0xFFFF);
        m_.trace([&] { return c.text() + " DL=" + hex8(c.dx) + " free space of " + d + ": -> AX=FFFF (invalid drive)"; });
        return;
    }
    const Drive& dr = it->second;
    m_.set_reg(R::AX, dr.sectors_per_cluster);
    m_.set_reg(R::BX, dr.free_clusters);
    m_.set_reg(R::CX, dr.bytes_per_sector);
    m_.set_reg(R::DX, dr.total_clusters);
    m_.trace([&] { return c.text() + " DL=" + hex8(c.dx) + " free space of " + d + ": -> AX=" + hex16(dr.sectors_per_cluster) +
             " BX=" + hex16(dr.free_clusters) + " CX=" + hex16(dr.bytes_per_sector) + " DX=" + hex16(dr.total_clusters); });
}

// --- files by path

// A drive's directories are those that hold a file (the root always).
bool Dos::directory_exists(const Drive& dr, const std::string& path)
{
    size_t cut = path.rfind('\\');
    if (cut == 0 || cut == std::string::npos) return true;
    std::string dir = path.substr(0, cut + 1);
    // The prefix keeps its trailing backslash, so "\SUB\" does not match "\SUBX\A.TXT". The map is
    // sorted, so if some file lies in the directory, the first key not below the prefix starts
    // with it. Deleting a directory's last file therefore makes the directory vanish.
    auto it = dr.files.lower_bound(dir);
    return it != dr.files.end() && it->first.compare(0, dir.size(), dir) == 0;
}

// The file that a path call names at DS:DX, and what DOS answers when the
// path cannot lead to it: error 3 (path not found) for a drive the machine
// does not have or a directory that does not exist.
Dos::Named Dos::named(const Call& c)
{
    Named n;
    n.name = m_.read_asciiz(linear(c.ds, c.dx), 128);
    n.error = kErrPathNotFound;
    if (!split_path(n.name, &n.drive, &n.path)) return n;
    auto it = drives_.find(n.drive);
    if (it == drives_.end() || !directory_exists(it->second, n.path)) return n;
    n.dr = &it->second;
    n.error = 0;
    return n;
}

void Dos::path_failed(const Call& c, const char* what, const Named& n, uint16_t error)
{
    fail(error);
    m_.trace([&] {
        return c.text() + " " + what + " \"" + n.name + "\" -> " +
               (error == kErrPathNotFound ? "path not found" : error == kErrAccessDenied ? "access denied" : "not found");
    });
}

void Dos::open_file(const Call& c)
{
    Named n = named(c);
    if (n.error) return path_failed(c, "open", n, n.error);
    if (!n.dr->files.count(n.path)) return path_failed(c, "open", n, kErrFileNotFound);
    uint16_t h = free_handle(c.text() + " open \"" + n.name + "\"");
    if (!h) return;
    // The low two bits of AL are the access mode: 0 is read-only, other values let write_handle
    // accept the handle.
    open_[h] = Open{n.drive, n.path, 0, (c.ax & 0x03) != 0};
    m_.set_reg(R::AX, h);
    ok();
    m_.trace([&] { return c.text() + " open \"" + n.name + "\" -> handle " + std::to_string(h); });
}

// Create, or empty a file that exists, and open it for writing; error 4
// when no handle is free, 5 for the name of a directory.
void Dos::create_file(const Call& c)
{
    Named n = named(c);
    if (!n.error && n.dr->invalid) n.error = kErrPathNotFound;
    // The name of a directory: DOS makes no file of it (access denied).
    if (!n.error && directory_exists(*n.dr, n.path + "\\")) n.error = kErrAccessDenied;
    if (n.error) return path_failed(c, "create", n, n.error);
    uint16_t h = free_handle(c.text() + " create \"" + n.name + "\"");
    if (!h) return;
    n.dr->files[n.path].clear();
    changed_.insert({n.drive, n.path});
    open_[h] = Open{n.drive, n.path, 0, true};
    m_.set_reg(R::AX, h);
    ok();
    m_.trace([&] { return c.text() + " create \"" + n.name + "\" -> handle " + std::to_string(h); });
}

void Dos::delete_file(const Call& c)
{
    Named n = named(c);
    if (n.error) return path_failed(c, "delete", n, n.error);
    if (!n.dr->files.erase(n.path)) return path_failed(c, "delete", n, kErrFileNotFound);
    changed_.erase({n.drive, n.path});
    ok();
    m_.trace([&] { return c.text() + " delete \"" + n.name + "\""; });
}

// --- handles

void Dos::close_handle(const Call& c)
{
    if (open_.erase(c.bx)) ok();
    else fail(kErrBadHandle);
    m_.trace([&] { return c.text() + " close handle " + std::to_string(c.bx); });
}

void Dos::read_handle(const Call& c)
{
    auto it = open_.find(c.bx);
    if (it == open_.end()) {
        fail(kErrBadHandle);
        m_.trace([&] { return c.text() + " read handle " + std::to_string(c.bx) + " -> bad handle"; });
        return;
    }
    const std::vector<uint8_t>& f = *file(std::string(1, it->second.drive) + ":" + it->second.path);
    uint32_t pos = it->second.pos;
    // A seek may leave pos past the end; that and the end itself read 0 bytes with the carry
    // clear, which is how the program learns of the end of the file.
    uint32_t n = pos >= f.size() ? 0 : std::min<uint32_t>(c.cx, uint32_t(f.size() - pos));
    if (n) m_.service_write(linear(c.ds, c.dx), f.data() + pos, n);
    it->second.pos += n;
    m_.set_reg(R::AX, uint16_t(n));
    ok();
    m_.trace([&] { return c.text() + " read handle " + std::to_string(c.bx) + ", " + std::to_string(c.cx) + " bytes at " +
             std::to_string(pos) + " -> " + std::to_string(n); });
}

void Dos::write_call(const Call& c)
{
    write_handle(c.bx, linear(c.ds, c.dx), c.cx);
    m_.trace([&] { return c.text() + " write handle " + std::to_string(c.bx) + ", " + std::to_string(c.cx) + " bytes -> " +
             ((m_.flags() & kFlagCF) ? "error" : "AX=" + std::to_string(m_.reg(R::AX))); });
}

void Dos::seek(const Call& c)
{
    auto it = open_.find(c.bx);
    if (it == open_.end()) {
        fail(kErrBadHandle);
        return;
    }
    // CX:DX is a signed 32-bit offset: FFFFh:FFF0h is -16, which from the end of a 100-byte file
    // gives position 84. The sum is made in 64 bits, and a result before the start becomes 0.
    int64_t off = int32_t(uint32_t(c.cx) << 16 | c.dx);
    const std::vector<uint8_t>& f = *file(std::string(1, it->second.drive) + ":" + it->second.path);
    int64_t base = (c.ax & 0xFF) == 0 ? 0 : (c.ax & 0xFF) == 1 ? it->second.pos : int64_t(f.size());
    int64_t np = std::max<int64_t>(0, base + off);
    it->second.pos = uint32_t(np);
    m_.set_reg(R::AX, uint16_t(np));
    m_.set_reg(R::DX, uint16_t(np >> 16));
    ok();
    m_.trace([&] { return c.text() + " seek handle " + std::to_string(c.bx) + " to " + std::to_string(np); });
}

void Dos::ioctl(const Call& c)
{
    // Plain DOS knows no subfunction 51h.  The multiuser system answers it
    // itself before DOS sees it (see the OS service).
    fail(kErrInvalidFunction);
    m_.trace([&] { return c.text() + " IOCTL -> invalid function (CF=1)"; });
}

// --- memory blocks

void Dos::allocate(const Call& c)
{
    // First fit above the blocks in use.
    uint16_t at = uint16_t(blocks_.empty() ? psp_seg_ : blocks_.back().seg + blocks_.back().paras);
    size_t pos = blocks_.size();
    // Looks for the first gap between two blocks that is large enough; if there is none, at and
    // pos keep pointing behind the last block. A gap between blocks needs no check against
    // memory_top_, so the test below applies it just to that last place.
    for (size_t i = 0; i + 1 < blocks_.size(); ++i) {
        uint16_t end = uint16_t(blocks_[i].seg + blocks_[i].paras);
        if (blocks_[i + 1].seg - end >= c.bx) {
            at = end;
            pos = i + 1;
            break;
        }
    }
    // fail_alloc_ lists request sizes in paragraphs that the scenario wants refused, matched
    // exactly even when there is room. BX still reports the real largest gap.
    bool refused = std::find(fail_alloc_.begin(), fail_alloc_.end(), c.bx) != fail_alloc_.end();
    if (refused || (pos == blocks_.size() && uint32_t(at) + c.bx > memory_top_)) {
        fail(kErrNoMemory);
        m_.set_reg(R::BX, largest_free());
        m_.trace([&] { return c.text() + " allocate " + std::to_string(c.bx) + " paragraphs -> no memory"; });
        return;
    }
    // Inserted at pos to keep blocks_ sorted by segment, which largest_free, resize_block and the
    // search above depend on.
    blocks_.insert(blocks_.begin() + long(pos), Block{at, c.bx});
    m_.set_reg(R::AX, at);
    ok();
    m_.trace([&] { return c.text() + " allocate " + std::to_string(c.bx) + " paragraphs -> segment " + hex16(at); });
}

std::vector<Dos::Block>::iterator Dos::block_at(uint16_t seg)
{
    return std::find_if(blocks_.begin(), blocks_.end(), [&](const Block& b) { return b.seg == seg; });
}

void Dos::free_block(const Call& c)
{
    auto it = block_at(c.es);
    // The segment must be the start of a block. The first entry is the program's own block and
    // counts as a bad one here.
    if (it == blocks_.end() || it == blocks_.begin()) {
        fail(kErrBadBlock);
    } else {
        blocks_.erase(it);
        ok();
    }
    m_.trace([&] { return c.text() + " free segment " + hex16(c.es); });
}

void Dos::resize_block(const Call& c)
{
    auto it = block_at(c.es);
    if (it == blocks_.end()) {
        fail(kErrBadBlock);
        return;
    }
    // A block grows in place, up to the next block or memory_top_. With ES = 1000h and the next
    // block at 1800h, a request for 900h fails, BX answers 800h and the block keeps its size;
    // shrinking leaves room that allocate can use.
    uint32_t limit = (it + 1 == blocks_.end()) ? memory_top_ : (it + 1)->seg;
    if (uint32_t(c.es) + c.bx > limit) {
        fail(kErrNoMemory);
        m_.set_reg(R::BX, uint16_t(limit - c.es));
    } else {
        it->paras = c.bx;
        ok();
    }
    m_.trace([&] { return c.text() + " resize segment " + hex16(c.es) + " to " + std::to_string(c.bx) + " paragraphs"; });
}

}  // namespace simpc
