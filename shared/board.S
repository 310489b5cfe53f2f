/* The board queries: far calls into the resident Veldrane driver's serial
 * entry point (see board.h).  Called from the compiler's code (regparm 3:
 * EAX, EDX, ECX, then the stack; calll/retl).
 *
 * The driver may change AX, BX, CX, DX, SI, DI, BP, DS, ES, FS, GS, the
 * upper halves of the 32-bit registers and the flags; it keeps SS and
 * returns with a 16-bit far return.  So both routines keep EBX, ESI, EDI,
 * EBP, DS and ES on the stack across the call, and put back the direction
 * flag and the upper half of ESP afterwards.
 *
 * Stack, up to the driver's entry: get_msr the return address 4, four
 * 32-bit and four 16-bit pushes 24, the 14-byte scratch area, the far
 * return address 4; get_diags 4 + 24 + 4.  What the driver itself takes
 * is counted, as an interrupt handler's, in the half of the stack the
 * build leaves to them.
 * stack-usage: get_msr 46
 * stack-usage: get_diags 32
 */
    .code16

/* uint16_t get_msr(driver_seg = AX, driver_entry = DX, port = CX) */
    .section .text.get_msr,"ax"
    .globl get_msr
get_msr:
    pushl   %ebp
    pushl   %ebx
    pushl   %esi
    pushl   %edi
    pushw   %ds
    pushw   %es
    /* Everything the request needs is set up first, so that the span
     * with interrupts masked holds only the room test and the call. */
    lfsw    e_ptr, %si              /* the counters table */
    movw    %cx, %bx
    shlw    $4, %bx                 /* 16 bytes a port */
    pushw   %ax                     /* the entry point, above the scratch area */
    pushw   %dx
    subw    $14, %sp                /* the 14-byte scratch area ... */
    movw    %sp, %bp                /* ... that BP points at */
    movw    %ax, %es                /* ES = driver_seg */
    movw    %cx, %dx                /* DX = port */
    movw    $9, %ax                 /* function 9: modem status */
    cli                             /* masked from the room test on */
    cmpw    $14, %fs:4(%bx,%si)     /* transmit_space of the port */
    jb      1f
    lcallw  *14(%bp)                /* the return address lands right below BP */
    sti
    movw    %sp, %bp                /* SS:SP is the scratch area again */
    movzbw  8(%bp), %ax             /* its byte 8; the high byte cleared */
    jmp     2f
1:  sti
    movw    $0xFF00, %ax            /* no room to ask: no call */
2:  addw    $18, %sp
    popw    %es
    popw    %ds
    popl    %edi
    popl    %esi
    popl    %ebx
    popl    %ebp
    cld
    movzwl  %sp, %esp
    retl

/* uint16_t get_diags(driver_seg = AX, driver_entry = DX, port = CX,
 *                    far ret1 .. ret4 on the stack) */
    .section .text.get_diags,"ax"
    .globl get_diags
get_diags:
    pushl   %ebp
    pushl   %ebx
    pushl   %esi
    pushl   %edi
    pushw   %ds
    pushw   %es
    pushw   %ax                     /* the entry point */
    pushw   %dx
    movw    %sp, %bp
    movw    %cx, %dx                /* DX = port */
    movw    $0x0B, %ax              /* function 0Bh: diagnostic status */
    lcallw  *(%bp)
    addw    $4, %sp
    popw    %es
    popw    %ds
    movzwl  %sp, %esp
    cld
    testw   %ax, %ax
    jnz     1f                      /* not offered: the four bytes stay */
    /* ret1 .. ret4 lie past the 16 bytes of saved registers and the return address */
    lesw    20(%esp), %di
    movb    %bl, %es:(%di)
    lesw    24(%esp), %di
    movb    %bh, %es:(%di)
    lesw    28(%esp), %di
    movb    %cl, %es:(%di)
    lesw    32(%esp), %di
    movb    %ch, %es:(%di)
    movw    %ds, %ax
    movw    %ax, %es
    movw    $0xFFFF, %ax
    jmp     2f
1:  xorw    %ax, %ax
2:  popl    %edi
    popl    %esi
    popl    %ebx
    popl    %ebp
    retl

    .section .note.GNU-stack,"",@progbits
