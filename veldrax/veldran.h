// The resident Veldrane driver's records, laid out exactly as the driver
// keeps them in its segment.  The diagnostic reads them in place through far
// pointers (VELDRAN_FIELD below) and never writes them.  The simulated
// driver (simpc/devices/veldrane.h) reads the layout a second time, on
// purpose: tests/devices/layouts_test.cpp compares the two.
//
//   veldrane_driver  the driver's device header and data, at driver_ptr
//   extra_struct     the per-port counters, at driver_seg:more_data
//   extra_ports      the per-port settings, at driver_seg:extra_ptr
//   serial entry     driver_seg:(header offset + serial_entry)
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "runtime/far.h"

constexpr uint16_t kVeldranePorts = 64;  // entries in both per-port tables

struct __attribute__((packed)) veldrane_driver {
    far_ptr next_device;         // 00 next header of the device chain
    uint16_t device_type;        // 04 attribute word
    uint16_t strategy_vector;    // 06
    uint16_t interrupt_vector;   // 08
    char device_name[8];         // 10 "VELDRN2$", no terminator
    char modification_data[10];  // 18 revision text, up to its first NUL
    far_ptr rh_ptr;              // 28
    uint8_t nports;              // 32 ports 0 to nports - 1
    uint8_t serial_id[2];        // 33
    uint8_t board_ports;         // 35
    uint8_t data_sent;           // 36
    uint8_t received_tda;        // 37
    uint16_t sysdat;             // 38 SYSDAT segment as the driver holds it
    uint16_t mydata;             // 40
    uint16_t ioport;             // 42 board I/O port
    uint16_t flag_reg;           // 44
    uint16_t mailbox;            // 46
    uint16_t irq;                // 48
    uint8_t first_port;          // 50
    uint16_t resident_ptr;       // 51 end of the resident driver, in its segment
    uint16_t instruct_counter;   // 53 output FIFO room
    uint16_t max_fifo;           // 55 FIFO size
    far_ptr timer_ptr;           // 57
    uint8_t board_owned;         // 61
    uint16_t vector;             // 62
    uint16_t save_ss;            // 64
    uint16_t save_sp;            // 66
    uint8_t resident_version;    // 68
    uint8_t resident_revision;   // 69
    uint8_t resident_subrev;     // 70
    uint8_t product_id;          // 71 board type code
    uint8_t bit16;               // 72 bus-width state
    uint8_t onboard_mem;         // 73
    uint8_t diag_result;         // 74
    uint8_t cpu_speed;           // 75
    uint8_t cpu_type;            // 76
    uint8_t fifo_size;           // 77
    uint8_t total_boxes;         // 78
    uint8_t load_version;        // 79 download version: version.rev.subrev
    uint8_t load_rev;            // 80
    uint8_t load_subrev;         // 81
    uint16_t more_data;          // 82 offset of extra_struct in the driver's segment
    uint16_t serial_entry;       // 84 serial entry point, counted from the header
};
static_assert(offsetof(veldrane_driver, next_device) == 0, "veldrane_driver.next_device");
static_assert(offsetof(veldrane_driver, device_type) == 4, "veldrane_driver.device_type");
static_assert(offsetof(veldrane_driver, strategy_vector) == 6, "veldrane_driver.strategy_vector");
static_assert(offsetof(veldrane_driver, interrupt_vector) == 8, "veldrane_driver.interrupt_vector");
static_assert(offsetof(veldrane_driver, device_name) == 10, "veldrane_driver.device_name");
static_assert(offsetof(veldrane_driver, modification_data) == 18, "veldrane_driver.modification_data");
static_assert(offsetof(veldrane_driver, rh_ptr) == 28, "veldrane_driver.rh_ptr");
static_assert(offsetof(veldrane_driver, nports) == 32, "veldrane_driver.nports");
static_assert(offsetof(veldrane_driver, serial_id) == 33, "veldrane_driver.serial_id");
static_assert(offsetof(veldrane_driver, board_ports) == 35, "veldrane_driver.board_ports");
static_assert(offsetof(veldrane_driver, data_sent) == 36, "veldrane_driver.data_sent");
static_assert(offsetof(veldrane_driver, received_tda) == 37, "veldrane_driver.received_tda");
static_assert(offsetof(veldrane_driver, sysdat) == 38, "veldrane_driver.sysdat");
static_assert(offsetof(veldrane_driver, mydata) == 40, "veldrane_driver.mydata");
static_assert(offsetof(veldrane_driver, ioport) == 42, "veldrane_driver.ioport");
static_assert(offsetof(veldrane_driver, flag_reg) == 44, "veldrane_driver.flag_reg");
static_assert(offsetof(veldrane_driver, mailbox) == 46, "veldrane_driver.mailbox");
static_assert(offsetof(veldrane_driver, irq) == 48, "veldrane_driver.irq");
static_assert(offsetof(veldrane_driver, first_port) == 50, "veldrane_driver.first_port");
static_assert(offsetof(veldrane_driver, resident_ptr) == 51, "veldrane_driver.resident_ptr");
static_assert(offsetof(veldrane_driver, instruct_counter) == 53, "veldrane_driver.instruct_counter");
static_assert(offsetof(veldrane_driver, max_fifo) == 55, "veldrane_driver.max_fifo");
static_assert(offsetof(veldrane_driver, timer_ptr) == 57, "veldrane_driver.timer_ptr");
static_assert(offsetof(veldrane_driver, board_owned) == 61, "veldrane_driver.board_owned");
static_assert(offsetof(veldrane_driver, vector) == 62, "veldrane_driver.vector");
static_assert(offsetof(veldrane_driver, save_ss) == 64, "veldrane_driver.save_ss");
static_assert(offsetof(veldrane_driver, save_sp) == 66, "veldrane_driver.save_sp");
static_assert(offsetof(veldrane_driver, resident_version) == 68, "veldrane_driver.resident_version");
static_assert(offsetof(veldrane_driver, resident_revision) == 69, "veldrane_driver.resident_revision");
static_assert(offsetof(veldrane_driver, resident_subrev) == 70, "veldrane_driver.resident_subrev");
static_assert(offsetof(veldrane_driver, product_id) == 71, "veldrane_driver.product_id");
static_assert(offsetof(veldrane_driver, bit16) == 72, "veldrane_driver.bit16");
static_assert(offsetof(veldrane_driver, onboard_mem) == 73, "veldrane_driver.onboard_mem");
static_assert(offsetof(veldrane_driver, diag_result) == 74, "veldrane_driver.diag_result");
static_assert(offsetof(veldrane_driver, cpu_speed) == 75, "veldrane_driver.cpu_speed");
static_assert(offsetof(veldrane_driver, cpu_type) == 76, "veldrane_driver.cpu_type");
static_assert(offsetof(veldrane_driver, fifo_size) == 77, "veldrane_driver.fifo_size");
static_assert(offsetof(veldrane_driver, total_boxes) == 78, "veldrane_driver.total_boxes");
static_assert(offsetof(veldrane_driver, load_version) == 79, "veldrane_driver.load_version");
static_assert(offsetof(veldrane_driver, load_rev) == 80, "veldrane_driver.load_rev");
static_assert(offsetof(veldrane_driver, load_subrev) == 81, "veldrane_driver.load_subrev");
static_assert(offsetof(veldrane_driver, more_data) == 82, "veldrane_driver.more_data");
static_assert(offsetof(veldrane_driver, serial_entry) == 84, "veldrane_driver.serial_entry");
static_assert(sizeof(veldrane_driver) == 86, "veldrane_driver is 86 bytes");

