// Exercises the runtime as the DOS programs get it (16-bit build): the
// formatting core, DOS memory blocks, far access, the command tail and the
// register-block wrapper.  Prints one result a line; the host test compares.
#include "runtime/cpu.h"
#include "runtime/dos.h"
#include "runtime/far.h"
#include "runtime/fmt.h"
#include "runtime/intcall.h"
#include "runtime/out.h"
#include "runtime/str.h"

int main()
{
    printf("[%c|%5s|%-4s|%.2s]\n", 'x', "ab", "cd", "efgh");
    printf("[%d|%ld|%u|%lu]\n", -5, 2147483647L, 65535u, 4294967295UL);
    printf("[%04X|%x|%02x|%-6d|%06d]\n", 0xBEEFu, 0xABCu, 7u, -42, -42);
    printf("[%llu|%lld]\n", 1095183237375ull, -1234567890123ll);
    printf("[%*d|%%]\n", 5, 12);

    char tail[128];
    dos_command_tail(tail);
    printf("tail=[%s]\n", tail);

    // Memory blocks: shrink our own block, then allocate, use and free one.
    uint16_t seg = dos_alloc(0x1000);  // 64 KB
    printf("alloc=%s\n", seg ? "ok" : "failed");
    if (seg) {
        far_ptr p = make_far(seg, 0xFFFE);
        pokew(p, 0x1234);
        pokeb(make_far(seg, 0), 0x56);
        printf("far=%04X %02X\n", (unsigned)peekw(p), (unsigned)peekb(make_far(seg, 0)));
        printf("resize=%d\n", dos_resize(seg, 0x0800) ? 1 : 0);
        dos_free(seg);
    }
    printf("huge=%s\n", dos_alloc(0xF000) ? "ok" : "refused");

    // The wrapper presets carry: an IOCTL that plain DOS refuses shows it.
    printf("multiuser=%d\n", dos_ioctl_4451() ? 1 : 0);

    // Interrupts masked and restored.
    uint32_t f = irq_save();
    uint32_t inside;
    asm volatile("pushfl\n\tpopl %0" : "=r"(inside));
    irq_restore(f);
    uint32_t after;
    asm volatile("pushfl\n\tpopl %0" : "=r"(after));
    printf("if=%d%d%d\n", (f & FLAG_IF) ? 1 : 0, (inside & FLAG_IF) ? 1 : 0, (after & FLAG_IF) ? 1 : 0);

    // The register-block wrapper around a service that does nothing (video
    // page 0): the preset carry shows; the DS, ES and direction flag given
    // to the service are reported but do not outlive the call; the caller's
    // masked interrupts stay masked whatever the block says.
    regs r;
    initregs(&r);
    r.ah = 0x05;
    r.ds = 0x0040;
    r.es = 0x0050;
    r.eflags |= 0x0400 | FLAG_IF;
    irq_disable();
    intcall_10(&r, &r);
    uint32_t fl, esp;
    uint16_t ds, es, ss;
    asm volatile("pushfl\n\tpopl %0\n\tmovl %%esp, %1" : "=r"(fl), "=r"(esp));
    asm volatile("movw %%ds, %0\n\tmovw %%es, %1\n\tmovw %%ss, %2" : "=r"(ds), "=r"(es), "=r"(ss));
    irq_enable();
    printf("intcall=%d %04X %04X df%d if%d %d %d\n", carry(r) ? 1 : 0, (unsigned)r.ds, (unsigned)r.es,
           (fl & 0x0400) ? 1 : 0, (fl & FLAG_IF) ? 1 : 0, ds == ss && es == ss, (esp >> 16) == 0);

    printf("cmp=%d %d %d\n", strnicmp("$$dovik2", "$$DOVIK2", 8) == 0, strncmp("$$DOVIK", "$$DOVIK2", 8) != 0,
           atoi(" -17x") == -17);
    return 3;
}
