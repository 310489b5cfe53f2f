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
    -fno-builtin -nostdlib -DRT_DOS=1 -nostdinc++ -Os -fomit-frame-pointer
    -fno-jump-tables -malign-data=abi -std=gnu++20
    -ffunction-sections -fdata-sections
    -Wall -Wextra -Werror=return-type
    -I${CMAKE_SOURCE_DIR})

set(DOS_LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/dos/dos.ld)

# add_dos_program(name OUTPUT file.exe MAX_SIZE bytes STACK bytes SOURCES ...)
# OUTPUT may name a subdirectory of dos/ (the test programs go to dos/tests/).
function(add_dos_program name)
    cmake_parse_arguments(P "" "OUTPUT;MAX_SIZE;STACK" "SOURCES" ${ARGN})
    if(NOT P_STACK)
        set(P_STACK 1024)
    endif()
    set(objs)
    foreach(src ${P_SOURCES})
        get_filename_component(base ${src} NAME_WE)
        get_filename_component(dir ${src} DIRECTORY)
        string(REPLACE "/" "_" tag "${dir}")
        set(obj ${CMAKE_CURRENT_BINARY_DIR}/dosobj/${name}/${tag}_${base}.o)
        add_custom_command(OUTPUT ${obj}
            COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/dosobj/${name}
            COMMAND ${DOS_CXX} ${DOS_CXXFLAGS} -MD -MF ${obj}.d -c ${CMAKE_SOURCE_DIR}/${src} -o ${obj}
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
    add_custom_command(OUTPUT ${exe}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${exe_dir}
        # --defsym before -T: given after the script, the stack size reaches
        # the script's symbol only after the stack top was computed from it.
        COMMAND ${DOS_LD} -m elf_i386 -nostdlib --gc-sections -z noexecstack --no-warn-rwx-segments
                --defsym=__stack_size=${P_STACK} -T ${DOS_LINKER_SCRIPT}
                -Map=${CMAKE_BINARY_DIR}/dos/${name}.map -o ${elf} ${objs}
        COMMAND ${DOS_OBJCOPY} -O binary ${elf} ${exe}
        COMMAND mzcheck ${exe} ${P_MAX_SIZE}
        DEPENDS ${objs} ${DOS_LINKER_SCRIPT} mzcheck
        COMMENT "DOS link ${P_OUTPUT}"
        VERBATIM)
    add_custom_target(${name} ALL DEPENDS ${exe})
    set_target_properties(${name} PROPERTIES DOS_EXE ${exe})
endfunction()
