// The line-state request: CTS, DSR and CD of a port, learnt by posting a
// request into the board's master output queue and reading the board's
// reply from its master input queue, under the driver's master lock.
//
// Each of the three waits gives up: the wait for the lock after about a
// second (the monitor holds nothing meanwhile), the two waits that hold the
// lock (for earlier requests to be taken, for the reply) after 0.3 s, so
// that a board that stopped answering never leaves the monitor hung with
// the lock held.  On giving up the lock, if taken, is released, the master
// input queue is left with its tail at its head, and the reason is returned
// as a code (shared/monitor.h).  The wait for earlier requests also waits for
// their replies (the board's input head back level with its output head):
// after a request that got no answer, the next exchange would otherwise
// take the empty slot at the input head for its reply.
//
// After a time-out the board is left alone for 50 calls (5 s and more at
// the port page's pace) and the last reason is returned meanwhile, so that
// a stuck board keeps the driver out of its own master queues for 0.3 s in
// every 5.3 s at most, not nearly all the time.  A key pressed during any
// wait ends the exchange at once (lock released) so that it is acted on.
#include "shared/monitor.h"

#include "dovikx/driver.h"
#include "platform/conio.h"

namespace {

constexpr uint8_t kLockTries = 20;    // of 3 ticks
constexpr uint8_t kDrainTries = 6;    // of 3 ticks
constexpr uint8_t kReplyTries = 18;   // of 1 tick
constexpr uint8_t kBackOffCalls = 50;

// The back-off after a time-out: calls still to be answered with the last
// reason, and that reason.
uint8_t back_off;
uint8_t last_why;

constexpr uint16_t kInStart = offsetof(dovik, master_input) + offsetof(queue, start);
constexpr uint16_t kInHead = offsetof(dovik, master_input) + offsetof(queue, head);
constexpr uint16_t kInTail = offsetof(dovik, master_input) + offsetof(queue, tail);
constexpr uint16_t kOutStart = offsetof(dovik, master_output) + offsetof(queue, start);
constexpr uint16_t kOutSize = offsetof(dovik, master_output) + offsetof(queue, size);
constexpr uint16_t kOutHead = offsetof(dovik, master_output) + offsetof(queue, head);
constexpr uint16_t kOutTail = offsetof(dovik, master_output) + offsetof(queue, tail);

// The board window's words and bytes through FS, loaded by board_fs (the
// window starts at offset 0 of its segment): no other far access, and no
// call, between the load and the reads and writes after it.
void board_fs() { far_load_fs(dovik_board.seg); }
uint16_t fs_word(uint16_t offset) { return fs_read<uint16_t>(offset); }

// After a look that found the board (or the lock) not ready: out of tries,
// a key, or the wait of ticks done and one try fewer left.
enum : uint8_t { kLookAgain, kOutOfTries, kKeyPressed };
[[gnu::noinline]] uint8_t wait_to_look(uint8_t& tries, uint16_t ticks)
{
    if (!tries) return kOutOfTries;
    --tries;
    if (kbhit()) return kKeyPressed;
    cdos_delay(ticks);
    return kLookAgain;
}

// Why a wait that holds the lock ended: a key, or whether the board took
// the requests from its output queue (FS loaded here).
uint8_t why_ended(uint8_t step)
{
    if (step == kKeyPressed) return kLineKeyPressed;
    board_fs();
    return fs_word(kOutHead) == fs_word(kOutTail) ? kLineNoReply : kLineQueueStalled;
}

}  // namespace

void status_request_restart() { back_off = 0; }

uint8_t send_status_request(uint16_t chan, uint8_t* cts_ptr, uint8_t* dsr_ptr, uint8_t* cd_ptr)
{
    if (back_off) {
        --back_off;
        return last_why;
    }
    far_ptr lock = DOVIK_FIELD(dovik_driver, dovik_driver_data, master_lock);
    uint8_t why;
    uint8_t tries = kLockTries, step;
    while (!far_test_and_set(lock)) {
        step = wait_to_look(tries, 3);
        if (step == kKeyPressed) return kLineKeyPressed;
        if (step) {
            why = kLineLockHeld;
            goto timed_out;
        }
    }

    // Earlier requests taken, and answered: until the board has answered
    // them its input head lags behind its output head, and the slot at the
    // head would be taken for this request's reply.
    tries = kDrainTries;
    for (;;) {
        board_fs();
        uint16_t out_head = fs_word(kOutHead);
        if (out_head == fs_word(kOutTail) && fs_word(kInHead) == out_head) break;
        if ((step = wait_to_look(tries, 3))) goto gave_up;
    }
    {
        fs_write<uint16_t>(kInTail, fs_word(kOutHead));
        uint16_t out_tail = fs_word(kOutTail);
        uint16_t slot = uint16_t(fs_word(kOutStart) + out_tail);
        // Function, port, and the two arguments, in that order.
        fs_write<uint8_t>(slot, 0x11);
        fs_write<uint8_t>(uint16_t(slot + 1), uint8_t(chan));
        fs_write<uint8_t>(uint16_t(slot + 2), 0xFF);
        fs_write<uint8_t>(uint16_t(slot + 3), 0xFF);
        out_tail = uint16_t(out_tail + 4);
        fs_write<uint16_t>(kOutTail, out_tail >= fs_word(kOutSize) ? 0 : out_tail);
    }
    // No reply in time: whether the board took the request tells a board
    // that does not answer from one that does not read its queue.
    tries = kReplyTries;
    for (;;) {
        board_fs();
        if (fs_word(kInHead) != fs_word(kInTail)) break;
        if ((step = wait_to_look(tries, 1))) goto gave_up;
    }
    {
        uint8_t bits = fs_read<uint8_t>(uint16_t(fs_word(kInStart) + fs_word(kInHead) + offsetof(dovik_request, argue1)));
        *dsr_ptr = bits & 0x10 ? 0 : 0xFF;
        *cd_ptr = bits & 0x04 ? 0 : 0xFF;
        *cts_ptr = bits & 0x01 ? 0 : 0xFF;
    }
    why = kLineReplied;
    goto give_up;
gave_up:
    why = why_ended(step);
give_up:
    board_fs();
    fs_write<uint16_t>(kInTail, fs_word(kInHead));
    pokeb(lock, 0);
    if (why == kLineReplied || why == kLineKeyPressed) return why;
timed_out:
    back_off = kBackOffCalls;
    last_why = why;
    return why;
}
