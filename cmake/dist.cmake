# The distribution: build/dist/ with a zip and a 1.44 MB FAT12 diskette
# image, each holding the programs of MPT_PROGRAMS under their 8.3 names and
# READ.ME (code page 437, CR LF), nothing else.  Made by mtools and zip at
# build time (no root, no loop mount); configuring does not need them.
# Identical files give identical bytes: every time stamp in the zip and on
# the diskette is the time of the last commit (or SOURCE_DATE_EPOCH).
#   cmake --build build --target dist

set(DIST_DIR ${CMAKE_BINARY_DIR}/dist)
set(DIST_ZIP ${DIST_DIR}/mptools.zip)
set(DIST_IMAGE ${DIST_DIR}/mptools.img)
set(DIST_README ${CMAKE_SOURCE_DIR}/dist/READ.ME)
# The support contact READ.ME gives ("Support: ..."), set when the kit is
# built for a supplier's sites: cmake -DMPT_SUPPORT_CONTACT="..." build.
set(MPT_SUPPORT_CONTACT "____________________________________________________________" CACHE STRING
    "the support contact in the kit's READ.ME (plain ASCII); by default a line for the supplier to fill in")
# Written only when it changes, so that a new contact makes the kit again.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/dist-support.txt CONTENT "${MPT_SUPPORT_CONTACT}")

set(dist_exes)
foreach(prog ${MPT_PROGRAMS})
    get_target_property(exe ${prog} DOS_EXE)
    list(APPEND dist_exes ${exe})
endforeach()

add_custom_command(OUTPUT ${DIST_ZIP} ${DIST_IMAGE}
    COMMAND ${CMAKE_COMMAND} -DDIST_DIR=${DIST_DIR} -DDIST_README=${DIST_README}
            "-DDIST_EXES=${dist_exes}" -DDIST_VERSION=${PROJECT_VERSION} -DDIST_SOURCE_DIR=${CMAKE_SOURCE_DIR}
            "-DDIST_SUPPORT=${MPT_SUPPORT_CONTACT}" -P ${CMAKE_SOURCE_DIR}/cmake/dist-pack.cmake
    DEPENDS ${MPT_PROGRAMS} ${dist_exes} ${DIST_README} ${CMAKE_SOURCE_DIR}/cmake/dist-pack.cmake
            ${CMAKE_BINARY_DIR}/dist-support.txt
    COMMENT "dist: ${DIST_ZIP} and ${DIST_IMAGE}"
    VERBATIM)
add_custom_target(dist DEPENDS ${DIST_ZIP} ${DIST_IMAGE})
# Part of the whole build when its tools are installed (scripts/setup.sh
# installs them), so that its test finds it.
find_program(MPT_MFORMAT mformat)
find_program(MPT_ZIP zip)
if(MPT_MFORMAT AND MPT_ZIP)
    add_custom_target(dist_all ALL DEPENDS dist)
endif()
