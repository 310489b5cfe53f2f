# Build of the 16-bit DOS programs: g++ -m16 freestanding, one linker script,
# a map file per program and a check of each linked image.

find_program(DOS_CXX NAMES g++ REQUIRED)
find_program(DOS_LD NAMES ld REQUIRED)
find_program(DOS_OBJCOPY NAMES objcopy REQUIRED)

# The one place that holds the compiler flags of the DOS build.
set(DOS_CXXFLAGS
    -m16 -march=i386 -mregparm=3 -mpreferred-stack-boundary=2
    -ffreestanding -fno-exceptions -fno-rtti -fno-pic -fno-pie
    -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-stack-protector
    -fno-threadsafe-statics -fno-delete-null-pointer-checks -fcf-protection=none
    -fno-builtin -nostdlib -DRT_DOS=1 -nostdinc++ -Os
    # Needed, not only smaller: the port-page sample (far_read_sample in
    # runtime/far.h) takes seven general registers in one asm statement,
    # which leaves none for a frame pointer; without this flag it does not
    # build ("impossible constraints").
    -fomit-frame-pointer
    -fno-jump-tables -malign-data=abi -std=gnu++20
    -ffunction-sections -fdata-sections
    -Wall -Wextra -Werror=return-type -Wformat=2
    -I${CMAKE_SOURCE_DIR})

# The compiler's stack figures of every function and its calls, which
# stackcheck (tools/stackcheck.cpp) adds up along the call graph after each
# link.  They change nothing in the code.
set(DOS_STACK_FLAGS -fstack-usage -fcallgraph-info=su)

# Added for the programs built LEAN (the small ones whose size is the
# figure that counts): the program optimised as a whole at link time (calls
# between files inlined or made local, unused ones gone).  Callee-popped stack arguments (-mrtd) are safe here: all code of
# such a program is compiled with them, and the assembly routines take
# their arguments in registers only.
set(DOS_LEAN_FLAGS
    -flto -mrtd -fno-caller-saves -fno-move-loop-invariants -fno-shrink-wrap)
# And for those built SMALLEST as well, where no loop is hot: the smallest
# code even where it is slower (constants through push and pop, which are
# stack writes in a loop).
set(DOS_SMALLEST_FLAGS -Oz)

set(DOS_LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/dos/dos.ld)

