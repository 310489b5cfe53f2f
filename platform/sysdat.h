// The multiuser system's data record (SYSDAT) and the device header that
// links installed drivers into the device chain.  Read in place.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "runtime/far.h"

struct __attribute__((packed)) device_header {
    far_ptr next_device;        // 00 next header; the chain ends at segment FFFFh
    uint16_t attribute;         // 04
    uint16_t strategy_offset;   // 06
    uint16_t interrupt_offset;  // 08
    char name[8];               // 0A device name, no terminator
};
static_assert(offsetof(device_header, next_device) == 0x00, "device_header.next_device");
static_assert(offsetof(device_header, attribute) == 0x04, "device_header.attribute");
static_assert(offsetof(device_header, name) == 0x0A, "device_header.name");
static_assert(sizeof(device_header) == 18, "device_header is 18 bytes");

struct __attribute__((packed)) sysdat_struct {
    uint8_t reserved_00[0xAA];  // 00
    far_ptr devhead;            // AA first header of the device chain
    uint8_t reserved_ae[0xDA - 0xAE];
};
static_assert(offsetof(sysdat_struct, devhead) == 0xAA, "sysdat_struct.devhead");
static_assert(sizeof(sysdat_struct) == 218, "sysdat_struct is 218 bytes");

constexpr uint16_t kChainEndSegment = 0xFFFF;
