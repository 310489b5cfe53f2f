/* One linker script for every DOS program of the suite.
 *
 * Output (after objcopy -O binary): a complete MZ executable (header + load module) in the tiny
 * model: CS = DS = SS = the load segment, code starts at offset 0, no
 * relocations.  The header asks DOS for exactly the memory the program
 * needs (BSS and stack beyond the load module): minimum = maximum.
 */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

__stack_size = DEFINED(__stack_size) ? __stack_size : 0x400;

SECTIONS
{
    /* The header is not part of the loaded image; its VMA is irrelevant. */
    .header 0x20000 : AT(0)
    {
        SHORT(0x5A4D)                                   /* 00 signature "MZ"        */
        SHORT(__file_size % 512)                        /* 02 bytes in last page    */
        SHORT((__file_size + 511) / 512)                /* 04 512-byte pages        */
        SHORT(0)                                        /* 06 relocation count      */
        SHORT(__header_size / 16)                       /* 08 header paragraphs     */
        SHORT(__extra_paras)                            /* 0A minimum allocation    */
        SHORT(__extra_paras)                            /* 0C maximum allocation    */
        SHORT(0)                                        /* 0E initial SS (relative) */
        SHORT(__stack_top)                              /* 10 initial SP            */
        SHORT(0)                                        /* 12 checksum (unused)     */
        SHORT(_start)                                   /* 14 initial IP            */
        SHORT(0)                                        /* 16 initial CS (relative) */
        SHORT(0x1C)                                     /* 18 relocation table      */
        SHORT(0)                                        /* 1A overlay number        */
        . = 32;
    }
    __header_size = SIZEOF(.header);

    .text 0 : AT(__header_size)
    {
        *(.text.start)
        *(.text .text.*)
    }
    .rodata : { *(.rodata .rodata.*) }
    __code_end = .;

    /* The stack, then the writable data and the BSS, begin on a 4 KB page
     * of their own, counted from the PSP (256 bytes before offset 0): in the
     * simulated PC, where the PSP lies on a page boundary, no write to a
     * variable, the stack or a buffer then lands in a page that holds code,
     * which the emulator would treat as code modified at run time (about 20
     * times slower).  The initialised data is stored in the file right after
     * the read-only data and copied to its place by the start-up code; the
     * page costs memory below 4 KB and no file space. */
    __stack_top = ALIGN(__code_end + 0x100, 0x1000) - 0x100 + __stack_size;

    .data __stack_top : AT(__header_size + __code_end)
    {
        __data_start = .;
        *(.data .data.*)
        __data_end = .;
    }
    __data_load = __code_end;
    __data_size = __data_end - __data_start;
    __image_end = __code_end + __data_size;

    .bss __data_end (NOLOAD) :
    {
        __bss_start = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(2);
        __bss_end = .;
    }
    /* Zeroed from the end of the data on, alignment included. */
    __zero_size = __bss_end - __data_end;

    __file_size = __header_size + __image_end;
    __extra_paras = (__bss_end - __image_end + 15) / 16 + 1;

    /* Nothing runs before main: a static constructor must fail the link. */
    .ctors_check (NOLOAD) : { KEEP(*(.init_array*)) KEEP(*(.ctors*)) KEEP(*(.preinit_array*)) }

    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.gnu*) *(.dtors*) *(.fini_array*) }
}

ASSERT(__header_size == 32, "MZ header must be 32 bytes")
ASSERT(__stack_top <= 0xFFFE && __bss_end <= 0xFFFE, "program does not fit one 64 KB segment")
ASSERT(_start == 0, "start-up code must come first")
ASSERT(__code_end == 0 || (__data_start + 0x100) / 0x1000 > (__code_end - 1 + 0x100) / 0x1000,
       "writable data shares a 4 KB page with code")
ASSERT(__stack_top - __stack_size >= __code_end, "the stack overlaps the code")
ASSERT(SIZEOF(.ctors_check) == 0, "static constructors are not supported: nothing runs before main")