struct __attribute__((packed)) port_struct {
    uint16_t transmit_space;    // 0 free room in the transmit buffer
    uint16_t transmit_counter;  // 2
    uint16_t receive_counter;   // 4
    uint8_t t_flag;             // 6
    uint8_t r_flag;             // 7
    uint8_t p_baud;             // 8
    uint8_t p_modem;            // 9
    uint8_t l_stat;             // 10
    uint8_t m_stat;             // 11
    uint8_t p_flags;            // 12
    uint8_t p_vs;               // 13
    uint8_t t_char;             // 14 last character sent
    uint8_t r_char;             // 15 last character received
};
static_assert(offsetof(port_struct, transmit_space) == 0, "port_struct.transmit_space");
static_assert(offsetof(port_struct, transmit_counter) == 2, "port_struct.transmit_counter");
static_assert(offsetof(port_struct, receive_counter) == 4, "port_struct.receive_counter");
static_assert(offsetof(port_struct, t_flag) == 6, "port_struct.t_flag");
static_assert(offsetof(port_struct, r_flag) == 7, "port_struct.r_flag");
static_assert(offsetof(port_struct, p_baud) == 8, "port_struct.p_baud");
static_assert(offsetof(port_struct, p_modem) == 9, "port_struct.p_modem");
static_assert(offsetof(port_struct, l_stat) == 10, "port_struct.l_stat");
static_assert(offsetof(port_struct, m_stat) == 11, "port_struct.m_stat");
static_assert(offsetof(port_struct, p_flags) == 12, "port_struct.p_flags");
static_assert(offsetof(port_struct, p_vs) == 13, "port_struct.p_vs");
static_assert(offsetof(port_struct, t_char) == 14, "port_struct.t_char");
static_assert(offsetof(port_struct, r_char) == 15, "port_struct.r_char");
static_assert(sizeof(port_struct) == 16, "port_struct is 16 bytes");

