// The user's terminal as the simulated PC's console: the bytes a terminal
// sends for a key decoded to the BIOS's character and scan code, and the
// 80x25 text screen drawn with ANSI sequences.  Pure functions, no I/O.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace simpc {

// The key that leaves the simulated PC; it never reaches the program.
constexpr uint8_t kLeaveByte = 0x1D;  // Ctrl-]
constexpr const char* kLeaveKeyName = "Ctrl-]";

struct TermKey {
    enum class Kind { None, Key, Leave };
    Kind kind = Kind::None;  // None: a sequence with no BIOS key (taken and dropped)
    uint8_t ascii = 0, scan = 0;
};

// Decodes the first key of the bytes a terminal sent.  Returns how many
// bytes it took, or 0 when they are only the start of a sequence and more
// may follow; with complete set (no more bytes came), a lone Esc is the Esc
// key and an unfinished sequence is dropped.  Understands xterm, VT and
// Linux-console sequences: cursor and paging keys, Ins, Del, F1-F12 (with
// or without modifiers, the modifiers are dropped), the keypad in
// application mode (ESC O p..y: digits with keypad scan codes), Enter,
// Backspace (7Fh or 08h), Tab, Shift-Tab, Ctrl-letters, and UTF-8 text whose
// character exists in code page 437.
size_t decode_terminal_key(std::string_view in, bool complete, TermKey* out);

// One screen as the terminal should show it.
struct TermScreen {
    std::array<uint16_t, 80 * 25> cells{};  // attribute << 8 | CP437 character
    int cursor_col = 0, cursor_row = 0;     // 0-based
    bool cursor_visible = true;
};

// ANSI text that brings a terminal showing `before` (nullptr: unknown, draw
// everything) to `after`: the screen rows first_row to first_row + rows - 1
// (0-based) in rows 1 to `rows` of the terminal, the cursor hidden while it
// stands on a row out of view.  Colours: the attribute's foreground (bright
// ones as bright), background and blink.
std::string ansi_update(const TermScreen* before, const TermScreen& after, int first_row = 0, int rows = 25);

// The rows of the 80x25 screen that a terminal of `term_rows` rows shows
// (25, or 24 in a terminal of 24 rows), and which of them: rows 1-24 until
// the program writes row 25, then rows 2-25 until it writes row 1 again.
// `before` is the screen at the last look (nullptr: none yet).
struct TermView {
    int rows = 25;       // shown, 24 or 25
    int first_row = 0;   // 0-based screen row at the top of the terminal
    // Looks at what changed since `before` and moves the view; true when it moved.
    bool follow(const TermScreen* before, const TermScreen& now);
    // "rows 1-24 of 25" and the like; empty when the whole screen is shown.
    std::string describe() const;
};

// SGR sequence for a text attribute.
std::string ansi_colour(uint8_t attr);

}  // namespace simpc
