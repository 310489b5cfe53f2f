// kvorta: writes a batch script that sets DRIVENOW, DISKFREE and DISKROOM
// for the current drive.  Usage: kvorta > kvorta.bat, then call kvorta.bat.
//
// Exit codes: 0 the script was written in full; 1 the free-space query
// failed or standard output could not be written in full.
//
// The script is small and fixed, so it is written with the plain text and
// number writers of the output layer rather than the format parser.
#include "kvorta/band.h"
#include "kvorta/exit_codes.h"
#include "runtime/dos.h"
#include "runtime/out.h"

namespace {

// The script as two texts with marks for what is filled in: \2 the free
// bytes, \3 their band, \4 the rule of 32 double lines; the drive letter is
// written into the first text.  Line feeds become CR LF on the way out.
constexpr char kRule[] =
    "\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD"
    "\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD";
static_assert(sizeof kRule == 33, "the rule is 32 double lines");

#define HEAD "@echo off\n:\n:\4\n:Holmvark\n:\4\nset DRIVENOW=?:\n"
char head[] = HEAD;
constexpr uint16_t kDriveLetter = sizeof HEAD - 4;
static_assert(HEAD[kDriveLetter] == '?');

// The last line is "rem " and the notice, blank-filled to 69 characters.
#define NOTICE "rem Copyright (c) 2026 Multiport Support Tools"
#define LAST_LINE NOTICE "                       "
static_assert(sizeof LAST_LINE - 1 == 69, "the remark line is 69 characters");
constexpr char kTail[] =
    "set DISKFREE=\2 KB\nset DISKROOM=\3 MB\n:\n:END\nrem Filetype: Holmvark [7.51] (11/01/95)\n"
    "rem Filename: kvorta.bat\n" LAST_LINE;

// The free bytes (\2) and their band (\3).
uint64_t figure[2];

void put_script(const char* t)
{
    for (; *t; ++t) {
        if (*t == 4)
            out_puts(kRule);
        else if (uint8_t(*t - 2) < 2)
            out_unsigned(figure[*t - 2]);
        else
            out_putc(*t);
    }
}

[[gnu::noinline]] int finish(int code)
{
    out_flush();
    if (out_failed()) {
        err_puts("kvorta: write error on standard output\n");
        return kKvortaFailed;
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
    // Lines 1 to 6 stay in the output buffer (under its 128 bytes) until
    // the free-space query has been made.
    head[kDriveLetter] = char('A' + dos_get_drive());
    put_script(head);

    diskfree_t free;
    if (!dos_getdiskfree(0, &free)) {
        out_puts("Error in _dos_getdiskfree() call\n");
        return finish(kKvortaFailed);
    }
    figure[0] = free_bytes(free);
    figure[1] = disk_room_band(figure[0]);
    put_script(kTail);
    return finish(kKvortaWritten);
}
