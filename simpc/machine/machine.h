// The simulated PC's processor, memory, clock, interrupt dispatch and trace.
//
// The processor is libunicorn in 16-bit real mode.  INT n never goes through
// the vector table: the interrupt hook dispatches on the vector to the
// handler that a service (BIOS, DOS, OS) registered.  Virtual time advances
// by executed instructions (counted per basic block) and by waits; device
// events are scheduled in virtual time and run between basic blocks.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

struct uc_struct;
typedef struct uc_struct uc_engine;
struct uc_tb;

namespace simpc {

struct TraceEntry {
    uint64_t time_ns;
    uint64_t instructions;
    std::string text;
};

// Register names for the accessors (16-bit and 8-bit halves).
enum class R { AX, BX, CX, DX, SI, DI, BP, SP, CS, DS, ES, SS, FS, GS, IP, FLAGS };
enum class R8 { AL, AH, BL, BH, CL, CH, DL, DH };

constexpr uint32_t kFlagCF = 0x0001;
constexpr uint32_t kFlagZF = 0x0040;
constexpr uint32_t kFlagIF = 0x0200;

constexpr uint32_t linear(uint16_t seg, uint16_t off) { return uint32_t(seg) * 16u + off; }

using MmioRead = std::function<uint8_t(uint32_t offset)>;
using MmioWrite = std::function<void(uint32_t offset, uint8_t value)>;

class Machine {
public:
    Machine();
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // --- memory -------------------------------------------------------
    // Device registers: a range (4 KB aligned) handled byte by byte.
    // Must be registered before map_memory().
    void add_mmio(uint32_t base, uint32_t size, MmioRead rd, MmioWrite wr);
    // RAM above the first megabyte and HMA (board memory), any time.
    void add_ram(uint32_t base, uint32_t size);
    // Maps RAM over the first megabyte and the HMA, around device ranges.
    void map_memory();
    // Physical memory that a page-table entry can point at: host memory of
    // a board (4 KB aligned range), kept by its device.
    void add_frames(uint32_t base, uint32_t size, uint8_t* host);
    // Makes the 4 KB page at linear address lin show the physical frame
    // phys (low RAM or frames added above): what the OS does when a
    // page-table entry takes effect.  False when either is not RAM that
    // can be remapped (a device range, an unknown frame).
    bool map_page(uint32_t lin, uint32_t phys);

    // --- memory map ---------------------------------------------------
    // Claims [base, base + size) for `what` (e.g. "dovik.board_address (the
    // board's 64 KB)"), before anything is mapped or hooked there.  Throws
    // when the range ends past the 4 GB line or overlaps a range claimed
    // before: the conventional memory programs get (08000h-9FFFFh), video
    // memory (A0000h-BFFFFh), the BIOS (F0000h-FFFFFh), or a device's.
    void claim(const std::string& what, uint64_t base, uint64_t size);

    // Writes that a service (BIOS, DOS) makes for the program: done as
    // write() does, and reported to the watchers of the range written (the
    // devices' write audits), which the engine's write hooks do not reach.
    using WriteWatch = std::function<void(uint32_t address, int size, uint64_t value)>;
    void watch_service_writes(uint32_t base, uint32_t size, WriteWatch fn);
    void service_write(uint32_t lin, const void* data, size_t n);

    uint8_t read8(uint32_t lin) const;
    uint16_t read16(uint32_t lin) const;
    uint32_t read32(uint32_t lin) const;
    void write8(uint32_t lin, uint8_t v);
    void write16(uint32_t lin, uint16_t v);
    void write32(uint32_t lin, uint32_t v);
    std::vector<uint8_t> read(uint32_t lin, size_t n) const;
    void write(uint32_t lin, const void* data, size_t n);
    std::string read_asciiz(uint32_t lin, size_t max = 256) const;

