// The drivers' records are laid out twice, on purpose: once by the
// programs that read them (dovikx/driver.h, veldrax/veldran.h, packed
// structs), once by the simulated drivers that write them
// (simpc/devices/dovik.h, veldrane.h, offset constants), each from the
// drivers' documented layout and neither including the other, so that a
// slip in either shows on the simulated PC as a wrong value on a screen.
// This test compares the two readings field by field, so that the slip
// shows here first, by its name.
#include <gtest/gtest.h>

#include <cstddef>

#include "dovikx/driver.h"
#include "simpc/devices/dovik.h"
#include "simpc/devices/veldrane.h"
#include "veldrax/veldran.h"

namespace {

using simpc::DovikDriver;
using simpc::VeldraneDriver;

struct Pair {
    const char* field;
    size_t program, simulator;
};

#define D(member, constant) Pair{#member, offsetof(dovik_driver_data, member), DovikDriver::constant}
#define V(member, constant) Pair{#member, offsetof(veldrane_driver, member), VeldraneDriver::constant}
#define C(member, constant) Pair{#member, offsetof(port_struct, member), VeldraneDriver::constant}

TEST(Layouts, TheProgramsAndTheSimulatedDriversAgreeFieldByField)
{
    const Pair pairs[] = {
        // The Dovik driver data.
        Pair{"header.name", offsetof(dovik_driver_data, header) + offsetof(device_header, name), DovikDriver::kName},
        D(last_mod_str, kDate), D(rh_ptr, kRhPtr), D(nports, kNports), D(serial_id, kSerialId),
        D(timer_vector, kTimerVector), D(sysdat, kSysdat), D(my_data_seg, kMyDataSeg), D(window_seg, kWindowSeg),
        D(ioport, kIoport), D(master_lock, kMasterLock), D(ptbl_seg, kPtblSeg), D(board_pages, kBoardPages),
        D(view_entries, kViewEntries), D(board_entries, kBoardEntries), D(iowait, kIowait), D(ioflags, kIoflags),
        D(iqueues, kIqueues), D(oqueues, kOqueues), D(first_port, kFirstPort), D(board_type, kBoardType),
        D(address, kAddress), D(more_address, kMoreAddress), D(last_read, kLastRead), D(last_wrote, kLastWrote),
        D(acr_choice, kAcrChoice), D(resident_ptr, kResidentPtr), D(mu_port, kMuPort), D(mu_nports, kMuNports),
        D(mu_conaux, kMuConaux), D(mu_baud, kMuBaud), D(mu_modem, kMuModem), D(mu_word, kMuWord),
        D(mu_prot, kMuProt), D(mu_char, kMuChar), D(mu_vs, kMuVs),
        Pair{"sizeof(dovik_driver_data)", sizeof(dovik_driver_data), DovikDriver::kDriverBytes},
        // The Dovik board window.
        Pair{"master_input", offsetof(dovik, master_input), DovikDriver::kMasterInput},
        Pair{"master_output", offsetof(dovik, master_output), DovikDriver::kMasterOutput},
        Pair{"channel", offsetof(dovik, channel), DovikDriver::kChannels},
        Pair{"message", kBoardMessage, DovikDriver::kMessage},
        Pair{"ports", kDovikPorts, size_t(DovikDriver::kMaxPorts)},
        // The Veldrane header.
        V(device_name, kName), V(modification_data, kRevision), V(rh_ptr, kRhPtr), V(nports, kNports),
        V(serial_id, kSerialId), V(board_ports, kBoardPorts), V(sysdat, kSysdat), V(mydata, kMydata),
        V(ioport, kIoport), V(irq, kIrq), V(first_port, kFirstPort), V(resident_ptr, kResidentPtr),
        V(instruct_counter, kInstructCounter), V(max_fifo, kMaxFifo), V(timer_ptr, kTimerPtr),
        V(resident_version, kResidentVersion), V(product_id, kProductId), V(bit16, kBit16),
        V(fifo_size, kFifoSize), V(total_boxes, kTotalBoxes), V(load_version, kLoadVersion), V(load_rev, kLoadRev),
        V(load_subrev, kLoadSubrev), V(more_data, kMoreData), V(serial_entry, kSerialEntry),
        Pair{"sizeof(veldrane_driver)", sizeof(veldrane_driver), VeldraneDriver::kHeaderBytes},
        // The Veldrane counters and settings tables.
        Pair{"extra_struct.port", offsetof(extra_struct, port), VeldraneDriver::kPortsAt},
        Pair{"sizeof(port_struct)", sizeof(port_struct), VeldraneDriver::kPortBytes},
        C(transmit_space, kTransmitSpace), C(transmit_counter, kTransmitCounter), C(receive_counter, kReceiveCounter),
        C(t_char, kTChar), C(r_char, kRChar),
        Pair{"sizeof(extra_struct)", sizeof(extra_struct), VeldraneDriver::kCountersBytes},
        Pair{"ports", kVeldranePorts, size_t(VeldraneDriver::kTablePorts)},
        Pair{"sizeof(extra_port_struct)", sizeof(extra_port_struct), VeldraneDriver::kSettingBytes},
        Pair{"p_prot", offsetof(extra_port_struct, p_prot), VeldraneDriver::kPProt},
        Pair{"sizeof(extra_ports)", sizeof(extra_ports), VeldraneDriver::kSettingsBytes},
    };
    for (const Pair& p : pairs) EXPECT_EQ(p.program, p.simulator) << p.field;
}

}  // namespace
