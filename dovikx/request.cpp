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
// for the line-state rows.  The wait for earlier requests also waits for
// their replies (the board's input head back level with its output head):
// after a request that got no answer, the next exchange would otherwise
// take the empty slot at the input head for its reply.
//
// After a time-out the board is left alone for 50 calls (5 s and more at
// the port page's pace) and the last reason is returned meanwhile, so that
// a stuck board keeps the driver out of its own master queues for 0.3 s in
// every 5.3 s at most, not nearly all the time.  A key pressed during any
// wait ends the exchange at once (lock released) so that it is acted on.
#include "dovikx/dovikx.h"

#include "platform/conio.h"

namespace {

constexpr uint16_t kLockTries = 20;   // of 3 ticks
constexpr uint16_t kDrainTries = 6;   // of 3 ticks
constexpr uint16_t kReplyTries = 18;  // of 1 tick
constexpr uint8_t kBackOffCalls = 50;

// The back-off after a time-out: calls still to be answered with the last
// reason, and that reason.
uint8_t back_off;
const char* last_why;

constexpr uint16_t kInStart = offsetof(dovik, master_input) + offsetof(queue, start);
constexpr uint16_t kInHead = offsetof(dovik, master_input) + offsetof(queue, head);
constexpr uint16_t kInTail = offsetof(dovik, master_input) + offsetof(queue, tail);
constexpr uint16_t kOutStart = offsetof(dovik, master_output) + offsetof(queue, start);
constexpr uint16_t kOutSize = offsetof(dovik, master_output) + offsetof(queue, size);
constexpr uint16_t kOutHead = offsetof(dovik, master_output) + offsetof(queue, head);
constexpr uint16_t kOutTail = offsetof(dovik, master_output) + offsetof(queue, tail);

void set_board_word(uint16_t offset, uint16_t v) { pokew(far_add(dovik_board, offset), v); }
void set_board_byte(uint16_t offset, uint8_t v) { pokeb(far_add(dovik_board, offset), v); }

}  // namespace

const char status_key_pressed[] = "";

void status_request_restart() { back_off = 0; }

const char* send_status_request(uint16_t chan, uint8_t* cts_ptr, uint8_t* dsr_ptr, uint8_t* cd_ptr)
{
    if (back_off) {
        --back_off;
        return last_why;
    }
    far_ptr lock = DOVIK_FIELD(dovik_driver, dovik_driver_data, master_lock);
    const char* why;
    for (uint16_t i = 0;; ++i) {
        if (far_test_and_set(lock)) break;
        if (i == kLockTries) {
            why = "Lock held by driver";
            goto timed_out;
        }
        if (kbhit()) return status_key_pressed;
        cdos_delay(3);
    }

    // Earlier requests taken, and answered: until the board has answered
    // them its input head lags behind its output head, and the slot at the
    // head would be taken for this request's reply.
    for (uint16_t i = 0;; ++i) {
        bool taken = board_word(kOutHead) == board_word(kOutTail);
        if (taken && board_word(kInHead) == board_word(kOutHead)) break;
        if (i == kDrainTries) {
            why = taken ? "No reply from board" : "Board queue stalled";
            goto give_up;
        }
        if (kbhit()) {
            why = status_key_pressed;
            goto give_up;
        }
        cdos_delay(3);
    }
    {
        set_board_word(kInTail, board_word(kOutHead));
        uint16_t out_tail = board_word(kOutTail);
        uint16_t slot = uint16_t(board_word(kOutStart) + out_tail);
        // Function, port, and the two arguments, in that order.
        const uint8_t request[4] = {0x11, uint8_t(chan), 0xFF, 0xFF};
        for (uint8_t i = 0; i < 4; ++i) set_board_byte(uint16_t(slot + i), request[i]);
        out_tail = uint16_t(out_tail + 4);
        set_board_word(kOutTail, out_tail >= board_word(kOutSize) ? 0 : out_tail);
    }
    // No reply in time: whether the board took the request tells a board
    // that does not answer from one that does not read its queue.
    for (uint16_t i = 0; board_word(kInHead) == board_word(kInTail); ++i) {
        if (i == kReplyTries) {
            why = board_word(kOutHead) == board_word(kOutTail) ? "No reply from board" : "Board queue stalled";
            goto give_up;
        }
        if (kbhit()) {
            why = status_key_pressed;
            goto give_up;
        }
        cdos_delay(1);
    }
    {
        uint8_t bits = peekb(far_add(dovik_board, uint16_t(board_word(kInStart) + board_word(kInHead) +
                                                           offsetof(dovik_request, argue1))));
        *dsr_ptr = bits & 0x10 ? 0 : 0xFF;
        *cd_ptr = bits & 0x04 ? 0 : 0xFF;
        *cts_ptr = bits & 0x01 ? 0 : 0xFF;
    }
    why = nullptr;
give_up:
    set_board_word(kInTail, board_word(kInHead));
    pokeb(lock, 0);
    if (!why || why == status_key_pressed) return why;
timed_out:
    back_off = kBackOffCalls;
    last_why = why;
    return why;
}
