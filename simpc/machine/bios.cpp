#include "simpc/machine/bios.h"

#include <algorithm>
#include <cctype>
#include <cstring>


namespace simpc {

namespace {

constexpr uint32_t kBda = 0x400;
constexpr uint32_t kCursorPos = 0x450;    // column, row of page 0
constexpr uint32_t kCursorShape = 0x460;  // end line, start line
constexpr uint16_t kNormalShape = 0x0607;

struct Named {
    const char* name;
    uint8_t ascii, scan;
};

// The keypad digits share their scan codes with the cursor keys and differ in ascii: 47h is Home
// with ascii 0 and KP7 with '7'. A lookup by codes therefore has to compare both.
constexpr Named kNamed[] = {
    {"Esc", 0x1B, 0x01},   {"Enter", 0x0D, 0x1C}, {"Tab", 0x09, 0x0F},   {"Backspace", 0x08, 0x0E},
    {"Space", 0x20, 0x39}, {"F1", 0, 0x3B},       {"F2", 0, 0x3C},       {"F3", 0, 0x3D},
    {"F4", 0, 0x3E},       {"F5", 0, 0x3F},       {"F6", 0, 0x40},       {"F7", 0, 0x41},
    {"F8", 0, 0x42},       {"F9", 0, 0x43},       {"F10", 0, 0x44},      {"F11", 0, 0x85},
    {"F12", 0, 0x86},      {"Home", 0, 0x47},     {"Up", 0, 0x48},       {"PgUp", 0, 0x49},
    {"Left", 0, 0x4B},     {"Right", 0, 0x4D},    {"End", 0, 0x4F},      {"Down", 0, 0x50},
    {"PgDn", 0, 0x51},     {"Ins", 0, 0x52},      {"Del", 0, 0x53},      {"KP7", '7', 0x47},
    {"KP8", '8', 0x48},    {"KP9", '9', 0x49},    {"KP4", '4', 0x4B},    {"KP5", '5', 0x4C},
    {"KP6", '6', 0x4D},    {"KP1", '1', 0x4F},    {"KP2", '2', 0x50},    {"KP3", '3', 0x51},
    {"KP0", '0', 0x52},    {"KP.", '.', 0x53},
};

}  // namespace

uint8_t scan_of_char(char c)
{
    static const char* rows[] = {"1234567890-=", "qwertyuiop[]", "asdfghjkl;'`", "\\zxcvbnm,./"};
    // Keys on a row have consecutive scan codes, so a character's code is its row's first code
    // plus its position. 'D' is at position 2 of the third shifted row: 1Eh + 2 = 20h, the same as
    // 'd'.
    static const uint8_t first[] = {0x02, 0x10, 0x1E, 0x2B};
    static const char* shifted[] = {"!@#$%^&*()_+", "QWERTYUIOP{}", "ASDFGHJKL:\"~", "|ZXCVBNM<>?"};
    if (c == ' ') return 0x39;
    if (c == '\r') return 0x1C;
    if (c == 0x1B) return 0x01;
    for (int r = 0; r < 4; ++r) {
        // strchr also finds the terminating NUL, so without the test of c a zero character would
        // get the code just past the end of the first row.
        if (const char* p = std::strchr(rows[r], c); p && c) return uint8_t(first[r] + (p - rows[r]));
        if (const char* p = std::strchr(shifted[r], c); p && c) return uint8_t(first[r] + (p - shifted[r]));
    }
    return 0;
}

// The table is searched before the single characters, without regard to case; its names are all
// two characters or longer, so they hide no typed character. A one-character name succeeds even
// when the layout has no key for it, with scan code 0. On false the outputs are left unset.
bool key_by_name(const std::string& name, uint8_t* ascii, uint8_t* scan)
{
    for (const Named& k : kNamed) {
        if (strcasecmp(k.name, name.c_str()) == 0) {
            *ascii = k.ascii;
            *scan = k.scan;
            return true;
        }
    }
    if (name.size() == 1) {
        *ascii = uint8_t(name[0]);
        *scan = scan_of_char(name[0]);
        return true;
    }
    return false;
}

std::string key_name(uint8_t ascii, uint8_t scan)
{
    for (const Named& k : kNamed)
        if (k.ascii == ascii && k.scan == scan) return k.name;
    if (ascii > 32 && ascii < 127) return std::string(1, char(ascii));
    return "key " + hex16(uint16_t(scan << 8 | ascii));
}

Bios::Bios(Machine& m, const nlohmann::json& sc, const nlohmann::json& bios) : m_(m)
{
    // BIOS data area: colour 80x25 text, 640 KB.
    m_.write16(kBda + 0x13, 640);
    m_.write8(kBda + 0x49, 3);
    m_.write16(kBda + 0x4A, kCols);
    m_.write16(kBda + 0x4C, kCols * kRows * 2);
    m_.write16(kBda + 0x63, 0x3D4);
    m_.write8(kBda + 0x84, kRows - 1);
    m_.write16(kCursorShape, kNormalShape);
    for (int i = 0; i < kCols * kRows; ++i) m_.write16(kVideo + 2 * i, 0x0720);

    // Keys: [{"key": "Esc", "at_ms": 100}, {"text": "abc"}, ...]; a key
    // without a time comes right after the one before it.
    // Times as the scenario schema checked them (at most some days each),
    // JSON integers; a long list of after_ms saturates instead of wrapping.
    if (sc.contains("stop_at_ms")) stop_at_ns_ = sc["stop_at_ms"].get<uint64_t>() * 1'000'000;
    else idle_stop_ns_ = sc["idle_stop_ms"].get<uint64_t>() * 1'000'000;
    uint64_t t = 0;
    if (sc.contains("keys")) {
        for (auto& k : sc["keys"]) {
            if (k.contains("at_ms")) t = k["at_ms"].get<uint64_t>() * 1'000'000;
            if (k.contains("after_ms")) {
                uint64_t d = k["after_ms"].get<uint64_t>() * 1'000'000;
                t = d > UINT64_MAX - t ? UINT64_MAX : t + d;
            }
            if (k.contains("text")) {
                for (char c : k["text"].get<std::string>()) keys_.push_back({t, uint8_t(c), scan_of_char(c)});
            } else {
                uint8_t a, s;
                std::string n = k.value("key", std::string());
                if (!key_by_name(n, &a, &s)) throw std::runtime_error("unknown key name in scenario: " + n);
                keys_.push_back({t, a, s});
            }
        }
    }
    m_.on_interrupt(0x10, [this] { int10(); });
    m_.on_interrupt(0x16, [this] { int16(); });
    m_.on_interrupt(0x15, [this] { int15(); });
    // The PC's own serial BIOS, unless the Murlo boards' extension (a
    // "murlo" section, attached before the BIOS) serves INT 14h.
    if (!m_.interrupt_handler(0x14)) m_.on_interrupt(0x14, [this] { int14(); });
    no_wait_ = bios["no_wait"].get<bool>();
    start_ticks_ = bios["start_ticks"].get<uint64_t>();
    m_.write32(kBda + 0x6C, uint32_t(start_ticks_));
    schedule_tick(1);
}

// The timer tick (IRQ 0, 1193182 / 65536 times a second) counts at
// 0040:006Ch while the program runs with interrupts enabled.
// In a wait whose steps come late the count is written in the steps
// Machine::periodic_next allows, each time the count of the ticks passed.
void Bios::schedule_tick(uint64_t n)
{
    // Virtual time in nanoseconds of tick k: at(1) is 54925401. It is computed from k each time,
    // not summed, so rounding does not build up. The product needs 128 bits: k times
    // 65536000000000 would pass 64 bits after 281474 ticks, a little over four hours.
    auto at = [](uint64_t k) { return uint64_t((unsigned __int128)k * 65536ull * 1'000'000'000ull / 1193182ull); };
    m_.schedule(m_.periodic_next(at(n)), [this, n, at] {
        uint64_t k = n, now = m_.now_ns();
        if (m_.coarse_steps() || at(k + 1) <= now) {
            // When this step ran late, the tick number is worked out from the clock: the inverse
            // of at gives an estimate, and the loops correct its rounding so that at(k) <= now <
            // at(k + 1). It is kept from falling below n, so the count does not run backwards.
            k = uint64_t((unsigned __int128)now * 1193182ull / (65536ull * 1'000'000'000ull));
            while (at(k + 1) <= now) ++k;
            while (k > n && at(k) > now) --k;
            k = std::max(k, n);
        }
        // The count restarts at midnight, the flag at 0040:0070h tells
        // (DOS clears it when it moves its date on).
        constexpr uint64_t kTicksPerDay = 0x1800B0;
        uint64_t total = start_ticks_ + k;
        m_.write32(kBda + 0x6C, uint32_t(total % kTicksPerDay));
        // Several ticks may be taken in one step, so midnight is recognised by the number of whole
        // days in the total and not by the count being zero. With 1573040 ticks a day, a total of
        // 1573045 writes the count 5 and sets the flag once.
        if (total / kTicksPerDay > midnights_) {
            midnights_ = total / kTicksPerDay;
            m_.write8(kBda + 0x70, 1);
        }
        schedule_tick(k + 1);
    }, true);
}

namespace {

bool on_screen(int col, int row) { return col >= 0 && col < kCols && row >= 0 && row < kRows; }

}  // namespace

uint8_t Bios::char_at(int col, int row) const
{
    return on_screen(col, row) ? m_.read8(kVideo + 2 * (row * kCols + col)) : 0;
}
uint8_t Bios::attr_at(int col, int row) const
{
    return on_screen(col, row) ? m_.read8(kVideo + 2 * (row * kCols + col) + 1) : 0;
}

// Every write of the BIOS into video memory goes through these two: a cell
// off the screen is never written (the screen calls are clipped to it).
void Bios::put_cell(int col, int row, uint16_t cell)
{
    if (on_screen(col, row)) m_.write16(kVideo + 2 * (row * kCols + col), cell);
}

void Bios::put_byte(int col, int row, int which, uint8_t v)
{
    if (on_screen(col, row)) m_.write8(kVideo + 2 * (row * kCols + col) + which, v);
}

uint16_t Bios::cell_at(int col, int row) const
{
    return on_screen(col, row) ? m_.read16(kVideo + 2 * (row * kCols + col)) : 0x0720;
}

std::string Bios::row_text(int row) const
{
    std::string s;
    for (int c = 0; c < kCols; ++c) s += char(char_at(c, row));
    return s;
}

int Bios::cursor_col() const { return m_.read8(kCursorPos); }
int Bios::cursor_row() const { return m_.read8(kCursorPos + 1); }
uint16_t Bios::cursor_shape() const { return uint16_t(m_.read8(kCursorShape + 1) << 8 | m_.read8(kCursorShape)); }
bool Bios::cursor_hidden() const { return (cursor_shape() & 0x2000) != 0; }

void Bios::set_cursor(int col, int row)
{
    m_.write8(kCursorPos, uint8_t(col));
    m_.write8(kCursorPos + 1, uint8_t(row));
}

// A window of a scroll call, clipped to the screen as the BIOS does: false
// when nothing of it is on the screen.
bool Bios::clip(int* left, int* top, int* right, int* bottom)
{
    *right = std::min(*right, kCols - 1);
    *bottom = std::min(*bottom, kRows - 1);
    // Left and top are not adjusted: int10 takes them from register bytes, so they cannot be
    // negative, and one beyond the last column or row makes the window empty.
    return *left <= *right && *top <= *bottom;
}

void Bios::scroll_up(int left, int top, int right, int bottom, int lines, uint8_t attr)
{
    if (!clip(&left, &top, &right, &bottom)) return;
    int height = bottom - top + 1;
    if (lines <= 0 || lines > height) lines = height;
    // Rows are filled from the top so that each source row, which lies below, is read before it is
    // overwritten. In rows 5 to 10 with lines = 2, row 5 takes row 7, row 8 takes row 10, and rows
    // 9 and 10 become blanks with attr.
    for (int r = top; r <= bottom; ++r) {
        for (int c = left; c <= right; ++c) {
            uint16_t cell = uint16_t(attr << 8 | ' ');
            if (r + lines <= bottom) cell = cell_at(c, r + lines);
            put_cell(c, r, cell);
        }
    }
}

void Bios::scroll_down(int left, int top, int right, int bottom, int lines, uint8_t attr)
{
    if (!clip(&left, &top, &right, &bottom)) return;
    int height = bottom - top + 1;
    if (lines <= 0 || lines > height) lines = height;
    // Runs from the bottom, the mirror of scroll_up: the source rows lie above, and going
    // downwards would copy rows already replaced.
    for (int r = bottom; r >= top; --r) {
        for (int c = left; c <= right; ++c) {
            uint16_t cell = uint16_t(attr << 8 | ' ');
            if (r - lines >= top) cell = cell_at(c, r - lines);
            put_cell(c, r, cell);
        }
    }
}

void Bios::teletype_out(uint8_t c)
{
    teletype_ += char(c);
    // A cursor the program put off the screen writes at the screen's edge.
    int col = std::min(cursor_col(), kCols - 1), row = std::min(cursor_row(), kRows - 1);
    switch (c) {
    case 7:
        bell();
        return;
    case 8:
        if (col > 0) --col;
        break;
    case 10:
        ++row;
        break;
    case 13:
        col = 0;
        break;
    default:
        put_byte(col, row, 0, c);
        if (++col == kCols) {
            col = 0;
            ++row;
        }
        break;
    }
    if (row == kRows) {
        // The new bottom line takes the attribute of the screen's last cell, read before the
        // scroll moves that cell.
        scroll_up(0, 0, kCols - 1, kRows - 1, 1, attr_at(kCols - 1, kRows - 1));
        row = kRows - 1;
    }
    set_cursor(col, row);
}

void Bios::console_out(uint8_t c)
{
    if (c != '\t') {
        teletype_out(c);
        return;
    }
    // At least one space is written even on a multiple of 8: column 5 takes three spaces, column 8
    // takes eight. At column 79 a single space wraps to column 0, which ends the loop.
    do teletype_out(' ');
    while (cursor_col() % 8);
}

void Bios::int10()
{
    uint8_t ah = m_.reg8(R8::AH), al = m_.reg8(R8::AL);
    uint16_t cx = m_.reg(R::CX), dx = m_.reg(R::DX);
    uint16_t ax = m_.reg(R::AX);
    auto call = [ax] { return "INT 10h AX=" + hex16(ax); };  // the trace's prefix
    switch (ah) {
    case 0x00:
        for (int r = 0; r < kRows; ++r)
            for (int c = 0; c < kCols; ++c) put_cell(c, r, 0x0720);
        set_cursor(0, 0);
        m_.trace([&] { return call() + " set video mode"; });
        return;
    case 0x01:
        m_.write8(kCursorShape, uint8_t(cx));
        m_.write8(kCursorShape + 1, uint8_t(cx >> 8));
        m_.trace([&] { return call() + " cursor shape CX=" + hex16(cx); });
        return;
    case 0x02:
        set_cursor(dx & 0xFF, dx >> 8);
        m_.trace([&] { return call() + " cursor to row " + std::to_string(dx >> 8) + " column " + std::to_string(dx & 0xFF); });
        return;
    case 0x03:
        m_.set_reg(R::DX, uint16_t(cursor_row() << 8 | cursor_col()));
        m_.set_reg(R::CX, cursor_shape());
        m_.trace([&] { return call() + " get cursor"; });
        return;
    case 0x05:
        m_.trace([&] { return call() + " select page"; });
        return;
    case 0x06:
    case 0x07: {
        int top = cx >> 8, left = cx & 0xFF, bottom = dx >> 8, right = dx & 0xFF;
        uint8_t attr = m_.reg8(R8::BH);
        if (ah == 0x06) scroll_up(left, top, right, bottom, al, attr);
        else scroll_down(left, top, right, bottom, al, attr);
        m_.trace([&] { return call() + " scroll window"; });
        return;
    }
    case 0x08:
        m_.set_reg(R::AX, cell_at(std::min(cursor_col(), kCols - 1), std::min(cursor_row(), kRows - 1)));
        return;
    case 0x09:
    case 0x0A: {
        // From the cursor on, row after row, up to the end of the screen.
        int pos = cursor_row() * kCols + cursor_col();
        // CX cells are written without moving the cursor, and the run stops at the last cell,
        // number 1999. Function 0Ah leaves the attributes as they are, 09h sets them from BL.
        for (int i = 0; i < cx && pos + i < kCols * kRows; ++i) {
            put_byte((pos + i) % kCols, (pos + i) / kCols, 0, al);
            if (ah == 0x09) put_byte((pos + i) % kCols, (pos + i) / kCols, 1, m_.reg8(R8::BL));
        }
        m_.trace([&] { return call() + " write character " + hex8(al) + " x" + std::to_string(cx); });
        return;
    }
    case 0x0E:
        teletype_out(al);
        m_.trace([&] { return call() + " teletype " + hex8(al); });
        return;
    case 0x0F:
        m_.set_reg(R::AX, uint16_t(kCols << 8 | 3));
        m_.set_reg8(R8::BH, 0);
        return;
    default:
        m_.stop("unimplemented video function INT 10h AH=" + hex8(ah) + "h");
        return;
    }
}

// A PC with no serial ports of its own and no Murlo extension: the port
// functions 00h-03h answer a time-out (AH bit 7), any other function returns
// with the registers unchanged, as a PC's BIOS does.
void Bios::int14()
{
    uint8_t ah = m_.reg8(R8::AH);
    uint16_t dx = m_.reg(R::DX);
    if (ah <= 3) {
        m_.set_reg(R::AX, 0x8000);
        m_.trace([&] { return "INT 14h AH=" + hex8(ah) + "h DX=" + hex16(dx) + " no serial port -> AX=8000 (time-out)"; });
        return;
    }
    m_.trace([&] { return "INT 14h AH=" + hex8(ah) + "h DX=" + hex16(dx) +
             " not a function of this PC's serial BIOS (no Murlo extension): registers unchanged"; });
}

bool Bios::next_key(bool wait, Key* k)
{
    // The sources are asked when the queue is empty, so scripted keys go first; key_wait, which
    // may block, is reached just for a waiting read. The key is copied but left at the front:
    // int16 removes it on a read and leaves it on a poll.
    if (keys_.empty() && key_source) {
        Key in;
        if (key_source(&in)) keys_.push_back(in);
        else if (wait && key_wait && key_wait(&in)) keys_.push_back(in);
    }
    if (keys_.empty()) return false;
    // The front key's time alone counts: keys come out in queue order, and a key that is due waits
    // behind one that is not.
    if (keys_.front().at_ns > m_.now_ns()) {
        if (!wait) return false;
        m_.wait_ns(keys_.front().at_ns - m_.now_ns());
        if (m_.now_ns() < keys_.front().at_ns) return false;  // stopped before the key came
    }
    *k = keys_.front();
    return true;
}

void Bios::note_empty_poll()
{
    if (!idle_stop_ns_ || key_source || !keys_.empty()) return;
    // This poll is the call counted last; any other since the last empty
    // poll (a delay, a screen call, DOS) starts the idle time anew.
    uint64_t calls = m_.calls();
    if (calls != idle_calls_ + 1) idle_from_ns_ = m_.now_ns();
    idle_calls_ = calls;
    uint64_t idle = m_.now_ns() - idle_from_ns_;
    if (idle >= idle_stop_ns_)
        m_.stop("the program only polled the keyboard for " + std::to_string(idle_stop_ns_ / 1'000'000) +
                    " ms of virtual time and the scenario has no more keys",
                Machine::Stop::idle);
}

void Bios::int16()
{
    uint8_t ah = m_.reg8(R8::AH);
    Key k{};
    switch (ah) {
    case 0x00:
    case 0x10:
        if (!next_key(true, &k)) {
            // With a stop asked for, the time runs on to it as no key comes.
            if (stop_at_ns_ && *stop_at_ns_ > m_.now_ns() && keys_.empty() && !key_source) m_.wait_ns(*stop_at_ns_ - m_.now_ns());
            if (m_.stop_kind() == Machine::Stop::running)
                m_.stop("the program waits for a key and the scenario has no more keys");
            return;
        }
        if (!front_seen_ && on_key_seen) on_key_seen(k);
        keys_.pop_front();
        front_seen_ = false;
        m_.set_reg(R::AX, uint16_t(k.scan << 8 | k.ascii));
        m_.trace([&] { return "INT 16h AH=" + hex8(ah) + " read key -> AX=" + hex16(uint16_t(k.scan << 8 | k.ascii)); });
        return;
    case 0x01:
    case 0x11: {
        ++polls_;
        bool have = next_key(false, &k);
        uint32_t f = m_.flags();
        if (have) {
            if (!front_seen_ && on_key_seen) on_key_seen(k);
            front_seen_ = true;
            m_.set_reg(R::AX, uint16_t(k.scan << 8 | k.ascii));
            f &= ~kFlagZF;
        } else {
            f |= kFlagZF;
            note_empty_poll();
        }
        m_.set_flags(f);
        // Polling is frequent; the trace records only the answers with a key.
        if (have) m_.trace([&] { return "INT 16h AH=" + hex8(ah) + " key waiting -> AX=" + hex16(uint16_t(k.scan << 8 | k.ascii)); });
        return;
    }
    case 0x02:
    case 0x12:
        m_.set_reg8(R8::AL, 0);
        return;
    default:
        m_.stop("unimplemented keyboard function INT 16h AH=" + hex8(ah) + "h");
        return;
    }
}

void Bios::int15()
{
    uint8_t ah = m_.reg8(R8::AH);
    if (ah == 0x86 && no_wait_) {
        m_.set_reg8(R8::AH, 0x86);
        m_.set_cf(true);
        m_.trace([&] { return "INT 15h AH=86 wait -> not supported (CF=1)"; });
        return;
    }
    if (ah == 0x86) {
        // CX:DX is the wait in microseconds: CX = 1, DX = 86A0h is 100000 us, or 100 ms. The
        // largest value, 2^32 - 1, still fits 64 bits when turned into nanoseconds.
        uint64_t us = uint64_t(m_.reg(R::CX)) << 16 | m_.reg(R::DX);
        m_.trace([&] { return "INT 15h AH=86 wait " + std::to_string(us) + " us"; });
        m_.wait_ns(us * 1000);
        m_.set_cf(false);
        return;
    }
    m_.stop("unimplemented system function INT 15h AH=" + hex8(ah) + "h");
}

}  // namespace simpc
