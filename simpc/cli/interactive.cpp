#include "simpc/cli/interactive.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <chrono>
#include <deque>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "simpc/cli/terminal.h"
#include "simpc/machine/os.h"

namespace simpc {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kSliceNs = 10'000'000;        // virtual time between looks at the terminal
constexpr uint64_t kPollNs = 1'000'000;          // at most this often when the program polls the keyboard
constexpr auto kRedrawEvery = std::chrono::milliseconds(30);
constexpr auto kEscTimeout = std::chrono::milliseconds(40);  // a lone Esc is the Esc key after this
constexpr auto kMaxLag = std::chrono::milliseconds(250);     // behind wall time by more: catch up at once

void put(const std::string& s)
{
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::write(STDOUT_FILENO, s.data() + done, s.size() - done);
        if (n <= 0) return;
        done += size_t(n);
    }
}

// Alternate screen, keypad keys as such, the window title saved (it may
// carry the status line) and put back.
constexpr char kEnter[] = "\x1b[22;0t\x1b[?1049h\x1b=\x1b[0m\x1b[2J";
constexpr char kLeave[] = "\x1b[0m\x1b[?25h\x1b>\x1b[?1049l\x1b[23;0t";
// 80x24 at least: 24 rows show rows 1-24 or 2-25 of the screen; from 25 rows
// the whole screen, from 26 the status line below it (else in the title).
constexpr int kNeedCols = 80, kNeedRows = 24, kStatusRows = 26;

termios saved_mode, raw_mode;
// Set by the signal handlers, looked at by the session between slices.
volatile sig_atomic_t repaint_asked = 0;
volatile sig_atomic_t resized = 0;

// Only async-signal-safe calls from here to the handlers' end.
void put_raw(const char* s, size_t n) { (void)!::write(STDOUT_FILENO, s, n); }

void terminal_leave()
{
    put_raw(kLeave, sizeof kLeave - 1);
    tcflush(STDIN_FILENO, TCIFLUSH);  // keys not read yet stay out of the shell
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_mode);
}

void terminal_enter()
{
    tcsetattr(STDIN_FILENO, TCSANOW, &raw_mode);
    put_raw(kEnter, sizeof kEnter - 1);
}

void handle(int sig, void (*fn)(int))
{
    struct sigaction sa {};
    sa.sa_handler = fn;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
}

// A signal that ends simpc gives the terminal back first, then ends it as
// the signal would have.
extern "C" void on_fatal(int sig)
{
    terminal_leave();
    handle(sig, SIG_DFL);
    raise(sig);
}

// Ctrl-Z from another terminal, or kill -TSTP: the terminal as it was while
// simpc is stopped, raw again once it goes on.
extern "C" void on_stop(int sig)
{
    int e = errno;
    terminal_leave();
    handle(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);  // stops here until SIGCONT
    handle(sig, on_stop);
    terminal_enter();
    repaint_asked = 1;
    errno = e;
}

extern "C" void on_continue(int)
{
    int e = errno;
    terminal_enter();  // also after a SIGSTOP, which no handler sees
    repaint_asked = 1;
    errno = e;
}

extern "C" void on_resize(int) { resized = 1; }

constexpr int kFatal[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Raw terminal, alternate screen, for as long as it lives; every way out
// (return, exception, a signal) puts the terminal back and drops the keys
// not read.
class TerminalMode {
public:
    TerminalMode()
    {
        if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO))
            throw std::runtime_error("--interactive needs a terminal on standard input and output");
        // A terminal too small at the start is treated as one made small:
        // the notice stands there until it is big enough.
        winsize ws{};
        bool small = ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col &&
                     (ws.ws_col < kNeedCols || ws.ws_row < kNeedRows);
        if (tcgetattr(STDIN_FILENO, &saved_mode) != 0) throw std::runtime_error("cannot read the terminal's settings");
        raw_mode = saved_mode;
        cfmakeraw(&raw_mode);
        raw_mode.c_cc[VMIN] = 0;
        raw_mode.c_cc[VTIME] = 0;
        repaint_asked = 0;
        resized = small ? 1 : 0;
        for (int sig : kFatal) handle(sig, on_fatal);
        handle(SIGTSTP, on_stop);
        handle(SIGCONT, on_continue);
        handle(SIGWINCH, on_resize);
        terminal_enter();
    }
    ~TerminalMode()
    {
        for (int sig : kFatal) handle(sig, SIG_DFL);
        for (int sig : {SIGTSTP, SIGCONT, SIGWINCH}) handle(sig, SIG_DFL);
        terminal_leave();
    }
};

class Session {
public:
    Session(Simulation& sim, std::string title) : sim_(sim), m_(sim.machine()), title_(std::move(title)) {}