    // --- registers ----------------------------------------------------
    uint16_t reg(R r) const;
    void set_reg(R r, uint16_t v);
    uint8_t reg8(R8 r) const;
    void set_reg8(R8 r, uint8_t v);
    uint32_t reg32(R r) const;  // EAX.. for the 32-bit views
    void set_reg32(R r, uint32_t v);
    uint32_t flags() const;
    void set_flags(uint32_t f);
    void set_cf(bool on);
    bool interrupts_enabled() const { return (flags() & kFlagIF) != 0; }
    // CS:IP of the instruction after the current one (inside an INT handler:
    // the return address), derived from the linear address.
    uint16_t current_ip() const;

    // --- interrupts ---------------------------------------------------
    using Handler = std::function<void()>;
    void on_interrupt(uint8_t vec, Handler h);
    // The handler registered for vec (empty if none), e.g. to chain to it.
    Handler interrupt_handler(uint8_t vec) const;

    // --- time ---------------------------------------------------------
    uint64_t now_ns() const { return clock_ns_; }
    uint64_t instructions() const { return instructions_; }
    // Interrupts served so far (every INT the machine takes, served or not).
    uint64_t calls() const { return calls_; }
    uint64_t blocks() const { return blocks_; }
    // Speed: 1/mips µs an instruction of virtual time (the scenario's "mips",
    // kDefaultMips without one: its schema reads it).
    static constexpr uint32_t kDefaultMips = 10;
    void set_ns_per_instruction(uint32_t ns) { ns_per_instruction_ = ns; }
    // Precise: the clock, the masked spans and the events follow every
    // instruction (interrupt-time work can fall between any two), at some
    // cost in host time.  Otherwise they follow basic blocks.  Set before run.
    void set_precise(bool on) { precise_ = on; }
    bool precise() const { return precise_; }
    // Precise runs only: fn runs before each instruction of the program
    // (work that counts instructions rather than time).
    void on_each_instruction(std::function<void()> fn) { per_instruction_.push_back(std::move(fn)); }
    // The coprocessor.  Without one (the default) the processor is a 386
    // with CR0.EM set and CR0.MP clear: every ESC instruction (D8h-DFh)
    // raises the no-coprocessor fault (INT 07h) before it runs, WAIT runs
    // as a no-operation.  The fault goes to the program's own handler when
    // it set one in the vector table (0000:001Ch), as the processor does;
    // otherwise the run is stopped with the instruction and its place.
    // With one, x87 code runs, one instruction a translation: the engine
    // cannot translate a long run of x87 instructions in one block (it
    // runs out of room and brings the process down), so CR0.EM stays set
    // as the engine's view, and each ESC instruction, once it has faulted,
    // is stepped on its own (EM clear, the trap flag set for it alone).
    // Set before run.
    void set_fpu(bool on) { fpu_ = on; }
    bool fpu() const { return fpu_; }
    // A wait inside a service (BIOS wait, OS tick delay): the clock moves on
    // and the events due meanwhile run.  However long the wait, and however
    // many waits the program makes, it costs host work bounded by the
    // program's progress: see periodic_next().
    void wait_ns(uint64_t ns);
    // When a periodic device step due at `next` (its own next time) is to
    // run.  Outside a wait that is `next`.  Inside one nothing of the
    // program runs until it ends, so the step may come later, never past
    // the wait's end (unless `next` itself lies past it):
    // - in a wait of kLongWaitNs or more, at most some kWaitSteps steps of
    //   each periodic device over the whole wait;
    // - every step a wait runs costs one from a credit that the program's
    //   instructions fill (kStepsPerInstruction each, at most kStepCredit
    //   kept; a run starts with it full); with none left, each device steps
    //   once more, at the wait's end.
    // A device whose step is late (coarse_steps()) does, at that step, the
    // work of all the periods it spans (bytes due since the last step,
    // ticks counted), so the state at the wait's end follows from the same
    // rates.  A run's waits thus take at most kStepCredit +
    // kStepsPerInstruction x instructions steps, and two a device each
    // (with the events those steps schedule: a lock's release, a reply).
    static constexpr uint64_t kLongWaitNs = 250'000'000;
    static constexpr uint64_t kWaitSteps = 64;
    static constexpr uint64_t kStepCredit = 1u << 16, kStepsPerInstruction = 4;
    uint64_t periodic_next(uint64_t next);
    bool coarse_steps() const { return waiting_ && (wait_slice_ != 0 || step_credit_ == 0); }
    // Runs fn once the clock reaches at_ns.  With needs_if, the event waits
    // until the program runs with interrupts enabled (interrupt-time work).
    // At most kMaxEvents may be pending: past that the run is stopped (a
    // device that schedules without bound is a fault of the simulated PC).
    static constexpr size_t kMaxEvents = 1'000'000;
    void schedule(uint64_t at_ns, std::function<void()> fn, bool needs_if = false);
    // Device events run so far (the host's work besides the program's).
    uint64_t events_run() const { return events_run_; }

