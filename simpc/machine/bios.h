// The simulated BIOS: video (INT 10h) on colour text memory at B800h, the
// keyboard (INT 16h) fed by the scenario, waits (INT 15h), and the BIOS
// data area.  The serial BIOS (INT 14h) belongs to the serial boards.
#pragma once
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "simpc/machine/machine.h"

namespace simpc {

constexpr uint32_t kVideo = 0xB8000;
constexpr int kCols = 80, kRows = 25;

struct Key {
    uint64_t at_ns;   // available from this virtual time on
    uint8_t ascii;
    uint8_t scan;
};

// Parses a key name ("Esc", "F1", "PgDn", "a", "Enter" ...) to ascii and scan code.
bool key_by_name(const std::string& name, uint8_t* ascii, uint8_t* scan);
// Scan code of a plain typed character (US layout).
uint8_t scan_of_char(char c);
// Name of a key as scenarios write it ("Esc", "F8", "a"), or its codes in hex.
std::string key_name(uint8_t ascii, uint8_t scan);

class Bios {
public:
    // scenario: its "keys"; bios: its "bios" object.  Both as the simulation
    // hands them down, every default of the scenario's schema filled in and
    // every number a JSON integer (schema::completed, simpc/scenario.h): the
    // BIOS holds no default of its own.
    Bios(Machine& m, const nlohmann::json& scenario, const nlohmann::json& bios);

    // A scripted run with no keys left ends by itself (Machine::Stop::idle)
    // once the program has done nothing but poll the keyboard (INT 16h
    // AH=01h/11h, no other call between two polls) for the scenario's
    // idle_stop_ms of virtual time; by default this many.  Not with a
    // stop_at_ms (the run goes on to it), nor in an interactive run.
    static constexpr uint64_t kDefaultIdleStopMs = 3000;

    // Screen as seen in video memory (0 for a cell off the screen).
    uint8_t char_at(int col, int row) const;   // 0-based
    uint8_t attr_at(int col, int row) const;
    std::string row_text(int row) const;       // raw CP437 bytes
    int cursor_col() const;
    int cursor_row() const;
    uint16_t cursor_shape() const;             // start line << 8 | end line
    bool cursor_hidden() const;
    int bells() const { return bells_; }
    // Keyboard polls (INT 16h AH=01h/11h) so far.
    uint64_t polls() const { return polls_; }
    // Every character written through the teletype service, in order.
    const std::string& teletype() const { return teletype_; }

    void push_key(Key k) { keys_.push_back(k); }
    size_t keys_left() const { return keys_.size(); }
    // Interactive use: asked for a key when the queue is empty; returns false
    // when there is none (the program then waits, or the run ends).
    std::function<bool(Key*)> key_source;
    // Interactive use: asked when the program waits for a key (INT 16h
    // AH=00h) and key_source has none; blocks, virtual time running on,
    // until one comes.  False when the run ends meanwhile.
    std::function<bool(Key*)> key_wait;

    void bell() { ++bells_; m_.trace([&] { return "bell"; }); }

    // DOS's console device (CON) writes here: the teletype output, with a
    // tab taken to the next multiple of 8 columns as DOS does.
    void console_out(uint8_t c);
    // Told of every key once, when the program first sees it (a poll, INT
    // 16h AH=01h/11h, that reports it, or its read, AH=00h/10h), before the
    // program acts on it.
    std::function<void(const Key&)> on_key_seen;

private:
    void int10();
    void int16();
    void int15();
    void int14();
    void teletype_out(uint8_t c);
    static bool clip(int* left, int* top, int* right, int* bottom);
    void scroll_up(int left, int top, int right, int bottom, int lines, uint8_t attr);
    void scroll_down(int left, int top, int right, int bottom, int lines, uint8_t attr);
    void put_cell(int col, int row, uint16_t cell);
    void put_byte(int col, int row, int which, uint8_t v);  // which: 0 character, 1 attribute
    uint16_t cell_at(int col, int row) const;
    void set_cursor(int col, int row);
    bool next_key(bool wait, Key* k);
    void note_empty_poll();

    Machine& m_;
    std::deque<Key> keys_;
    bool front_seen_ = false;  // on_key_seen was told of keys_.front()
    std::string teletype_;
    int bells_ = 0;
    uint64_t polls_ = 0;
    uint64_t idle_stop_ns_ = 0;               // 0: never
    std::optional<uint64_t> stop_at_ns_;      // the scenario's stop_at_ms
    uint64_t idle_from_ns_ = 0, idle_calls_ = 0;  // the empty polls since; the calls at the last
    bool no_wait_;  // INT 15h AH=86h answers "not supported"
    uint64_t start_ticks_, midnights_ = 0;  // the count at start; midnights passed since
    void schedule_tick(uint64_t n);
};

}  // namespace simpc