    void start()
    {
        wall0_ = Clock::now();
        virt0_ = m_.now_ns();
        resized = 1;  // the terminal's size decides the view
        look_at_signals();
        sim_.bios().key_source = [this](Key* k) {
            // A program polls the keyboard in a tight loop: look at the
            // terminal at most once a millisecond of virtual time.
            if (m_.now_ns() - last_read_ns_ >= kPollNs) read_terminal();
            return take(k);
        };
        sim_.bios().key_wait = [this](Key* k) {
            redraw();
            while (keys_.empty() && !left_ && m_.stop_reason().empty()) m_.wait_ns(kSliceNs);
            return take(k);
        };
        m_.schedule(m_.now_ns() + kSliceNs, [this] { slice(); });
    }

    void finish()
    {
        redraw();
        sim_.bios().key_source = nullptr;
        sim_.bios().key_wait = nullptr;
    }

private:
    // Every slice of virtual time: wait for wall time to catch up, look at
    // the keyboard, redraw now and then.
    void slice()
    {
        auto target = wall0_ + std::chrono::nanoseconds(m_.now_ns() - virt0_);
        auto now = Clock::now();
        if (now + kMaxLag < target || target + kMaxLag < now) {
            wall0_ = now - std::chrono::nanoseconds(m_.now_ns() - virt0_);  // far off (a pause): start afresh
        } else if (now < target) {
            std::this_thread::sleep_until(target);
        }
        read_terminal();
        look_at_signals();
        if (Clock::now() - last_draw_ >= kRedrawEvery) redraw();
        if (!left_) m_.schedule(m_.now_ns() + kSliceNs, [this] { slice(); });
    }

    bool take(Key* k)
    {
        if (keys_.empty()) return false;
        *k = keys_.front();
        k->at_ns = m_.now_ns();
        keys_.pop_front();
        return true;
    }

    void read_terminal()
    {
        last_read_ns_ = m_.now_ns();
        char buf[256];
        for (;;) {
            pollfd p{STDIN_FILENO, POLLIN, 0};
            if (poll(&p, 1, 0) <= 0) break;
            ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            if (n <= 0) break;
            pending_.append(buf, size_t(n));
            last_byte_ = Clock::now();
        }
        bool complete = Clock::now() - last_byte_ >= kEscTimeout;
        while (!pending_.empty()) {
            TermKey tk;
            size_t used = decode_terminal_key(pending_, complete, &tk);
            if (used == 0) break;
            pending_.erase(0, used);
            if (tk.kind == TermKey::Kind::Leave) {
                left_ = true;
                m_.stop(std::string("left the simulated PC (") + kLeaveKeyName + ")", Machine::Stop::left);
                return;
            }
            if (tk.kind == TermKey::Kind::Key) keys_.push_back(Key{0, tk.ascii, tk.scan});
        }
    }

    void redraw()
    {
        if (too_small_) return;
        TermScreen now;
        std::vector<uint8_t> video = m_.read(kVideo, kCols * kRows * 2);
        for (size_t i = 0; i < now.cells.size(); ++i) now.cells[i] = uint16_t(video[2 * i + 1] << 8 | video[2 * i]);
        now.cursor_col = sim_.bios().cursor_col();
        now.cursor_row = sim_.bios().cursor_row();
        now.cursor_visible = !sim_.bios().cursor_hidden();
        // 24 rows: the view follows the program to row 25 and back.
        if (view_.follow(looked_ ? &last_look_ : nullptr, now)) {
            drawn_ = false;
            draw_status(note_);
        }
        last_look_ = now;
        looked_ = true;
        // The way out in the last row in view while the program leaves that
        // row empty (in 24 or 25 rows, where the status line is the title):
        // once the program writes there, the row is the program's again.
        const int last = view_.first_row + view_.rows - 1;
        const bool last_empty = row_empty(now, last);
        if (!drawn_) leave_shown_ = false;
        if (leave_shown_ && !last_empty) {
            for (int c = 0; c < kCols; ++c) shown_.cells[size_t(last * kCols + c)] = 0xFFFF;  // drawn anew
            leave_shown_ = false;
        }
        std::string s = ansi_update(drawn_ ? &shown_ : nullptr, now, view_.first_row, view_.rows);
        if (!s.empty()) put(s);
        shown_ = now;
        drawn_ = true;
        last_draw_ = Clock::now();
        if (title_status_ && note_.empty() && last_empty && !leave_shown_) {
            // The way out first: a long title is cut at the row's end.
            put_status_row(view_.rows, " simpc: " + std::string(kLeaveKeyName) + " leaves the simulated PC  |  " + title_);
            leave_shown_ = true;
        }
    }