    // --- trace and audit ---------------------------------------------
    // The trace is a ring of the last kTraceEntries entries: a long run
    // keeps its memory flat; trace_dropped() counts the entries that made
    // room for later ones.
    static constexpr size_t kTraceEntries = 200'000;
    // An entry: text() gives its text, and is called only when the trace is
    // kept (m.trace([&] { return "INT 10h AX=" + hex16(ax); })), so that a
    // run without a trace builds none.
    template <class Text>
        requires std::is_invocable_v<Text&>
    void trace(Text&& text)
    {
        if (tracing_) record_trace(std::string(text()));
    }
    // Off: nothing more is recorded (runs whose trace nobody reads).
    void set_tracing(bool on) { tracing_ = on; }
    bool tracing() const { return tracing_; }
    const std::deque<TraceEntry>& trace_log() const { return trace_; }
    uint64_t trace_dropped() const { return trace_dropped_; }
    // Each span run with interrupts masked, when tracking is switched on
    // (at most kMaxSpans spans, each with at most kMaxSpanCalls calls named;
    // the spans beyond are not kept, the calls beyond are counted).
    struct MaskedSpan {
        uint64_t start_instructions;
        uint64_t length_instructions;
        std::vector<std::string> calls;  // interrupts issued inside the span
        uint64_t more_calls = 0;         // beyond kMaxSpanCalls
    };
    static constexpr size_t kMaxSpans = 100'000, kMaxSpanCalls = 64;
    void track_masked_spans(bool on) { track_if_ = on; }
    const std::vector<MaskedSpan>& masked_spans() const { return spans_; }
    // The devices' write audits (each store of the program into a driver's
    // or a board's memory, recorded): off unless asked for before the run,
    // since the memory hooks they need make the engine take its slow path
    // on every store the program makes, wherever it goes.
    void set_write_audits(bool on) { write_audits_ = on; }
    bool write_audits() const { return write_audits_; }
    // Throws unless the audits were asked for: an audit never kept must not
    // read as one that saw no write.
    void require_write_audits(const char* device) const;
    // Writes by the program into video memory (B8000h-BFFFFh), each store
    // instruction counting once whatever its width; the services' own
    // writes (the simulated BIOS) are not counted.
    uint64_t video_writes() const { return video_writes_; }

    // --- running ------------------------------------------------------
    // Past this many instructions the program is stopped.
    static constexpr uint64_t kDefaultBudget = 2'000'000'000;
    void set_budget(uint64_t instructions) { budget_ = instructions; }
    // Countdown loops (a block that is only "dec reg; jnz" back to itself)
    // are run in one step: the same instructions, virtual time, registers and
    // flags as pass by pass, up to the next device event or the budget.  On
    // by default; off to compare.
    void set_countdown_skip(bool on) { countdown_skip_ = on; }
    // A program that makes no BIOS, DOS or OS call (no INT the machine
    // serves) for more than this many instructions has run away and is
    // stopped; 0: never.  The longest such stretch of a run so far.
    static constexpr uint64_t kDefaultRunaway = 200'000'000;
    void set_runaway_limit(uint64_t instructions);
    uint64_t longest_quiet_stretch() const;
    // Runs from CS:IP until the program ends or is stopped.
    void run(uint16_t cs, uint16_t ip);
    // How a run ended: the program's own exit; stopped by the simulated PC
    // (a fault, an unimplemented call, the budget, a runaway); at the time
    // asked for; the user left an interactive run; the program did nothing
    // but poll the keyboard, with no keys left to give it (Bios).
    enum class Stop : uint8_t { running, exited, stopped, until, left, idle };
    // Ends the run from inside a handler or hook with a reason.
    void stop(std::string reason, Stop kind = Stop::stopped);
    void program_exit(int code);
    bool exited() const { return exited_; }
    int exit_code() const { return exit_code_; }
    const std::string& stop_reason() const { return stop_reason_; }
    Stop stop_kind() const { return stop_kind_; }

