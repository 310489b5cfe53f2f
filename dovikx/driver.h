// The resident Dovik driver's data and the Corvane board's shared window,
// laid out exactly as the driver and the board keep them.  The monitor reads
// them in place through far pointers (DOVIK_FIELD below); it keeps no copy.
// The simulated driver (simpc/devices/dovik.h) reads the layout a second
// time, on purpose: tests/devices/layouts_test.cpp compares the two.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "platform/sysdat.h"
#include "runtime/far.h"

constexpr uint16_t kDovikPorts = 32;        // room in the per-port arrays
constexpr uint16_t kBoardMessage = 0x034A;  // board software message, in the window segment

struct __attribute__((packed)) wait_record {
    uint8_t input_wait;   // 0 nonzero: a reader waits for input
    uint8_t output_wait;  // 1 nonzero: a writer waits for room to send
};
static_assert(offsetof(wait_record, input_wait) == 0, "wait_record.input_wait");
static_assert(offsetof(wait_record, output_wait) == 1, "wait_record.output_wait");
static_assert(sizeof(wait_record) == 2, "wait_record is 2 bytes");

struct __attribute__((packed)) wait_flags {
    uint8_t input_flag;   // 0
    uint8_t output_flag;  // 1
};
static_assert(sizeof(wait_flags) == 2, "wait_flags is 2 bytes");

struct __attribute__((packed)) dovik_driver_data {
    device_header header;          // 000 the driver's own header, name "$$DOVIK2"
    char last_mod_str[10];         // 018 date text: up to its first NUL, at most 10 bytes
    far_ptr rh_ptr;                // 028
    uint8_t nports;                // 032 ports served (at most 32)
    uint16_t serial_id;            // 033
    far_ptr timer_vector;          // 035
    uint16_t sysdat;               // 039 SYSDAT segment as the driver recorded it
    uint16_t my_data_seg;          // 041
    uint16_t window_seg;           // 043 segment of the board window
    uint16_t ioport;               // 045 the board's I/O port
    uint8_t master_lock;           // 047 0 free, nonzero held
    uint16_t ptbl_seg;             // 048 page table of the low linear addresses
    uint16_t board_pages;          // 050
    uint32_t view_entries[16];     // 052
    uint32_t board_entries[16];    // 116 entries that map 64 KB of board memory
    wait_record iowait[kDovikPorts];  // 180
    wait_flags ioflags[kDovikPorts];  // 244
    uint16_t iqueues[kDovikPorts];    // 308
    uint16_t oqueues[kDovikPorts];    // 372
    uint8_t first_port;            // 436
    uint8_t board_type;            // 437 the board's model (its names: shared/port_texts.h)
    uint8_t address;               // 438 board memory address, 64 KB units
    uint8_t more_address;          // 439 its 4 KB part
    uint8_t last_read[kDovikPorts];   // 440
    uint8_t last_wrote[kDovikPorts];  // 472
    uint8_t acr_choice[16];        // 504
    uint16_t resident_ptr;         // 520 end of the resident driver, in its segment
    uint16_t mu_port;              // 522
    uint16_t mu_nports;            // 524
    uint8_t mu_conaux[4];          // 526
    uint8_t mu_baud[kDovikPorts];  // 530
    uint8_t mu_modem[kDovikPorts]; // 562
    uint8_t mu_word[kDovikPorts];  // 594
    uint8_t mu_prot[kDovikPorts];  // 626
    uint16_t mu_char[kDovikPorts]; // 658
    uint8_t mu_vs[kDovikPorts];    // 722
};
static_assert(offsetof(dovik_driver_data, header) == 0, "dovik_driver_data.header");
static_assert(offsetof(dovik_driver_data, last_mod_str) == 18, "dovik_driver_data.last_mod_str");
static_assert(offsetof(dovik_driver_data, rh_ptr) == 28, "dovik_driver_data.rh_ptr");
static_assert(offsetof(dovik_driver_data, nports) == 32, "dovik_driver_data.nports");
static_assert(offsetof(dovik_driver_data, serial_id) == 33, "dovik_driver_data.serial_id");
static_assert(offsetof(dovik_driver_data, timer_vector) == 35, "dovik_driver_data.timer_vector");
static_assert(offsetof(dovik_driver_data, sysdat) == 39, "dovik_driver_data.sysdat");
static_assert(offsetof(dovik_driver_data, my_data_seg) == 41, "dovik_driver_data.my_data_seg");
static_assert(offsetof(dovik_driver_data, window_seg) == 43, "dovik_driver_data.window_seg");
static_assert(offsetof(dovik_driver_data, ioport) == 45, "dovik_driver_data.ioport");
static_assert(offsetof(dovik_driver_data, master_lock) == 47, "dovik_driver_data.master_lock");
static_assert(offsetof(dovik_driver_data, ptbl_seg) == 48, "dovik_driver_data.ptbl_seg");
static_assert(offsetof(dovik_driver_data, board_pages) == 50, "dovik_driver_data.board_pages");
static_assert(offsetof(dovik_driver_data, view_entries) == 52, "dovik_driver_data.view_entries");
static_assert(offsetof(dovik_driver_data, board_entries) == 116, "dovik_driver_data.board_entries");
static_assert(offsetof(dovik_driver_data, iowait) == 180, "dovik_driver_data.iowait");
static_assert(offsetof(dovik_driver_data, ioflags) == 244, "dovik_driver_data.ioflags");
static_assert(offsetof(dovik_driver_data, iqueues) == 308, "dovik_driver_data.iqueues");
static_assert(offsetof(dovik_driver_data, oqueues) == 372, "dovik_driver_data.oqueues");
static_assert(offsetof(dovik_driver_data, first_port) == 436, "dovik_driver_data.first_port");
static_assert(offsetof(dovik_driver_data, board_type) == 437, "dovik_driver_data.board_type");
static_assert(offsetof(dovik_driver_data, address) == 438, "dovik_driver_data.address");
static_assert(offsetof(dovik_driver_data, more_address) == 439, "dovik_driver_data.more_address");
static_assert(offsetof(dovik_driver_data, last_read) == 440, "dovik_driver_data.last_read");
static_assert(offsetof(dovik_driver_data, last_wrote) == 472, "dovik_driver_data.last_wrote");
static_assert(offsetof(dovik_driver_data, acr_choice) == 504, "dovik_driver_data.acr_choice");
static_assert(offsetof(dovik_driver_data, resident_ptr) == 520, "dovik_driver_data.resident_ptr");
static_assert(offsetof(dovik_driver_data, mu_port) == 522, "dovik_driver_data.mu_port");
static_assert(offsetof(dovik_driver_data, mu_nports) == 524, "dovik_driver_data.mu_nports");
static_assert(offsetof(dovik_driver_data, mu_conaux) == 526, "dovik_driver_data.mu_conaux");
static_assert(offsetof(dovik_driver_data, mu_baud) == 530, "dovik_driver_data.mu_baud");
static_assert(offsetof(dovik_driver_data, mu_modem) == 562, "dovik_driver_data.mu_modem");
static_assert(offsetof(dovik_driver_data, mu_word) == 594, "dovik_driver_data.mu_word");
static_assert(offsetof(dovik_driver_data, mu_prot) == 626, "dovik_driver_data.mu_prot");
static_assert(offsetof(dovik_driver_data, mu_char) == 658, "dovik_driver_data.mu_char");
static_assert(offsetof(dovik_driver_data, mu_vs) == 722, "dovik_driver_data.mu_vs");
static_assert(sizeof(dovik_driver_data) == 754, "dovik_driver_data is 754 bytes");

