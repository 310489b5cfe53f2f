/*
 * Translates in both directions between a terminal's byte stream and the simulated PC. Incoming
 * bytes are decoded one key at a time: the caller removes the number of bytes returned and calls
 * again, and 0 asks for more input. Going out, two screens are compared and only the cells that
 * differ are written, with cursor moves and colours where needed. For a terminal with fewer than
 * 25 rows, the view picks the first row to show, which the caller hands to the drawing.
 */
#include "simpc/cli/terminal.h"

#include <cstring>

#include "simpc/machine/bios.h"
#include "simpc/machine/cp437.h"

namespace simpc {

namespace {

constexpr char kEsc = '\x1b';

TermKey key(uint8_t ascii, uint8_t scan) { return TermKey{TermKey::Kind::Key, ascii, scan}; }
TermKey named(const char* name)
{
    TermKey k;
    // A name that key_by_name does not know leaves kind at None, so the sequence is used up
    // without giving a key.
    if (key_by_name(name, &k.ascii, &k.scan)) k.kind = TermKey::Kind::Key;
    return k;
}

// The cursor keys, Home, End and F1-F4, whose final letter is the same in
// CSI ("ESC [ A") and SS3 ("ESC O A") sequences.
TermKey cursor_letter(char c)
{
    switch (c) {
    case 'A': return named("Up");
    case 'B': return named("Down");
    case 'C': return named("Right");
    case 'D': return named("Left");
    case 'H': return named("Home");
    case 'F': return named("End");
    case 'P': return named("F1");
    case 'Q': return named("F2");
    case 'R': return named("F3");
    case 'S': return named("F4");
    }
    return {};
}

// The key of a CSI sequence "ESC [ params final".
TermKey csi_key(std::string_view params, char final)
{
    // Only the first number counts: "15;5" gives 15, which drops the modifier after the semicolon.
    int first = 0;
    for (char c : params) {
        if (c < '0' || c > '9') break;
        first = first * 10 + (c - '0');
    }
    // Letters come first and ignore the parameters, so "ESC [ 1;5A" is still Up.
    if (TermKey k = cursor_letter(final); k.kind == TermKey::Kind::Key) return k;
    switch (final) {
    case 'Z': return key(0, 0x0F);  // Shift-Tab
    case '~':
        switch (first) {
        case 1: case 7: return named("Home");
        case 2: return named("Ins");
        case 3: return named("Del");
        case 4: case 8: return named("End");
        case 5: return named("PgUp");
        case 6: return named("PgDn");
        case 11: return named("F1");
        case 12: return named("F2");
        case 13: return named("F3");
        case 14: return named("F4");
        case 15: return named("F5");
        case 17: return named("F6");
        case 18: return named("F7");
        case 19: return named("F8");
        case 20: return named("F9");
        case 21: return named("F10");
        case 23: return named("F11");
        case 24: return named("F12");
        }
        break;
    }
    return {};
}

// The key of an SS3 sequence "ESC O c".
TermKey ss3_key(char c)
{
    if (TermKey k = cursor_letter(c); k.kind == TermKey::Kind::Key) return k;
    switch (c) {
    case 'M': return key(0x0D, 0x1C);  // keypad Enter
    case 'n': return named("KP.");
    case 'j': return key('*', 0x37);
    case 'k': return key('+', 0x4E);
    case 'm': return key('-', 0x4A);
    case 'o': return key('/', 0x35);
    }
    // The letters p to y stand for the digits 0 to 9: 's' makes "KP3".
    if (c >= 'p' && c <= 'y') {
        char kp[4] = {'K', 'P', char('0' + (c - 'p')), 0};
        return named(kp);
    }
    return {};
}

// The CP437 code (80h-FFh) of a UTF-8 character, or 0.
uint8_t cp437_of(std::string_view utf8)
{
    // Starts at 80h, so 0 is free to mean that no character matches.
    for (int c = 0x80; c < 256; ++c) {
        const char* g = cp437_utf8(uint8_t(c));
        if (std::strlen(g) == utf8.size() && utf8 == g) return uint8_t(c);
    }
    return 0;
}

}  // namespace

size_t decode_terminal_key(std::string_view in, bool complete, TermKey* out)
{
    *out = {};
    if (in.empty()) return 0;
    uint8_t c = uint8_t(in[0]);
    if (c == kEsc) {
        if (in.size() == 1) {
            if (!complete) return 0;
            *out = named("Esc");
            return 1;
        }
        if (in[1] == '[') {
            // Must come before the general scan, where the second '[' (5Bh) would itself pass for
            // the final byte.
            if (in.size() >= 3 && in[2] == '[') {  // Linux console F1-F5: ESC [ [ A..E
                if (in.size() < 4) return complete ? in.size() : 0;
                if (in[3] >= 'A' && in[3] <= 'E') {
                    char f[3] = {'F', char('1' + (in[3] - 'A')), 0};
                    *out = named(f);
                }
                return 4;
            }
            for (size_t i = 2; i < in.size(); ++i) {
                char b = in[i];
                // A byte from 40h to 7Eh ends the sequence. For "ESC [ 3 ~" i is 3, the parameters
                // are "3" and 4 bytes are taken.
                if (b >= 0x40 && b <= 0x7E) {
                    *out = csi_key(in.substr(2, i - 2), b);
                    return i + 1;
                }
                // Returns i, not i + 1: the byte that does not fit stays for the next call, as it
                // may be an Esc that starts a new sequence.
                if (b < 0x20 || b > 0x3F) return i;  // not a sequence after all: drop what came
            }
            return complete ? in.size() : 0;
        }
        if (in[1] == 'O') {
            if (in.size() < 3) return complete ? in.size() : 0;
            *out = ss3_key(in[2]);
            return 3;
        }
        // Esc followed by anything else: the Esc key; the rest comes next.
        *out = named("Esc");
        return 1;
    }
    // Tested before the control codes below, which would otherwise pass it to the program as a
    // key.
    if (c == kLeaveByte) {
        out->kind = TermKey::Kind::Leave;
        return 1;
    }
    // Enter, Backspace and Tab come before the Ctrl-letters because 08h, 09h, 0Ah and 0Dh also lie
    // in 01h-1Ah; Ctrl-H therefore arrives as Backspace. For the other letters, 03h becomes 'c'
    // for the scan code lookup.
    if (c == '\r' || c == '\n') *out = named("Enter");
    else if (c == 0x7F || c == 0x08) *out = named("Backspace");
    else if (c == '\t') *out = named("Tab");
    else if (c >= 0x01 && c <= 0x1A) *out = key(c, scan_of_char(char('a' + c - 1)));  // Ctrl-letter
    else if (c < 0x20) *out = key(c, 0);
    else if (c < 0x80) *out = key(c, scan_of_char(char(c)));
    else {
        // A byte that cannot start a character, such as a stray 80h, gets length 1 and is dropped
        // without a key.
        size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
        if (in.size() < n) return complete ? in.size() : 0;
        if (uint8_t code = n > 1 ? cp437_of(in.substr(0, n)) : 0) *out = key(code, 0);
        return n;
    }
    return 1;
}

std::string ansi_colour(uint8_t attr)
{
    // Blue and red trade places between the two orders: 1 becomes 4 and 4 becomes 1.
    static const int kAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};  // CGA order to ANSI order
    int fg = attr & 15, bg = (attr >> 4) & 7;
    std::string s = "\x1b[0;";
    // Attribute 1Eh gives "0;93;44". The leading 0 resets everything, so blink from an earlier
    // cell does not carry over.
    s += std::to_string(fg >= 8 ? 90 + kAnsi[fg - 8] : 30 + kAnsi[fg]);
    s += ';';
    s += std::to_string(40 + kAnsi[bg]);
    if (attr & 0x80) s += ";5";
    s += 'm';
    return s;
}