    uc_engine* engine() { return uc_; }

    // The engine's translations of the program's code (a program that
    // rewrites its code has it translated anew each time): at most
    // kTranslationBytes of them, and past the translation limit (by default
    // kMaxTranslated, the most it may be) instructions translated the run
    // is stopped, long before that buffer fills (a full one brings the
    // engine down).  A program of the suite translates some thousands.
    static constexpr uint32_t kTranslationBytes = 1u << 30;
    static constexpr uint64_t kMaxTranslated = 1u << 20;
    void set_translation_limit(uint64_t instructions) { translation_limit_ = instructions; }
    uint64_t translation_limit() const { return translation_limit_; }
    uint64_t translated() const { return translated_; }

private:
    void record_trace(std::string text);
    static uint64_t mmio_read(uc_engine* uc, uint64_t off, unsigned size, void* user);
    static void mmio_write(uc_engine* uc, uint64_t off, unsigned size, uint64_t value, void* user);
    static void hook_block(uc_engine* uc, uint64_t address, uint32_t size, void* user);
    static void hook_intr(uc_engine* uc, uint32_t intno, void* user);
    static void hook_code(uc_engine* uc, uint64_t address, uint32_t size, void* user);
    void on_instruction(uint64_t address);
    static void hook_translated(uc_engine* uc, uc_tb* tb, uc_tb* prev, void* user);
    void note_translation(uint64_t pc, uint32_t size);
    uint8_t* frame_host(uint32_t phys);
    static uint64_t video_read(uc_engine* uc, uint64_t off, unsigned size, void* user);
    static void video_write(uc_engine* uc, uint64_t off, unsigned size, uint64_t value, void* user);
    bool in_video(uint32_t lin) const { return lin - kVideoBase < kVideoBytes; }
    void on_block(uint64_t address, uint32_t size);
    void on_intr(uint32_t intno);
    bool on_fault(uint32_t intno);
    void coprocessor_fault(uint16_t cs, uint16_t ip);
    void deliver_to_vector(uint8_t vec, uint16_t cs, uint16_t ip);
    void run_events();
    struct BlockInfo;
    const BlockInfo& block_info(uint64_t address, uint32_t size);
    static int8_t countdown_register(const uint8_t* code, uint32_t size, uint64_t address, bool* wide);
    void skip_countdown(const BlockInfo& b);
    void note_call();
    void check_runaway(uint64_t address);

    struct Mmio {
        uint32_t base, size;
        MmioRead rd;
        MmioWrite wr;
        Machine* owner = nullptr;  // to stop the run when the device fails
    };
    struct Event {
        uint64_t at;
        uint64_t seq;
        std::function<void()> fn;
        bool needs_if;
        bool operator>(const Event& o) const { return at != o.at ? at > o.at : seq > o.seq; }
    };

    struct Claim {
        uint64_t base, end;
        std::string what;
    };
    struct Watch {
        uint64_t base, end;
        WriteWatch fn;
    };

