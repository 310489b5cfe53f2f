/*
 * Simulates up to eight multiport serial boards that share a 4 KB memory area, and the INT 14h
 * functions that go with them. The constructor builds the boards from the scenario and hooks the
 * area and the interrupt; after that, read, write and int14 react to what the simulated program
 * does. A register access picks the board shown in the window, and a fixed sequence on the control
 * register leads to let_run, where check_memory decides whether boot gets scheduled. int14 serves
 * a port once boot has set its board running. The tables at the end give the scenario's limits and
 * defaults.
 */
#include "simpc/devices/murlo.h"

#include <algorithm>
#include <stdexcept>

#include "simpc/scenario_schema.h"

namespace simpc {

namespace {

// The map takes bytes 2 to 257 of the image, right after the two letters at its start. The blocks
// begin at 1024, so the header fills exactly the first 1 KB.
constexpr uint32_t kMapOffset = 2;
constexpr uint32_t kDataOffset = 1024;
constexpr uint32_t kWindowEnd = 0x400;
constexpr uint32_t kPageSelect = 0x400;
constexpr uint32_t kControl = 0x420;
constexpr uint8_t kHold = 0x10;

// Status bytes in page 1, as the firmware writes them.
constexpr int kStatusPage = 1;
constexpr uint32_t kPortCount = 0x19;
constexpr uint32_t kMajor = 0x4A;
constexpr uint32_t kMinor = 0x4B;
constexpr uint32_t kSuffix = 0x4C;
constexpr uint32_t kReady = 0x101;

// INT 14h: the board ports are 16 x unit + p, unit = slot + 1.
constexpr uint16_t kStatusOk = 0x6030;       // transmitter empty; CTS and DSR on
constexpr uint16_t kStatusTimeout = 0x8000;  // no such port

// Mixes block and offset in wrapping 32-bit arithmetic and keeps the top byte, where the last
// multiplication has mixed the most bits. Nothing else goes in, so the same map gives the same
// image on each call.
uint8_t block_byte(uint32_t block, uint32_t i)
{
    uint32_t x = (block + 1) * 2654435761u ^ (i * 40503u + 0x9E37u);
    x ^= x >> 13;
    x *= 0x5BD1E995u;
    return uint8_t(x >> 24);
}

std::string name(int slot) { return "Murlo unit " + std::to_string(slot + 1); }

}  // namespace

std::vector<uint8_t> murlo_image(const std::array<uint8_t, 256>& page_map)
{
    // Entries of exactly 1 own a block, other values take no room in the file. The default map has
    // nine (pages 0 and 2 to 9), which makes 1024 + 9 x 1024 = 10240 bytes.
    uint32_t blocks = uint32_t(std::count(page_map.begin(), page_map.end(), uint8_t(1)));
    std::vector<uint8_t> img(kDataOffset + blocks * MurloBoards::kPageBytes, 0);
    img[0] = 'M';
    img[1] = 'O';
    std::copy(page_map.begin(), page_map.end(), img.begin() + kMapOffset);
    const std::string note = "Murlo ORVEX firmware image for the simulated PC";
    // The text's 47 characters land at 258 to 304, behind the map and short of the first block at
    // 1024.
    std::copy(note.begin(), note.end(), img.begin() + kMapOffset + 256);
    for (uint32_t b = 0; b < blocks; ++b)
        for (uint32_t i = 0; i < MurloBoards::kPageBytes; ++i)
            img[kDataOffset + b * MurloBoards::kPageBytes + i] = block_byte(b, i);
    return img;
}

std::vector<uint8_t> murlo_default_image()
{
    std::array<uint8_t, 256> map{};
    map[0] = 1;
    map[1] = 2;
    for (int p = 2; p <= 9; ++p) map[p] = 1;
    map[10] = 2;
    map[11] = 2;
    return murlo_image(map);
}

MurloBoards::MurloBoards(Simulation& sim, const nlohmann::json& cfg) : sim_(sim), m_(sim.machine())
{
    // The fields as the scenario schema checked them, its defaults where the
    // scenario has none.
    Fields f(cfg, "murlo");
    segment_ = uint16_t(f.number("segment"));  // a multiple of 100h from A000h: the schema
    generate_image_ = f.flag("generate_image");
    image_path_ = f.text("image");
    if (cfg.contains("boards")) {
        int pos = 0;
        for (const auto& one : cfg["boards"]) {
            Fields b(one, "murlo_board");
            auto board = std::make_unique<Board>();
            Config& c = board->cfg;
            // pos counts boards that name a slot as well: after a first board with slot 3, a
            // second one without a slot gets 1, not 4.
            c.slot = int(b.number("slot", uint64_t(pos)));  // 0 to 7, one board a slot: the schema
            c.ports = uint8_t(b.number("ports"));
            static const nlohmann::json kNoVersion = nlohmann::json::object();
            // Without a version object the lookups go to an empty one and yield the defaults 7, 5
            // and 'a'.
            Fields v(one.contains("version") ? one["version"] : kNoVersion, "version");
            c.major = uint8_t(v.number("major"));
            c.minor = uint8_t(v.number("minor"));
            // The suffix may be given either way: the string "b" and the number 98 both store 62h.
            if (v.has("suffix") && one["version"]["suffix"].is_string()) {
                const std::string& s = one["version"]["suffix"].get_ref<const std::string&>();
                c.suffix = uint8_t(s.empty() ? 0 : s[0]);
            } else {
                c.suffix = uint8_t(v.number("suffix"));
            }
            c.boot_ns = b.number("boot_ms") * 1'000'000;
            c.never_ready = b.flag("never_ready");
            c.ready_on_read = std::max<uint32_t>(1, uint32_t(b.number("ready_on_read")));
            if (one.contains("booting_values"))
                for (auto& n : one["booting_values"]) c.booting_values.push_back(uint8_t(scenario_number(n, "murlo.boards[].booting_values[]")));
            // Filled with FFh rather than zero, so that a page the image wants cleared fails
            // check_memory unless the program really cleared it.
            board->memory.assign(size_t(kPages) * kPageBytes, kFill);
            mask_ |= uint8_t(1u << c.slot);
            boards_[size_t(c.slot)] = std::move(board);
            ++pos;
        }
    }
    // A mask in the scenario replaces the bits gathered from the boards. It changes what function
    // 12h and presence() report, not which registers answer, so the two can be made to disagree.
    if (f.has("mask")) mask_ = uint8_t(f.number("mask", mask_));

    m_.claim("murlo.segment (the board memory area)", linear(segment_, 0), kAreaSize);
    // The handlers take offsets within the area and capture this, so the object must stay at its
    // address while the machine can call them.
    m_.add_mmio(linear(segment_, 0), kAreaSize, [this](uint32_t off) { return read(off); },
                [this](uint32_t off, uint8_t v) { write(off, v); });
    m_.on_interrupt(0x14, [this] { int14(); });
}

void MurloBoards::start(Simulation& sim)
{
    if (generate_image_) sim.dos().put_file(image_path_, murlo_default_image());
}

// Null for a slot out of range as well as for one without a board.
const MurloBoards::Board* MurloBoards::board(int slot) const
{
    return slot >= 0 && slot < kSlots ? boards_[size_t(slot)].get() : nullptr;
}

void MurloBoards::record(uint32_t off, uint8_t v, bool write, int board, uint8_t page)
{
    accesses_.push_back(
        Access{m_.instructions(), m_.blocks(), m_.now_ns(), uint16_t(off), v, write, int8_t(board), page});
}

// Reads have side effects: one at a register redirects the window and may let a board run, one at
// the ready flag counts towards ready_on_read. The flag is updated before the value is fetched, so
// the read that reaches the count already sees 1.
uint8_t MurloBoards::read(uint32_t off)
{
    if (off < kWindowEnd) {
        Board* b = addressed_ >= 0 ? boards_[size_t(addressed_)].get() : nullptr;
        uint8_t v = 0xFF;
        if (b) {
            // Reads while held are left out, as the program may be checking the page it has just
            // loaded. Reads while booting do count, though the byte changes only once the board is
            // running.
            if (b->page == kStatusPage && off == kReady && b->state != State::held) {
                ++b->ready_reads;
                const auto& booting = b->cfg.booting_values;
                // With ready_on_read 4 and booting values 5 and 6, a running board answers 5, 6, 5
                // and then 1.
                if (b->state == State::running && !b->cfg.never_ready && b->ready_reads >= b->cfg.ready_on_read)
                    b->page_ptr(kStatusPage)[kReady] = 1;
                else if (b->state == State::running && !booting.empty())
                    b->page_ptr(kStatusPage)[kReady] = booting[(b->ready_reads - 1) % booting.size()];
            }
            v = b->page_ptr(b->page)[off];
        }
        record(off, v, false, addressed_, b ? b->page : 0);
        if (b && b->page == kStatusPage && (off == kReady || off == kPortCount || off == kMajor || off == kMinor ||
                                            off == kSuffix))
            m_.trace([&] { return name(addressed_) + ": read status byte " + hex16(off) + "h -> " + hex8(v); });
        return v;
    }
    // Slot -1 and FFh stand for an offset that is no register, such as 401h; such an access is
    // recorded but leaves addressed_ alone. 404h is the page select register of slot 1.
    int slot = -1;
    uint8_t v = 0xFF;
    if (off >= kPageSelect && off < kPageSelect + 4 * kSlots && off % 4 == 0) {
        slot = int((off - kPageSelect) / 4);
        addressed_ = slot;  // a slot without a board answers nothing in the window
        if (Board* b = boards_[size_t(slot)].get()) {
            v = b->page;
        }
    } else if (off >= kControl && off < kControl + 4 * kSlots && off % 4 == 0) {
        slot = int((off - kControl) / 4);
        addressed_ = slot;
        if (Board* b = boards_[size_t(slot)].get()) {
            v = b->control;
            // run_step goes from 0 to 1 on a read, to 2 on a write of 0, and the next read lets
            // the board run. Anything out of turn starts over: after hold, read, read the step is
            // back at 0, so a following write 0 and read do not start it.
            if (b->state == State::held && b->run_step == 0) {
                b->run_step = 1;
            } else if (b->state == State::held && b->run_step == 2) {
                b->run_step = 0;
                // Recorded and traced before let_run, so that the log shows the read ahead of the
                // run it causes. Returning here keeps the access from being recorded twice.
                record(off, v, false, slot, 0);
                m_.trace([&] { return name(slot) + ": control register read -> " + hex8(v); });
                let_run(slot);
                return v;
            } else {
                b->run_step = 0;
            }
            m_.trace([&] { return name(slot) + ": control register read -> " + hex8(v); });
        }
    }
    record(off, v, false, slot, 0);
    return v;
}

void MurloBoards::write(uint32_t off, uint8_t v)
{
    if (off < kWindowEnd) {
        Board* b = addressed_ >= 0 ? boards_[size_t(addressed_)].get() : nullptr;
        if (b) {
            b->page_ptr(b->page)[off] = v;
            // Marks the page even if the byte is unchanged or written back later; check_memory
            // relies on this for pages of map value 0.
            b->written[b->page] = true;
        }
        record(off, v, true, addressed_, b ? b->page : 0);
        return;
    }
    int slot = -1;
    if (off >= kPageSelect && off < kPageSelect + 4 * kSlots && off % 4 == 0) {
        slot = int((off - kPageSelect) / 4);
        addressed_ = slot;
        if (Board* b = boards_[size_t(slot)].get()) {
            b->page = v;
            m_.trace([&] { return name(slot) + ": page select " + hex8(v); });
        }
    } else if (off >= kControl && off < kControl + 4 * kSlots && off % 4 == 0) {
        slot = int((off - kControl) / 4);
        addressed_ = slot;
        if (Board* b = boards_[size_t(slot)].get()) {
            b->control = v;
            // A hold works from any state, also from running. It clears the written marks but not
            // the memory, so earlier contents stay until the program overwrites them.
            if (v == kHold) {
                b->state = State::held;
                b->run_step = 0;
                b->written.fill(false);
                // Makes a boot that is already scheduled stale; see the comparison in boot.
                ++b->generation;
                ++b->holds;
                m_.trace([&] { return name(slot) + ": control 10h, board held"; });
            } else {
                // Other values never change the state: writing 0 to a running board does not stop
                // it.
                b->run_step = (v == 0 && b->state == State::held && b->run_step == 1) ? 2 : 0;
                m_.trace([&] { return name(slot) + ": control " + hex8(v); });
            }
        }
    }
    record(off, v, true, slot, 0);
}

// Returns the first difference as text, or an empty string when the memory matches. The image is
// looked up at each run, so a file replaced in between counts. After a run the status bytes are
// still in page 1; with the default image the program must clear that page again before the next
// run, or it is rejected at offset 19h.
std::string MurloBoards::check_memory(const Board& b) const
{
    const std::vector<uint8_t>* img = sim_.dos().file(image_path_);
    if (!img) return "no image " + image_path_ + " to compare with";
    // Bytes past the end of a short file read as 0, for the map as for the blocks.
    auto at = [&](uint32_t i) -> uint8_t { return i < img->size() ? (*img)[i] : 0; };
    uint32_t block = 0;
    for (int p = 0; p < kPages; ++p) {
        uint8_t entry = at(kMapOffset + uint32_t(p));
        const uint8_t* mem = b.page_ptr(p);
        if (entry == 0) {
            if (b.written[size_t(p)]) return "page " + std::to_string(p) + " was written, the image leaves it alone";
            continue;
        }
        for (uint32_t i = 0; i < kPageBytes; ++i) {
            uint8_t want = entry == 1 ? at(kDataOffset + block * kPageBytes + i) : 0;
            if (mem[i] != want)
                return "page " + std::to_string(p) + " offset " + hex16(i) + "h holds " + hex8(mem[i]) +
                       "h, the image has " + hex8(want) + "h";
        }
        // The file holds its blocks without gaps, so the block number moves on for entries of 1
        // alone. In the default image page 1 has none, so page 3 is compared with block 2, at file
        // offset 3072.
        if (entry == 1) ++block;
    }
    return "";
}

// The slot must hold a board. Rejected runs count in runs too, and a rejected board stays so until
// the next hold.
void MurloBoards::let_run(int slot)
{
    Board& b = *boards_[size_t(slot)];
    ++b.runs;
    b.ready_reads = 0;
    b.check = check_memory(b);
    if (!b.check.empty()) {
        b.state = State::rejected;
        m_.trace([&] { return name(slot) + ": let run; memory does not hold the image (" + b.check + "), firmware not started"; });
        return;
    }
    b.state = State::booting;
    m_.trace([&] { return name(slot) + ": let run; memory holds the image, firmware starting"; });
    // The event carries the generation of this run, as it cannot be withdrawn here once scheduled.
    uint64_t gen = b.generation;
    m_.schedule(m_.now_ns() + b.cfg.boot_ns, [this, slot, gen] { boot(slot, gen); });
}

void MurloBoards::boot(int slot, uint64_t generation)
{
    Board& b = *boards_[size_t(slot)];
    // The state alone would not do: after a second hold and run within the boot time the board is
    // booting again, and the first event would start the firmware too early.
    if (b.generation != generation || b.state != State::booting) return;
    b.state = State::running;
    uint8_t* st = b.page_ptr(kStatusPage);
    st[kPortCount] = b.cfg.ports;
    st[kMajor] = b.cfg.major;
    st[kMinor] = b.cfg.minor;
    st[kSuffix] = b.cfg.suffix;
    // Reads made while booting may already have reached ready_on_read. If not, the flag starts at
    // 0 and read sets it later.
    bool ready = !b.cfg.never_ready && b.ready_reads >= b.cfg.ready_on_read;
    st[kReady] = ready ? 1 : 0;
    m_.trace([&] { return name(slot) + ": firmware runs, " + std::to_string(b.cfg.ports) + " ports, version " +
             std::to_string(b.cfg.major) + "." + std::to_string(b.cfg.minor) + (ready ? ", ready" : ""); });
}

bool MurloBoards::port_of_running_board(uint16_t port) const
{
    // Port 33 is unit 2, so slot 1, and p = 1. Ports 0 to 15 give slot -1 and belong to no board.
    int slot = port / 16 - 1;
    if (slot < 0 || slot >= kSlots || !boards_[size_t(slot)]) return false;
    const Board& b = *boards_[size_t(slot)];
    return b.state == State::running && (port % 16) < b.cfg.ports;
}

// Answers in AX and logs the call. A port enters ports_ only when its board is running, since the
// map creates an entry on first use; a refused call leaves none. Function 13h refuses with FFFFh,
// function 00h with the timeout status.
void MurloBoards::int14()
{
    uint8_t ah = m_.reg8(R8::AH), al = m_.reg8(R8::AL);
    uint16_t ax = m_.reg(R::AX), dx = m_.reg(R::DX);
    std::string call = "INT 14h AX=" + hex16(ax) + " DX=" + hex16(dx);
    uint16_t result = 0;
    switch (ah) {
    case 0x11:
        result = segment_;
        m_.trace([&] { return call + " Murlo board area -> AX=" + hex16(result); });
        break;
    case 0x12:
        result = mask_;
        m_.trace([&] { return call + " Murlo boards present -> AX=" + hex16(result); });
        break;
    case 0x13:
        if (port_of_running_board(dx)) {
            ++ports_[dx].attached;
            result = 0;
        } else {
            result = 0xFFFF;
        }
        m_.trace([&] { return call + " attach port " + std::to_string(dx) + " -> AX=" + hex16(result); });
        break;
    case 0x00:
        if (port_of_running_board(dx)) {
            Port& p = ports_[dx];
            ++p.initialised;
            p.params = al;
            result = kStatusOk;
        } else {
            result = kStatusTimeout;
        }
        m_.trace([&] { return call + " initialise port " + std::to_string(dx) + " -> AX=" + hex16(result); });
        break;
    default:
        // An unknown function stops the simulation and is neither logged nor answered, so AX keeps
        // its value.
        m_.stop("unimplemented serial function INT 14h AH=" + hex8(ah) + "h (DX=" + hex16(dx) + ")");
        return;
    }
    calls_.push_back(SerialCall{ah, al, dx, result, m_.now_ns()});
    m_.set_reg(R::AX, result);
}

// --- its keys of the scenario ------------------------------------------------

namespace {

using nlohmann::json;
using namespace schema;

// Checks what a single field cannot: that no two boards share a slot. Slots left out count by
// place, as in the constructor, so a first board with slot 1 clashes with a second one that names
// none. An empty string means no objection.
std::string murlo_rule(const json& o, const Place&)
{
    if (!o.contains("boards")) return "";
    unsigned used = 0;
    for (size_t i = 0; i < o["boards"].size(); ++i) {
        uint64_t slot = Fields(o["boards"][i], "murlo_board").number("slot", i);
        // Must come before the shifts below, which are defined only for small counts.
        if (slot > 7)
            return ".boards[" + std::to_string(i) + "].slot: board " + std::to_string(i) +
                   " takes slot " + std::to_string(slot) + " by its place; the slots are 0 to 7";
        if (used >> slot & 1)
            return ".boards[" + std::to_string(i) + "].slot: two Murlo boards in slot " + std::to_string(slot);
        used |= 1u << slot;
    }
    return "";
}

constexpr Field kVersionFields[] = {
    integer("major", 0, 0xFF, "major version byte").by_default(7),
    integer("minor", 0, 0xFF, "minor version byte").by_default(5),
    Field{"suffix", Kind::character, 0, 0, nullptr, nullptr, nullptr, "suffix byte: a character or a number"}.by_default('a'),
};
// The tables build on one another from the inside out, so their order matters. The section names
// are those passed to Fields above.
constexpr Section kVersion = section("version", kVersionFields);

constexpr Field kMurloBoardFields[] = {
    integer("slot", 0, 7, "board index, unit = slot + 1").worked_out_as("its place in the list"),
    integer("ports", 0, 0xFF, "port count the firmware reports").by_default(8),
    object("version", kVersion, "version bytes"),
    integer("boot_ms", 0, kMaxMs, "virtual time from the run to the status bytes").by_default(500),
    integer("ready_on_read", 1, 0xFFFFFFFF, "the ready flag reads 1 first on this read").by_default(1),
    flag("never_ready", "the firmware never writes the ready flag").by_default(false),
    list("booting_values", kByte, 256, "what the ready byte holds on the reads before it reads 1"),
};
constexpr Section kMurloBoard = section("murlo_board", kMurloBoardFields);
constexpr Field kMurloBoardItem = object("", kMurloBoard, "");

constexpr Field kMurloFields[] = {
    integer("segment", 0xA000, 0xFF00, "segment of the board memory area", multiple_of_100h).by_default(0xD000),
    list("boards", kMurloBoardItem, 8, "the Murlo boards, one a slot"),
    integer("mask", 0, 0xFF, "presence mask function 12h reports").worked_out_as("a bit for each board"),
    flag("generate_image", "the image file (image) is written at start, as simpc --write-image writes it").by_default(false),
    text("image", 1, 127, "DOS path of the image", dos_name).by_default_text("C:\\MURLO.BIN"),
};
// The segment limit of FF00h puts the last possible area at FF000h to FFFFFh, just below 1 MB.
constexpr Section kMurlo = section("murlo", kMurloFields, murlo_rule);

constexpr Field kMurloKeys[] = {
    object("murlo", kMurlo, "Murlo ORVEX boards"),
};
constexpr Part kMurloPart = part(kMurloKeys);

}  // namespace

const schema::Part& murlo_keys() { return kMurloPart; }

// Without the key no device is added, so the memory area and INT 14h stay unhooked by this code.
void attach_murlo(Simulation& sim)
{
    if (!sim.scenario().contains("murlo")) return;
    sim.add_device(std::make_unique<MurloBoards>(sim, sim.scenario()["murlo"]));
}

}  // namespace simpc