std::string ansi_update(const TermScreen* before, const TermScreen& after, int first_row, int rows)
{
    std::string s;
    // -1 matches no position or colour, so the first cell drawn sends both.
    int at_col = -1, at_row = -1, colour = -1;
    for (int r = first_row; r < first_row + rows && r < 25; ++r) {
        for (int c = 0; c < 80; ++c) {
            uint16_t cell = after.cells[size_t(r * 80 + c)];
            if (before && before->cells[size_t(r * 80 + c)] == cell) continue;
            // The terminal's cursor advances with each character, so neighbouring cells need no
            // move. A new row always gets one, so nothing depends on how the terminal wraps after
            // column 80.
            if (r != at_row || c != at_col)
                s += "\x1b[" + std::to_string(r - first_row + 1) + ";" + std::to_string(c + 1) + "H";
            if ((cell >> 8) != colour) {
                colour = cell >> 8;
                s += ansi_colour(uint8_t(colour));
            }
            uint8_t ch = uint8_t(cell);
            s += ch == 0 ? " " : cp437_utf8(ch);
            at_row = r;
            at_col = c + 1;
        }
    }
    auto in_view = [&](const TermScreen& t) {
        return t.cursor_row >= first_row && t.cursor_row < first_row + rows && t.cursor_row < 25 && t.cursor_col >= 0 &&
               t.cursor_col < 80;
    };
    bool moved = !before || before->cursor_col != after.cursor_col || before->cursor_row != after.cursor_row;
    bool shown = !before || before->cursor_visible != after.cursor_visible;
    // Drawing cells moves the terminal's cursor, so it must be put back even if the program's own
    // cursor stayed where it was. With no difference at all, the result is empty.
    if (!s.empty() || moved || shown) {
        bool visible = after.cursor_visible && in_view(after);
        if (in_view(after))
            s += "\x1b[" + std::to_string(after.cursor_row - first_row + 1) + ";" + std::to_string(after.cursor_col + 1) +
                 "H";
        s += visible ? "\x1b[?25h" : "\x1b[?25l";
    }
    return s;
}

bool TermView::follow(const TermScreen* before, const TermScreen& now)
{
    if (rows >= 25) {
        first_row = 0;
        return false;
    }
    auto changed = [&](int r) {
        for (int c = 0; c < 80; ++c) {
            // With no earlier screen, the comparison is against spaces of attribute 07h, so a
            // blank first screen does not move the view.
            uint16_t was = before ? before->cells[size_t(r * 80 + c)] : uint16_t(0x0720);
            uint16_t is = now.cells[size_t(r * 80 + c)];
            // A blank is a blank whatever its NUL or space.
            auto blank = [](uint16_t v) { return (v & 0xFF) == 0 || (v & 0xFF) == ' '; };
            // Blanks in different attributes still count as a change, since the background shows.
            if (was != is && !(blank(was) && blank(is) && (was >> 8) == (is >> 8))) return true;
        }
        return false;
    };
    // With 24 rows this is 1: screen rows 2-25 are in view.
    int last = 25 - rows;  // the first row that shows the bottom row
    int want = first_row;
    // The bottom row wins when both rows changed; when neither did, the view stays.
    if (changed(24)) want = last;
    else if (changed(0)) want = 0;
    bool moved = want != first_row;
    first_row = want;
    return moved;
}

std::string TermView::describe() const
{
    if (rows >= 25) return "";
    // With first_row 1 and 24 rows: "rows 2-25 of 25 (following row 25)".
    return "rows " + std::to_string(first_row + 1) + "-" + std::to_string(first_row + rows) + " of 25" +
           (first_row ? " (following row 25)" : "");
}

}  // namespace simpc