struct __attribute__((packed)) extra_struct {
    uint16_t extra_ptr;                // 0 offset of extra_ports in the driver's segment
    uint16_t conaux_ptr;               // 2
    port_struct port[kVeldranePorts];  // 4 entry n at 4 + 16n
};
static_assert(offsetof(extra_struct, extra_ptr) == 0, "extra_struct.extra_ptr");
static_assert(offsetof(extra_struct, conaux_ptr) == 2, "extra_struct.conaux_ptr");
static_assert(offsetof(extra_struct, port) == 4, "extra_struct.port");
static_assert(offsetof(extra_struct, port[1]) == 20, "extra_struct.port step");
static_assert(sizeof(extra_struct) == 1028, "extra_struct is 1028 bytes");

struct __attribute__((packed)) extra_port_struct {
    uint8_t p_word;  // 0
    uint8_t p_prot;  // 1 flow control: 04h CTS, 02h DSR, 01h XON
    uint8_t p_xoff;  // 2
    uint8_t p_xon;   // 3
};
static_assert(offsetof(extra_port_struct, p_word) == 0, "extra_port_struct.p_word");
static_assert(offsetof(extra_port_struct, p_prot) == 1, "extra_port_struct.p_prot");
static_assert(offsetof(extra_port_struct, p_xoff) == 2, "extra_port_struct.p_xoff");
static_assert(offsetof(extra_port_struct, p_xon) == 3, "extra_port_struct.p_xon");
static_assert(sizeof(extra_port_struct) == 4, "extra_port_struct is 4 bytes");

struct __attribute__((packed)) extra_ports {
    extra_port_struct port[kVeldranePorts];  // 0 entry n at 4n
};
static_assert(offsetof(extra_ports, port[1]) == 4, "extra_ports.port step");
static_assert(sizeof(extra_ports) == 256, "extra_ports is 256 bytes");

// The far address of a field of a record that lies at p:
// VELDRAN_FIELD(driver_ptr, veldrane_driver, nports).
#define VELDRAN_FIELD(p, record, member) far_add((p), uint16_t(offsetof(record, member)))
