// fwload: loads the firmware image C:\MURLO.BIN into every Murlo ORVEX board
// of the machine, from unit 1 up to the first gap in the presence mask,
// starts each board, reports its ports and firmware version, and sets each of
// its ports to 9600 baud, no parity, one stop bit, eight data bits.
//
// Everything it shows goes through the BIOS teletype, so it cannot be
// redirected.  Exit codes (for the start-up batch file):
//   0  every board taken was loaded and runs
//   1  the image file could not be opened
//   2  no board is present
//   3  a board did not initialise (no ready flag, or a bad port count)
//   4  the boards taken run, but a board present in the mask was left
//      unloaded: bit 0 clear, or a gap below it ("Unit #n Not Loaded ...")
#include <stddef.h>
#include <stdint.h>

#include "fwload/exit_codes.h"
#include "runtime/cpu.h"
#include "runtime/dos.h"
#include "runtime/far.h"
#include "runtime/hotcall.h"
#include "runtime/str.h"

namespace {

// --- the board memory area (segment from serial BIOS function 11h) -------
struct [[gnu::packed]] board_register {
    uint8_t value;
    uint8_t unused[3];
};
struct [[gnu::packed]] murlo_area {
    uint8_t window[1024];                // 0000h  the selected page of a board
    board_register page_select[8];       // 0400h + 4k
    board_register control[8];           // 0420h + 4k
};
static_assert(offsetof(murlo_area, window) == 0x0000);
static_assert(offsetof(murlo_area, page_select) == 0x0400 && sizeof(board_register) == 4);
static_assert(offsetof(murlo_area, control) == 0x0420);
static_assert(sizeof(murlo_area) == 0x0440);

// Status bytes in page 1, seen through the window once the firmware runs.
struct [[gnu::packed]] murlo_status {
    uint8_t unused0[0x19];
    uint8_t ports;                       // 0019h  8 or 16
    uint8_t unused1[0x30];
    uint8_t version_major;               // 004Ah
    uint8_t version_minor;               // 004Bh
    uint8_t version_suffix;              // 004Ch  a character
    uint8_t unused2[0xB4];
    uint8_t ready;                       // 0101h  1 once the firmware runs
};
static_assert(offsetof(murlo_status, ports) == 0x0019);
static_assert(offsetof(murlo_status, version_major) == 0x004A);
static_assert(offsetof(murlo_status, version_minor) == 0x004B);
static_assert(offsetof(murlo_status, version_suffix) == 0x004C);
static_assert(offsetof(murlo_status, ready) == 0x0101 && sizeof(murlo_status) == 0x0102);

constexpr uint16_t kWindow = offsetof(murlo_area, window);
constexpr uint16_t kWindowSize = sizeof(murlo_area::window);
constexpr uint16_t kPageSelect = offsetof(murlo_area, page_select);
constexpr uint16_t kControl = offsetof(murlo_area, control);
constexpr uint8_t kHold = 0x10;
constexpr uint8_t kRun = 0x00;

constexpr uint8_t kStatusPage = 1;
constexpr uint16_t kPortCount = kWindow + offsetof(murlo_status, ports);
constexpr uint16_t kVersionMajor = kWindow + offsetof(murlo_status, version_major);
constexpr uint16_t kVersionMinor = kWindow + offsetof(murlo_status, version_minor);
constexpr uint16_t kVersionSuffix = kWindow + offsetof(murlo_status, version_suffix);
constexpr uint16_t kReadyFlag = kWindow + offsetof(murlo_status, ready);
constexpr uint16_t kReadyPolls = 240;

// --- the image file --------------------------------------------------------
constexpr uint16_t kMapOffset = 2;
constexpr uint16_t kPages = 256;
constexpr uint16_t kDataOffset = 1024;
constexpr uint16_t kPageSize = 1024;

// --- busy-wait pass counts -------------------------------------------------
constexpr uint32_t kAfterHold = 16ul * 65536;
constexpr uint32_t kBeforeByte = 16;
constexpr uint32_t kAfterRun = 256ul * 65536;
constexpr uint32_t kBeforePoll = 65536;

// --- serial BIOS -------------------------------------------------------------
constexpr uint8_t kBoardArea = 0x11;
constexpr uint8_t kPresence = 0x12;
constexpr uint8_t kPortEnable = 0x13;
constexpr uint8_t kInitPort = 0x00;
constexpr uint16_t kFirstPort = 0x10;          // port 0 of unit 1
constexpr uint8_t k9600N81 = 0xE3;

// The name DOS is given: the path, then 9 blanks that DOS disregards.
const char image_name[] = "C:\\MURLO.BIN         ";
static_assert(sizeof image_name == 22, "name field is 21 characters and the zero");

const char msg_start[] = "\r\nMurlo Research ORVEX Firmware Program Version 7.0\r\n";
const char msg_no_file[] = "\r\nCould Not Find File:  C:\\MURLO.BIN  \a\a\r\n";
const char msg_no_board[] = "\r\nMurlo Board(s) Not Located    \a\a\r\n";

// Templates rewritten in place as the boards are taken.
#define LOADING_TEXT "\r\nLoading Unit #0"
#define FAILED_TEXT "\r\nUnit #0 Failed to Initialize\a\a\r\n"
#define REPORT_TEXT                                           \
    "\r\nUnit #0 has    Ports Available as COM9a - COM9 \r\n" \
    "     Firmware Version   .   \r\n"
char msg_loading[] = LOADING_TEXT;
char msg_failed[] = FAILED_TEXT;
char msg_report[] = REPORT_TEXT;
#define UNLOADED_TEXT "\r\nUnit #0 Not Loaded\a\a\r\n"
char msg_unloaded[] = UNLOADED_TEXT;

// Positions of the rewritten characters.
constexpr uint16_t kLoadingUnit = 16;
constexpr uint16_t kFailedUnit = 8;
constexpr uint16_t kReportUnit = 8;
constexpr uint16_t kReportCount = 14;      // two characters
constexpr uint16_t kReportCom1 = 39;
constexpr uint16_t kReportCom2 = 47;
constexpr uint16_t kReportLast = 48;       // letter of the last port
constexpr uint16_t kReportMajor = 73;      // two characters
constexpr uint16_t kReportMinor = 76;      // two characters
constexpr uint16_t kReportSuffix = 78;
constexpr uint16_t kUnloadedUnit = 8;

constexpr bool at(const char* s, uint16_t i, const char* want)
{
    for (; *want; ++i, ++want)
        if (s[i] != *want) return false;
    return true;
}
static_assert(at(LOADING_TEXT, kLoadingUnit - 6, "Unit #0") && sizeof LOADING_TEXT == kLoadingUnit + 2);
static_assert(at(FAILED_TEXT, kFailedUnit - 6, "Unit #0 Failed"));
static_assert(at(REPORT_TEXT, kReportUnit - 6, "Unit #0 has "));
static_assert(at(REPORT_TEXT, kReportCount - 1, "    Ports"));
static_assert(at(REPORT_TEXT, kReportCom1 - 3, "COM9a - COM9 \r\n"));
static_assert(kReportLast == kReportCom2 + 1 && at(REPORT_TEXT, kReportCom2 - 3, "COM9"));
static_assert(at(REPORT_TEXT, kReportMajor - 8, "Version   .   \r\n"));
static_assert(kReportMinor == kReportMajor + 3 && kReportSuffix == kReportMinor + 2);
static_assert(at(UNLOADED_TEXT, kUnloadedUnit - 6, "Unit #0 Not"));

// Both buffers are zero when the program starts (BSS).
uint8_t page_map[kPages];
uint8_t page_buffer[kPageSize];

uint16_t image;        // handle of the image file
uint16_t area;         // segment of the board memory area

[[gnu::noinline]] void pause(uint32_t passes) { busy_wait(passes); }

// Each character through INT 10h AH=0Eh, up to the zero byte.
[[gnu::noinline]] void show(const char* s)
{
    for (; *s; ++s) bios_teletype(uint8_t(*s));
}

[[gnu::noinline]] uint16_t serial(uint8_t function, uint8_t al, uint16_t port)
{
    return bios_serial(function, al, port);
}

// One DOS call on the image file (BX = its handle): AX, CX, DX in; returns
// AX, or -1 when DOS sets the carry flag.  One routine for the five calls
// keeps the program inside its 2 KB.
[[gnu::noinline]] int32_t file_call(uint16_t ax, uint16_t cx, const void* dx)
{
    return dos_call(&ax, image, cx, uint16_t(uintptr_t(dx))) ? -1 : int32_t(ax);
}

constexpr uint16_t kOpenRead = 0x3D00;
constexpr uint16_t kClose = 0x3E00;
constexpr uint16_t kRead = 0x3F00;
constexpr uint16_t kSeekStart = 0x4200;    // CX:DX from the start; CX is 0 here

void seek(uint16_t pos) { file_call(kSeekStart, 0, reinterpret_cast<const void*>(uintptr_t(pos))); }
void close_image() { file_call(kClose, 0, nullptr); }

inline far_ptr board_area(uint16_t off) { return make_far(area, off); }

[[noreturn]] void fail_board()
{
    show(msg_failed);
    close_image();
    exit(kFwloadBoardFailed);
}

[[gnu::noinline]] void two_digits(char* at, uint8_t v)
{
    at[0] = char('0' + v / 10);
    at[1] = char('0' + v % 10);
}

// Holds board k, writes the image into it, lets it run, waits for its ready
// flag and initialises its ports.  Does not return when the board fails.
void load_board(uint16_t k)
{
    ++msg_loading[kLoadingUnit];
    ++msg_failed[kFailedUnit];
    ++msg_report[kReportUnit];
    --msg_report[kReportCom1];
    --msg_report[kReportCom2];
    show(msg_loading);

    far_ptr select = board_area(uint16_t(kPageSelect + sizeof(board_register) * k));
    far_ptr control = board_area(uint16_t(kControl + sizeof(board_register) * k));

    pokeb(control, kHold);
    pause(kAfterHold);

    seek(kDataOffset);
    for (uint16_t i = 0; i < kPages; ++i) {
        memset(page_buffer, 0, sizeof page_buffer);
        uint8_t entry = page_map[i];
        if (entry == 0) continue;
        pokeb(select, uint8_t(i));
        if (entry == 1) file_call(kRead, kPageSize, page_buffer);
        for (uint16_t b = 0; b < kWindowSize; ++b) {
            busy_wait(kBeforeByte);
            pokeb(board_area(uint16_t(kWindow + b)), page_buffer[b]);
        }
    }

    peekb(control);
    pokeb(control, kRun);
    peekb(control);
    pause(kAfterRun);

    pokeb(select, kStatusPage);
    uint16_t poll = 0;
    for (;;) {
        if (poll++ == kReadyPolls) fail_board();
        pause(kBeforePoll);
        if (peekb(board_area(kReadyFlag)) == 1) break;
    }

    uint8_t ports = peekb(board_area(kPortCount));
    if (ports != 8 && ports != 16) fail_board();
    two_digits(&msg_report[kReportCount], ports);
    if (ports == 8) msg_report[kReportCount] = ' ';
    msg_report[kReportLast] = char('a' + ports - 1);
    two_digits(&msg_report[kReportMajor], peekb(board_area(kVersionMajor)));
    two_digits(&msg_report[kReportMinor], peekb(board_area(kVersionMinor)));
    msg_report[kReportSuffix] = char(peekb(board_area(kVersionSuffix)));
    show(msg_report);

    uint16_t port = uint16_t(kFirstPort * (k + 1));
    for (uint16_t end = uint16_t(port + ports); port != end; ++port) {
        serial(kPortEnable, 0, port);
        serial(kInitPort, k9600N81, port);
    }
}

}  // namespace

int main()
{
    show(msg_start);

    int32_t h = file_call(kOpenRead, 0, image_name);
    if (h < 0) {
        show(msg_no_file);
        return kFwloadNoImage;
    }
    image = uint16_t(h);
    seek(kMapOffset);
    file_call(kRead, kPages, page_map);

    area = serial(kBoardArea, 0, kFirstPort);
    uint8_t present = uint8_t(serial(kPresence, 0, kFirstPort));
    if (present == 0) {
        show(msg_no_board);
        close_image();
        return kFwloadNoBoard;
    }
    // present is a byte: after unit 8 it is 0.
    uint16_t k = 0;
    for (; present & 1; ++k, present >>= 1) load_board(k);
    // Loading stops at the first gap; a board above it stays unloaded, and a
    // start-up batch file must be able to tell (the unit is named).
    if (present == 0) return kFwloadLoaded;
    msg_unloaded[kUnloadedUnit] = char('1' + k + __builtin_ctz(present));
    show(msg_unloaded);
    return kFwloadBoardLeft;
}
