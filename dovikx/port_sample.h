// The port page's sample of a Dovik port: the eight values read together
// with interrupts masked, so that they agree with one another (dovikx's port
// page and mpsnap's capture take the same sample).
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "dovikx/driver.h"
#include "runtime/far.h"
#include "shared/monitor.h"

// Head and tail of a queue lie side by side, so each pair is one read: six
// reads in all, nothing but the reads between masking and unmasking.
__attribute__((always_inline)) inline far_sample sample_port(uint16_t chan)
{
    static_assert(offsetof(ioqs, input.head) == 4 && offsetof(ioqs, output.head) == 12, "the sampled pairs");
    static_assert(offsetof(queue, tail) == offsetof(queue, head) + 2, "tail follows head");
    return far_read_sample<offsetof(dovik_driver_data, last_read),
                           offsetof(dovik_driver_data, iowait) + offsetof(wait_record, input_wait),
                           offsetof(dovik_driver_data, last_wrote),
                           offsetof(dovik_driver_data, iowait) + offsetof(wait_record, output_wait)>(
        dovik_board.seg, dovik_board.off + offsetof(dovik, channel) + chan * sizeof(ioqs), dovik_driver.seg,
        uint32_t(dovik_driver.off) + chan, chan);
}
