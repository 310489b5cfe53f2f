#include "simpc/cli/interactive.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <deque>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "simpc/cli/terminal.h"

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

constexpr char kEnter[] = "\x1b[?1049h\x1b=\x1b[0m\x1b[2J";  // alternate screen, keypad keys as such
constexpr char kLeave[] = "\x1b[0m\x1b[?25h\x1b>\x1b[?1049l";

termios saved_mode;

// A signal that ends simpc still gives the terminal back.
extern "C" void restore_and_die(int sig)
{
    (void)!::write(STDOUT_FILENO, kLeave, sizeof kLeave - 1);
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_mode);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// Raw terminal, alternate screen, for as long as it lives.
class TerminalMode {
public:
    TerminalMode()
    {
        if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO))
            throw std::runtime_error("--interactive needs a terminal on standard input and output");
        winsize ws{};
        if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col && (ws.ws_col < 80 || ws.ws_row < 26))
            throw std::runtime_error("--interactive needs a terminal of at least 80 columns and 26 rows (this one: " +
                                     std::to_string(ws.ws_col) + "x" + std::to_string(ws.ws_row) + ")");
        if (tcgetattr(STDIN_FILENO, &saved_mode) != 0) throw std::runtime_error("cannot read the terminal's settings");
        termios raw = saved_mode;
        cfmakeraw(&raw);
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        for (int sig : {SIGTERM, SIGHUP, SIGQUIT}) std::signal(sig, restore_and_die);
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
        put(kEnter);
    }
    ~TerminalMode()
    {
        put(kLeave);
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_mode);
        for (int sig : {SIGTERM, SIGHUP, SIGQUIT}) std::signal(sig, SIG_DFL);
    }
};

class Session {
public:
    Session(Simulation& sim, std::string title) : sim_(sim), m_(sim.machine()), title_(std::move(title)) {}

    void start()
    {
        wall0_ = Clock::now();
        virt0_ = m_.now_ns();
        draw_status();
        redraw();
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
        TermScreen now;
        std::vector<uint8_t> video = m_.read(kVideo, kCols * kRows * 2);
        for (size_t i = 0; i < now.cells.size(); ++i) now.cells[i] = uint16_t(video[2 * i + 1] << 8 | video[2 * i]);
        now.cursor_col = sim_.bios().cursor_col();
        now.cursor_row = sim_.bios().cursor_row();
        now.cursor_visible = !sim_.bios().cursor_hidden();
        std::string s = ansi_update(drawn_ ? &shown_ : nullptr, now);
        if (!s.empty()) put(s);
        shown_ = now;
        drawn_ = true;
        last_draw_ = Clock::now();
    }

public:
    bool left() const { return left_; }

    void draw_status(const std::string& note = "")
    {
        std::string text = " simpc: " + title_ + "  |  " +
                           (note.empty() ? std::string(kLeaveKeyName) + " leaves the simulated PC" : note) + " ";
        if (text.size() < 80) text.resize(80, ' ');
        put("\x1b[26;1H\x1b[0;7m" + text + "\x1b[0m");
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
};

}  // namespace

void run_interactive(Simulation& sim, const std::string& exe_path, const std::string& tail)
{
    std::string title = std::filesystem::path(exe_path).filename().string();
    if (sim.scenario().contains("os")) title += " on " + sim.scenario()["os"].value("name", std::string("REAL/32"));
    else title += " on DOS";
    TerminalMode mode;
    Session session(sim, title);
    session.start();
    sim.run(exe_path, tail);
    session.finish();
    if (!session.left()) {
        // Keep the last screen in view until the user has read it.
        session.draw_status(sim.machine().exited() ? "the program ended: press a key" : "the run stopped: press a key");
        char c;
        pollfd p{STDIN_FILENO, POLLIN, 0};
        if (poll(&p, 1, 60'000) > 0) (void)!::read(STDIN_FILENO, &c, 1);
    }
}

}  // namespace simpc