    uc_engine* uc_ = nullptr;
    size_t disasm_ = 0;
    std::vector<Claim> claims_;
    std::vector<Watch> watches_;
    std::vector<std::unique_ptr<Mmio>> mmio_;
    std::map<uint8_t, Handler> handlers_;
    // A heap (the earliest at the front, std::greater), read whole where
    // interrupt-time work is held back.
    std::vector<Event> events_;
    uint64_t event_seq_ = 0;
    uint64_t next_event_ns_ = UINT64_MAX;
    uint64_t events_run_ = 0;
    std::deque<TraceEntry> trace_;
    uint64_t trace_dropped_ = 0;
    // The wait in progress, the steps of a long one, the step credit
    // (periodic_next) and the instructions already credited.
    bool waiting_ = false;
    uint64_t wait_end_ = 0, wait_slice_ = 0;
    uint64_t step_credit_ = kStepCredit, credited_instructions_ = 0;
    std::vector<MaskedSpan> spans_;
    bool track_if_ = false;
    bool masked_ = false;
    uint64_t mask_start_ = 0;

    struct BlockInfo {
        uint64_t key = UINT64_MAX;
        uint32_t count = 0;
        int8_t countdown = -1;    // register counted down (R), or -1
        bool countdown_wide = false;  // 32-bit register
    };
    std::vector<BlockInfo> block_cache_;

    uint64_t clock_ns_ = 0;
    uint64_t instructions_ = 0;
    uint64_t blocks_ = 0;
    uint64_t video_writes_ = 0;
    // Video memory (B8000h-BFFFFh): host memory of ours that the engine
    // reaches through device callbacks, so that the program's stores there
    // are counted without a memory hook (with one, the engine takes its slow
    // path on every store the program makes, wherever it goes).
    static constexpr uint32_t kVideoBase = 0xB8000, kVideoBytes = 0x8000;
    std::unique_ptr<uint8_t[]> video_;
    bool tracing_ = true;
    bool write_audits_ = false;
    uint32_t ns_per_instruction_ = 1000 / kDefaultMips;
    uint64_t budget_ = kDefaultBudget;
    uint64_t runaway_limit_ = kDefaultRunaway;
    uint64_t last_call_ = 0;      // instructions at the last INT served
    uint64_t calls_ = 0;          // INTs taken
    uint64_t runaway_at_ = kDefaultRunaway;  // last_call_ + limit
    uint64_t longest_quiet_ = 0;
    bool running_ = false;
    bool exited_ = false;
    bool stopped_ = false;
    int exit_code_ = -1;
    std::string stop_reason_;
    Stop stop_kind_ = Stop::running;
    bool in_events_ = false;
    bool countdown_skip_ = true;
    uint64_t translated_ = 0;  // instructions translated (as far as the engine tells)
    uint64_t translation_limit_ = kMaxTranslated;
    // Each block translated (its place and length), until the program is
    // seen to write over its code (a block translated a second time).
    std::unordered_set<uint64_t> translated_places_;
    bool rewrote_code_ = false;
    bool precise_ = false;
    bool fpu_ = false;
    // The engine's block being run ([start, end) linear): an exception is
    // raised at an instruction inside it, a software INT n at its end.
    uint64_t block_start_ = 0, block_end_ = 0;
    uint32_t block_count_ = 0;  // the instructions it counted (not precise)
    // An ESC instruction being stepped on its own (a machine with a
    // coprocessor): its linear address, and whether the program's own trap
    // flag was set.
    bool fpu_step_ = false;
    bool fpu_step_tf_ = false;
    std::vector<std::function<void()>> per_instruction_;
    struct Frames {
        uint32_t base, size;
        uint8_t* host;
    };
    std::vector<Frames> frames_;
    // Low RAM pages that the page table has touched: each is then mapped on
    // its own from host memory of its frame (index: frame number).
    std::map<uint32_t, std::unique_ptr<uint8_t[]>> low_frames_;
    std::map<uint32_t, uint32_t> page_frame_;  // linear page -> frame shown, once remapped
};

// The emulator library the simulated PC runs on, as it reports itself
// ("libunicorn 2.1.1").
std::string emulator_version();

std::string hex8(unsigned v);
std::string hex16(unsigned v);

}  // namespace simpc
