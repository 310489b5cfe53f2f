// Test program of the hot calls (runtime/hotcall.h): after each one, the
// state the compiled code relies on, captured before anything else runs.
// The end-to-end test runs it with services that leave the direction flag
// set, DS and ES elsewhere and the upper half of ESP non-zero.  Built for
// the tests only.
#include "runtime/hotcall.h"
#include "runtime/out.h"

namespace {

// Called right after a hot call: the flags, ESP and the segment registers
// first, then the line.
[[gnu::noinline]] void state(const char* name)
{
    uint32_t fl, esp;
    uint16_t ds, es, ss;
    asm volatile("pushfl\n\tpopl %0\n\tmovl %%esp, %1" : "=r"(fl), "=r"(esp));
    asm volatile("movw %%ds, %0\n\tmovw %%es, %1\n\tmovw %%ss, %2" : "=r"(ds), "=r"(es), "=r"(ss));
    printf("%s df%d ds%d es%d esp%d\n", name, (fl & 0x0400) ? 1 : 0, ds == ss, es == ss, (esp >> 16) == 0);
}

}  // namespace

int main()
{
    bool waiting = bios_key_waiting();
    state("key_waiting");
    uint16_t key = bios_key_read();
    state("key_read");
    bios_set_cursor(5, 7);
    state("set_cursor");
    uint16_t pos = bios_get_cursor();
    state("get_cursor");
    bios_cursor_shape(0x0607);
    state("cursor_shape");
    bios_teletype('*');
    state("teletype");
    bios_wait_us(1000);
    state("wait_us");
    uint16_t status = bios_serial(0x03, 0, 0x10);
    state("serial");
    uint8_t drive = dos_current_drive();
    state("current_drive");
    dos_free_space f = dos_get_free_space(0);
    state("free_space");
    uint16_t ax = 0x4000;
    bool cf = dos_call(&ax, 2, 3, uint16_t(uintptr_t("ok\n")));  // to standard error
    state("dos_call");
    printf("results %d %04X %04X %04X %c %04X %d %d\n", waiting, key, pos, status, 'A' + drive, f.bx, cf, ax);
    return 0;
}
