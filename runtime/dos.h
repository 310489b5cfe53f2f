// DOS services (INT 21h) and program exit.
#pragma once
#include <stdint.h>
#include "runtime/far.h"

extern "C" uint16_t rt_psp_segment;   // set by start-up

// Ends the program: flushes standard output, then INT 21h AH=4Ch.
extern "C" [[noreturn]] void rt_exit(int code);
[[noreturn]] inline void exit(int code) { rt_exit(code); }

// Raw write to a handle.  Returns the bytes written, or -1 on a DOS error.
int32_t dos_write(uint16_t handle, const void* buf, uint16_t n);

uint8_t dos_get_drive();                       // 0 = A

struct diskfree_t {
    uint16_t total_clusters;
    uint16_t avail_clusters;
    uint16_t sectors_per_cluster;
    uint16_t bytes_per_sector;
};
static_assert(sizeof(diskfree_t) == 8, "diskfree_t is four words");

// AH=36h for drive (0 = default).  Returns false when DOS answers AX=FFFFh.
bool dos_getdiskfree(uint8_t drive, diskfree_t* out);

// Files.  Open returns the handle or -1.
int32_t dos_open(const char* name, uint8_t mode);
void dos_seek(uint16_t handle, uint32_t pos);
int32_t dos_read(uint16_t handle, void* buf, uint16_t n);
void dos_close(uint16_t handle);
// AH=3Ch: creates (or empties) a file for writing; the handle, or minus
// DOS's error code (3 path not found, 4 too many open files, 5 access denied).
int32_t dos_create(const char* name);
// AH=41h: deletes a file; false when DOS refuses.
bool dos_delete(const char* name);

// Memory blocks of paragraphs.  Allocation returns the segment or 0.
uint16_t dos_alloc(uint16_t paragraphs);
void dos_free(uint16_t seg);
bool dos_resize(uint16_t seg, uint16_t paragraphs);

// IOCTL AX=4451h: carry clear on the multiuser system, set on plain DOS.
bool dos_ioctl_4451();

// The command tail from the PSP, NUL-terminated into buf (at most 127 chars).
void dos_command_tail(char* buf);