// A ring buffer in the board window.  head and tail are positions relative
// to start, 0 to size - 1; empty when head equals tail.
struct __attribute__((packed)) queue {
    uint16_t start;  // 0 offset of the ring within the window segment
    uint16_t size;   // 2 ring length in bytes
    uint16_t head;   // 4
    uint16_t tail;   // 6
};
static_assert(offsetof(queue, start) == 0, "queue.start");
static_assert(offsetof(queue, size) == 2, "queue.size");
static_assert(offsetof(queue, head) == 4, "queue.head");
static_assert(offsetof(queue, tail) == 6, "queue.tail");
static_assert(sizeof(queue) == 8, "queue is 8 bytes");

struct __attribute__((packed)) ioqs {
    queue input;   // 0 received on the line, produced by the board
    queue output;  // 8 to be sent, produced by the host
};
static_assert(offsetof(ioqs, input) == 0, "ioqs.input");
static_assert(offsetof(ioqs, output) == 8, "ioqs.output");
static_assert(sizeof(ioqs) == 16, "ioqs is 16 bytes");

// The board window record at window_seg:0000.
struct __attribute__((packed)) dovik {
    queue master_input;         // 0 replies from the board
    queue master_output;        // 8 requests to the board
    ioqs channel[kDovikPorts];  // 16 channel c at 16 + 16c
};
static_assert(offsetof(dovik, master_input) == 0, "dovik.master_input");
static_assert(offsetof(dovik, master_output) == 8, "dovik.master_output");
static_assert(offsetof(dovik, channel) == 16, "dovik.channel");
static_assert(offsetof(dovik, channel[1]) == 32, "dovik.channel step");
static_assert(sizeof(dovik) == 528, "dovik is 528 bytes");
static_assert(kBoardMessage >= sizeof(dovik), "the message lies beyond the window record");

// The record exchanged through the master queues, placed whole at a 4-byte step.
struct __attribute__((packed)) dovik_request {
    uint8_t function;  // 0
    uint8_t channel;   // 1 0-based port number
    uint8_t argue1;    // 2
    uint8_t argue2;    // 3
};
static_assert(offsetof(dovik_request, function) == 0, "dovik_request.function");
static_assert(offsetof(dovik_request, channel) == 1, "dovik_request.channel");
static_assert(offsetof(dovik_request, argue1) == 2, "dovik_request.argue1");
static_assert(offsetof(dovik_request, argue2) == 3, "dovik_request.argue2");
static_assert(sizeof(dovik_request) == 4, "dovik_request is 4 bytes");

// The far address of a field of a record that lies at p:
// DOVIK_FIELD(dovik_driver, dovik_driver_data, nports).  Offsets are decimal above.
#define DOVIK_FIELD(p, record, member) far_add((p), uint16_t(offsetof(record, member)))
