# Script of the dist target (cmake -P): DIST_DIR, DIST_README (ASCII text
# with LF line ends), DIST_EXES (the programs, a list), DIST_VERSION (the
# suite's), DIST_SOURCE_DIR (for the time of its last commit), DIST_SUPPORT
# (the support contact, MPT_SUPPORT_CONTACT in cmake/dist.cmake).
#
# Every time stamp (the files in the zip, their directory entries and the
# volume label on the diskette) and the date in READ.ME is one moment:
# SOURCE_DATE_EPOCH when it is set, else the time of the last commit, else
# the time READ.ME was last changed; so the same files give the same bytes.
find_program(ZIP zip)
find_program(MFORMAT mformat)
find_program(MCOPY mcopy)
if(NOT ZIP OR NOT MFORMAT OR NOT MCOPY)
    message(FATAL_ERROR "dist needs zip and mtools (mformat, mcopy): apt-get install zip mtools")
endif()

if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(epoch $ENV{SOURCE_DATE_EPOCH})
else()
    execute_process(COMMAND git -C ${DIST_SOURCE_DIR} log -1 --format=%ct
        OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
    if(rc OR NOT epoch MATCHES "^[0-9]+$")
        file(TIMESTAMP ${DIST_README} epoch "%s" UTC)
    endif()
endif()
if(NOT epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "dist: SOURCE_DATE_EPOCH is not a number of seconds: ${epoch}")
endif()
set(ENV{SOURCE_DATE_EPOCH} ${epoch})  # mtools and string(TIMESTAMP) take it from there
string(TIMESTAMP date "%Y-%m-%d" UTC)
find_program(TOUCH touch)

set(files_dir ${DIST_DIR}-files)
file(REMOVE_RECURSE ${files_dir})
file(MAKE_DIRECTORY ${DIST_DIR})
file(MAKE_DIRECTORY ${files_dir})

set(names)
foreach(exe ${DIST_EXES})
    get_filename_component(name ${exe} NAME)
    string(TOUPPER ${name} name)
    string(REGEX MATCH "^[A-Z0-9_-]+" base ${name})
    string(LENGTH "${base}" len)
    if(len GREATER 8 OR NOT name MATCHES "^[A-Z0-9_-]+\\.EXE$")
        message(FATAL_ERROR "dist: ${name} is not an 8.3 name")
    endif()
    file(COPY_FILE ${exe} ${files_dir}/${name})
    list(APPEND names ${name})
endforeach()

# READ.ME: code page 437 with CR LF.  Its source is plain ASCII (a subset of
# code page 437); anything else would show as other characters on the PC.
# Lines from "@if NAME" to "@endif" describe a program: kept only when NAME
# is on the diskette.
file(READ ${DIST_README} text HEX)
if(text MATCHES "^(..)*[89a-f][0-9a-f]")
    message(FATAL_ERROR "dist: ${DIST_README} must be plain ASCII")
endif()
file(STRINGS ${DIST_README} lines)
set(text "")
set(keep TRUE)
foreach(line IN LISTS lines)
    if(line MATCHES "^@if (.*)$")
        list(FIND names ${CMAKE_MATCH_1} at)
        if(at LESS 0)
            set(keep FALSE)
        endif()
    elseif(line STREQUAL "@endif")
        set(keep TRUE)
    elseif(keep)
        string(APPEND text "${line}\n")
    endif()
endforeach()
string(REPLACE "@VERSION@" "${DIST_VERSION}" text "${text}")
string(REPLACE "@DATE@" "${date}" text "${text}")
if(NOT DEFINED DIST_SUPPORT OR NOT DIST_SUPPORT MATCHES "^[ -~]*$")
    message(FATAL_ERROR "dist: the support contact (MPT_SUPPORT_CONTACT) must be given, in plain ASCII: '${DIST_SUPPORT}'")
endif()
string(REPLACE "@SUPPORT@" "${DIST_SUPPORT}" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${files_dir}/READ.ME "${text}")
list(APPEND names READ.ME)

# The files' own times: the zip and mcopy -m take them.
foreach(name ${names})
    execute_process(COMMAND ${TOUCH} -d @${epoch} ${files_dir}/${name} RESULT_VARIABLE rc)
    if(rc)
        message(FATAL_ERROR "dist: touch ${name} failed")
    endif()
endforeach()

set(zip ${DIST_DIR}/mptools.zip)
set(img ${DIST_DIR}/mptools.img)
file(REMOVE ${zip} ${img})
# -X: no extra attributes, -D: no directory entries; names as on the diskette.
# The zip keeps local times: in UTC, every machine writes the same bytes.
execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC ${ZIP} -q -X -D ${zip} ${names}
    WORKING_DIRECTORY ${files_dir} RESULT_VARIABLE rc)
if(rc)
    message(FATAL_ERROR "dist: zip failed")
endif()
# A 1.44 MB diskette: 80 cylinders, 2 heads, 18 sectors, FAT12.
# A fixed serial number and the time stamps above: the same files give the
# same image.
execute_process(COMMAND ${MFORMAT} -C -i ${img} -f 1440 -v MPTOOLS -N 4D505431 ::
    RESULT_VARIABLE rc)
if(rc)
    message(FATAL_ERROR "dist: mformat failed")
endif()
foreach(name ${names})
    execute_process(COMMAND ${MCOPY} -m -i ${img} -o ${files_dir}/${name} ::/${name} RESULT_VARIABLE rc)
    if(rc)
        message(FATAL_ERROR "dist: mcopy ${name} failed")
    endif()
endforeach()
file(SIZE ${zip} zip_size)
file(SIZE ${img} img_size)
message(STATUS "dist: ${zip} (${zip_size} bytes), ${img} (${img_size} bytes): ${names}")
