// kvorta: writes a batch script that sets DRIVENOW, DISKFREE and DISKROOM
// for the current drive.  Usage: kvorta > kvorta.bat, then call kvorta.bat.
//
// Exit codes: 0 the script was written in full; 1 the free-space query
// failed or standard output could not be written in full.
//
// The script is small and fixed, so it is written with the plain text and
// number writers of the output layer rather than the format parser; the
// program stays within 2 KB.
#include "kvorta/band.h"
#include "runtime/dos.h"
#include "runtime/out.h"

namespace {

constexpr char kRule[] =
    "\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD"
    "\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD";
static_assert(sizeof kRule == 33, "the rule is 32 double lines");

// The last line is "rem " and this notice, blank-filled to 69 characters.
constexpr char kNotice[] = "rem Copyright (c) 2026 Multiport Support Tools";
constexpr int kLastLine = 69;
static_assert(sizeof kNotice - 1 <= kLastLine, "notice must fit the remark line");

int finish(int code)
{
    out_flush();
    if (out_failed()) {
        err_puts("kvorta: write error on standard output\n");
        return 1;
    }
    return code;
}

// Free bytes: each factor a 16-bit value, the product formed without overflow.
uint64_t free_bytes(const diskfree_t& f)
{
    return uint64_t(uint32_t(f.avail_clusters) * f.bytes_per_sector) * f.sectors_per_cluster;
}

}  // namespace

int main()
{
    out_puts("@echo off\n:\n:");
    out_puts(kRule);
    out_puts("\n:Holmvark\n:");
    out_puts(kRule);

    uint16_t disk = uint16_t(dos_get_drive() + 1);
    out_puts("\nset DRIVENOW=");
    out_putc(char('A' + (disk - 1)));
    out_puts(":\n");

    diskfree_t free;
    if (!dos_getdiskfree(0, &free)) {
        out_puts("Error in _dos_getdiskfree() call\n");
        return finish(1);
    }
    uint64_t avail = free_bytes(free);
    out_puts("set DISKFREE=");
    out_unsigned(avail);
    out_puts(" KB\nset DISKROOM=");
    out_unsigned(disk_room_band(avail));
    out_puts(" MB\n:\n:END\nrem Filetype: Holmvark [7.51] (11/01/95)\nrem Filename: kvorta.bat\n");
    out_puts(kNotice);
    for (int n = sizeof kNotice - 1; n < kLastLine; ++n) out_putc(' ');
    return finish(0);
}
