/* Start-up of every DOS program of the suite (tiny model).
 *
 * DOS enters with CS = SS = the load segment, SP from the header and
 * DS = ES = the PSP.  The checklist of invariants the compiled code needs:
 *   1. DS = ES = SS = CS (one segment for code, data and stack)
 *   2. direction flag clear
 *   3. upper half of ESP zero
 *   4. initialised data copied from the file image to its page, BSS zeroed
 * then main() is called and its result goes to exit().
 *
 * stack-usage: _start 0 -> main rt_exit
 * (nothing of its own: the return addresses of its calls count in the
 * frames of main and rt_exit)
 */
    .code16
    .section .text.start,"ax"
    .globl _start
_start:
    movw    %ds, %dx                /* PSP segment, kept for the command tail */
    movw    %cs, %ax
    movw    %ax, %ds
    movw    %ax, %es
    cld
    movzwl  %sp, %esp
    movw    $__data_load, %si
    movw    $__data_start, %di
    movw    $__data_size, %cx
    rep movsb
    movw    $__zero_size, %cx       /* DI: the end of the data */
    xorw    %ax, %ax
    rep stosb
    movw    %dx, rt_psp_segment
    calll   main
    calll   rt_exit                 /* exit code in EAX (regparm) */
1:  hlt
    jmp     1b

    .section .note.GNU-stack,"",@progbits