# add_dos_program(name OUTPUT file.exe MAX_SIZE bytes STACK bytes [LEAN [SMALLEST]] SOURCES ...)
# OUTPUT may name a subdirectory of dos/ (the test programs go to dos/tests/).
# LEAN: built with DOS_LEAN_FLAGS and linked through the compiler (for the
# link-time optimisation); its map file then names the link-time units.
# After the link, the deepest stack path (dos/name.stack) must leave at
# least half of the STACK bytes to the interrupt handlers of the BIOS, the
# system and resident programs that run on it (and to the resident
# drivers a program calls): the link fails above STACK / 2.
# With MPT_BUILT_FROM (CMakeLists.txt) the program is the other tree's: the
# target builds nothing and its DOS_EXE names that tree's file.
function(add_dos_program name)
    cmake_parse_arguments(P "LEAN;SMALLEST" "OUTPUT;MAX_SIZE;STACK" "SOURCES" ${ARGN})
    if(MPT_BUILT_FROM)
        add_custom_target(${name})
        set_target_properties(${name} PROPERTIES DOS_EXE ${MPT_DOS_DIR}/${P_OUTPUT})
        return()
    endif()
    set(flags ${DOS_CXXFLAGS})
    if(P_LEAN)
        list(APPEND flags ${DOS_LEAN_FLAGS})
    endif()
    if(P_SMALLEST)
        list(APPEND flags ${DOS_SMALLEST_FLAGS})
    endif()
    if(NOT P_STACK)
        set(P_STACK 1024)
    endif()
    set(objs)
    set(stack_inputs)
    foreach(src ${P_SOURCES})
        get_filename_component(base ${src} NAME_WE)
        get_filename_component(dir ${src} DIRECTORY)
        string(REPLACE "/" "_" tag "${dir}")
        set(obj ${CMAKE_CURRENT_BINARY_DIR}/dosobj/${name}/${tag}_${base}.o)
        set(compile_flags ${flags})
        if(src MATCHES "\\.S$")
            # An assembly routine states its own stack use in its source.
            list(APPEND stack_inputs ${CMAKE_SOURCE_DIR}/${src})
        elseif(NOT P_LEAN)
            list(APPEND compile_flags ${DOS_STACK_FLAGS})
            list(APPEND stack_inputs ${CMAKE_CURRENT_BINARY_DIR}/dosobj/${name}/${tag}_${base}.ci)
        endif()
        add_custom_command(OUTPUT ${obj}
            COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/dosobj/${name}
            COMMAND ${DOS_CXX} ${compile_flags} -MD -MF ${obj}.d -c ${CMAKE_SOURCE_DIR}/${src} -o ${obj}
            DEPENDS ${CMAKE_SOURCE_DIR}/${src}
            DEPFILE ${obj}.d
            COMMENT "DOS C++ ${src}"
            VERBATIM)
        list(APPEND objs ${obj})
    endforeach()
    set(exe ${CMAKE_BINARY_DIR}/dos/${P_OUTPUT})
    get_filename_component(exe_dir ${exe} DIRECTORY)
    set(elf ${CMAKE_BINARY_DIR}/dos/${name}.elf)
    # Linked as ELF (so unused sections can be dropped), then written out as
    # the flat file: MZ header followed by the load module.
    # --defsym before -T: given after the script, the stack size reaches
    # the script's symbol only after the stack top was computed from it.
    # --emit-relocs: the relocations stay in the ELF (not in the .exe), where
    # stackcheck finds the functions whose address is taken.
    set(ld_args --gc-sections --build-id=none -z noexecstack --no-warn-rwx-segments --emit-relocs
        --defsym=__stack_size=${P_STACK} -T ${DOS_LINKER_SCRIPT}
        -Map=${CMAKE_BINARY_DIR}/dos/${name}.map)
    if(P_LEAN)
        list(TRANSFORM ld_args PREPEND "-Wl,")
        # -T and its file as one option of the driver's linker.
        string(REPLACE "-Wl,-T;-Wl,${DOS_LINKER_SCRIPT}" "-Wl,-T,${DOS_LINKER_SCRIPT}" ld_args "${ld_args}")
        # The stack figures of the link-time units, in a directory of their own.
        set(units ${CMAKE_CURRENT_BINARY_DIR}/dosobj/${name}/units)
        set(link ${DOS_CXX} ${flags} ${DOS_STACK_FLAGS} -dumpdir ${units}/ -static -no-pie ${ld_args} -o ${elf} ${objs})
        set(fresh_units COMMAND ${CMAKE_COMMAND} -E rm -rf ${units} COMMAND ${CMAKE_COMMAND} -E make_directory ${units})
        list(APPEND stack_inputs ${units})
    else()
        set(link ${DOS_LD} -m elf_i386 -nostdlib ${ld_args} -o ${elf} ${objs})
        set(fresh_units)
    endif()
    math(EXPR stack_budget "${P_STACK} / 2")
    add_custom_command(OUTPUT ${exe}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${exe_dir}
        ${fresh_units}
        COMMAND ${link}
        COMMAND ${DOS_OBJCOPY} -O binary ${elf} ${exe}
        COMMAND mzcheck ${exe} ${P_MAX_SIZE}
        COMMAND stackcheck ${stack_budget} ${elf} ${CMAKE_BINARY_DIR}/dos/${name}.stack --remove ${exe} ${stack_inputs}
        DEPENDS ${objs} ${DOS_LINKER_SCRIPT} mzcheck stackcheck
        COMMENT "DOS link ${P_OUTPUT}"
        VERBATIM)
    add_custom_target(${name} ALL DEPENDS ${exe})
    set_target_properties(${name} PROPERTIES DOS_EXE ${exe})
endfunction()