    static bool row_empty(const TermScreen& t, int row)
    {
        for (int c = 0; c < kCols; ++c) {
            uint16_t cell = t.cells[size_t(row * kCols + c)];
            uint8_t ch = uint8_t(cell), attr = uint8_t(cell >> 8);
            if ((ch != ' ' && ch != 0) || (attr & 0x70)) return false;
        }
        return true;
    }

    std::string status_text(const std::string& note) const
    {
        return " simpc: " + title_ + "  |  " +
               (note.empty() ? std::string(kLeaveKeyName) + " leaves the simulated PC" : note) + " ";
    }

    // A status line in terminal row `row`, the cursor back where the program has it.
    void put_status_row(int row, std::string text)
    {
        // Exactly a row: a longer text would wrap, and on the last row scroll.
        text.resize(kCols, ' ');
        put("\x1b[" + std::to_string(row) + ";1H\x1b[0;7m" + text + "\x1b[0m");
        if (drawn_ && shown_.cursor_row >= 0 && shown_.cursor_row < kRows && shown_.cursor_col >= 0 &&
            shown_.cursor_col < kCols)
            put("\x1b[" + std::to_string(shown_.cursor_row + 1) + ";" + std::to_string(shown_.cursor_col + 1) + "H");
    }

public:
    bool left() const { return left_; }

    // After a SIGCONT the screen is drawn afresh; after a SIGWINCH too, or a
    // notice stands there while the terminal is smaller than the screen.
    void look_at_signals()
    {
        if (!repaint_asked && !resized) return;
        repaint_asked = 0;
        resized = 0;
        winsize ws{};
        bool known = ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col;
        bool small = known && (ws.ws_col < kNeedCols || ws.ws_row < kNeedRows);
        put("\x1b[0m\x1b[2J\x1b[H");
        too_small_ = small;
        drawn_ = false;
        if (small) {
            put("simpc: the terminal is too small (" + std::to_string(ws.ws_col) + "x" + std::to_string(ws.ws_row) +
                "), the simulated PC needs 80x24; the program runs on");
            return;
        }
        int rows = known ? ws.ws_row : kStatusRows;
        view_.rows = rows >= kRows ? kRows : rows;
        title_status_ = rows < kStatusRows;
        if (!title_status_) put("\x1b]2;simpc: " + title_ + "\x07");
        // Where the view stands follows what the screen shows now.
        view_.first_row = 0;
        looked_ = false;
        redraw();
        draw_status(note_);
    }

    // The status line below the screen, or in the terminal's title when
    // there is no row for it (with the rows in view when they are 24).
    void draw_status(const std::string& note = "")
    {
        note_ = note;
        if (too_small_) return;
        std::string text = status_text(note);
        int row = kStatusRows;
        if (title_status_) {
            std::string rows = view_.describe();
            put("\x1b]2;" + text.substr(1) + (rows.empty() ? "" : " |  " + rows) + "\x07");
            // A note (the prompt after the end) is in the view too, on its
            // last row: where the title is not shown, the screen would look
            // as if it hung.
            if (note.empty()) return;
            row = view_.rows;
        }
        put_status_row(row, text);
    }

private:
    Simulation& sim_;
    Machine& m_;
    std::string title_;
    std::deque<Key> keys_;
    std::string pending_;
    Clock::time_point wall0_, last_draw_, last_byte_;
    uint64_t virt0_ = 0;
    uint64_t last_read_ns_ = 0;
    TermScreen shown_;
    bool drawn_ = false;
    bool left_ = false;
    bool too_small_ = false;
    bool title_status_ = false;
    TermView view_;
    TermScreen last_look_;
    bool looked_ = false;
    bool leave_shown_ = false;  // the way out stands in the last row in view
    std::string note_;
};

}  // namespace

void run_interactive(Simulation& sim, const std::string& exe_path, const std::string& tail)
{
    // The system the machine runs, a replayed capture's included.
    std::string title = std::filesystem::path(exe_path).filename().string();
    const MultiuserOs* os = sim.device<MultiuserOs>();
    title += " on " + (os ? os->name() : std::string("DOS"));
    TerminalMode mode;
    Session session(sim, title);
    session.start();
    sim.run(exe_path, tail);
    session.finish();
    if (!session.left()) {
        // Keep the last screen in view until the user has read it.
        session.draw_status(sim.machine().exited() ? "the program ended: press a key" : "the run stopped: press a key");
        auto until = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < until) {
            pollfd p{STDIN_FILENO, POLLIN, 0};
            int n = poll(&p, 1, 100);
            session.look_at_signals();
            if (n > 0) {
                char c;
                (void)!::read(STDIN_FILENO, &c, 1);
                // The rest of a key's sequence arrives with it; give it a moment
                // so that none of it is left for the shell.
                std::this_thread::sleep_for(kEscTimeout);
                break;
            }
        }
    }
}

}  // namespace simpc
