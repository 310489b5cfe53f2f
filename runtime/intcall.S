/* Software interrupts with register blocks.
 *
 *   void intcall_NN(const regs* in, regs* out)   (in: EAX, out: EDX)
 *
 * Every general register, DS, ES and the flags are loaded from *in (the
 * interrupt flag stays the caller's), the interrupt is issued, and every
 * register is stored to *out.  Afterwards the compiler's invariants are
 * restored: DS = ES = SS, direction flag clear, upper half of ESP zero.
 * The layout of the block matches struct regs in intcall.h.
 *
 * Stack: the return address 4, PUSHAL 32, the 40-byte copy of *in and the
 * flags pushed over it 4 (the service's own use is the interrupt's):
 * stack-usage: intcall_10 80
 * stack-usage: intcall_14 80
 * stack-usage: intcall_15 80
 * stack-usage: intcall_16 80
 * stack-usage: intcall_21 80
 * stack-usage: intcall_e0 80
 */
    .code16

.macro INTCALL vec
    .section .text.intcall_\vec,"ax"
    .globl intcall_\vec
intcall_\vec:
    pushal                          /* caller's registers; EDX (out) at 20(%esp) */
    movw    %ax, %si                /* in */
    subw    $40, %sp
    movw    %sp, %di
    movw    $10, %cx
    rep movsl                       /* copy *in onto the stack */
    pushfl                          /* merge the caller's IF into the copy */
    popl    %eax
    andl    $0x200, %eax
    movw    %sp, %bx
    andl    $0xFFFFFDFF, 36(%bx)
    orl     %eax, 36(%bx)
    popal
    popw    %ds
    popw    %es
    popfl
    int     $0x\vec
    pushfl
    pushw   %es
    pushw   %ds
    pushal
    movw    %ss, %ax
    movw    %ax, %ds
    movw    %ax, %es
    cld
    movzwl  %sp, %esp
    movw    %sp, %si
    movw    60(%esp), %di           /* out: saved EDX of the outer pushal */
    movw    $10, %cx
    rep movsl
    addw    $40, %sp
    popal
    retl
.endm

    INTCALL 10
    INTCALL 14
    INTCALL 15
    INTCALL 16
    INTCALL 21
    INTCALL e0

    .section .note.GNU-stack,"",@progbits
