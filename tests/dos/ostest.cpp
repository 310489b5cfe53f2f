// Test program of the multiuser OS calls: the case, chosen by the first
// letter of the command tail, writes what the calls returned to standard
// output.  Built for the tests only.
#include "platform/os.h"
#include "platform/sysdat.h"
#include "runtime/cpu.h"
#include "runtime/dos.h"
#include "runtime/intcall.h"
#include "runtime/out.h"

namespace {

// "seg:off name" of every header from devhead to the end of the chain.
void walk()
{
    uint16_t seg = os_sysdat_segment();
    printf("sysdat=%04X\n", seg);
    far_ptr p = peek_far(make_far(seg, offsetof(sysdat_struct, devhead)));
    printf("devhead=%04X:%04X\n", p.seg, p.off);
    for (uint16_t n = 0; p.seg != kChainEndSegment && n < 64; ++n) {
        char name[9];
        far_copy_in(name, far_add(p, offsetof(device_header, name)), 8);
        name[8] = 0;
        uint16_t attr = peekw(far_add(p, offsetof(device_header, attribute)));
        printf("%04X:%04X %04X %s\n", p.seg, p.off, attr, name[0] < ' ' ? "(block)" : name);
        p = peek_far(far_add(p, offsetof(device_header, next_device)));
    }
}

}  // namespace

int main()
{
    char tail[128];
    dos_command_tail(tail);
    const char* t = tail;
    while (*t == ' ') ++t;
    switch (*t) {
    case 'p':
        printf("probe=%d\n", os_multiuser_present() ? 1 : 0);
        break;
    case 'c':
        walk();
        break;
    case 't':
        os_tick_delay(120);
        printf("after\n");
        break;
    case 'r': {
        uint32_t f = irq_save();
        os_page_table_refresh();
        os_page_table_refresh();
        irq_restore(f);
        break;
    }
    case 'x': {
        regs r;
        initregs(&r);
        r.cl = 0x55;
        intcall_e0(&r, &r);
        break;
    }
    default:
        return 1;
    }
    return 0;
}
