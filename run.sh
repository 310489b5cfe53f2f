#!/usr/bin/env bash
# Sets up and runs a program of the suite in the simulated PC with its
# default scenario:  ./run.sh [PROGRAM] [simpc options...]
#
# PROGRAM is a program of the suite by its name in any case (kvorta,
# VELDRAX, veldrax.exe, ...) or a path to an .exe.  With no arguments:
# dovikx, in this terminal when there is one (your keys, Ctrl-] to leave),
# otherwise scripted, printing each screen it shows.  A first argument
# starting with '-' is an option for dovikx.
#
# MPT_BUILD_DIR: the build directory (default build/).
set -euo pipefail
cd "$(dirname "$0")"
build=${MPT_BUILD_DIR:-build}

program=dovikx
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
    program=$1
    shift
fi
# The programs of the suite are the build targets of MPT_PROGRAMS in
# CMakeLists.txt, each named as its target is (VELDRAX); a name in any case
# finds its target.  Only simpc and the program are built (a path to an
# .exe needs only simpc).
targets=(simpc)
if [ ! -f "$program" ]; then
    read -r -a suite < <(sed -n 's/^set(MPT_PROGRAMS \(.*\))$/\1/p' CMakeLists.txt)
    name=$(basename "$program")
    name=${name%.[eE][xX][eE]}
    for t in "${suite[@]}"; do
        if [ "${t,,}" = "${name,,}" ]; then
            targets+=("$t")
            program=$t
        fi
    done
fi
MPT_BUILD_DIR=$build scripts/setup.sh --for run "${targets[@]}"
simpc=$build/simpc

if [ $# -gt 0 ] || [ "$program" != dovikx ]; then
    exec "$simpc" "$program" "$@"
fi
# ./run.sh alone: dovikx in its default scenario.  The simulated PC needs
# 80x24 at least (the 25th row and the status line follow in the title
# when there is no room for them).
notice=
if [ -t 0 ] && [ -t 1 ]; then
    read -r rows cols < <(stty size 2>/dev/null || echo "0 0")
    if [ "${rows:-0}" -ge 24 ] && [ "${cols:-0}" -ge 80 ]; then
        exec "$simpc" -i dovikx
    fi
    notice="run.sh: this terminal is ${cols:-?}x${rows:-?}, smaller than the 80x24 the simulated screen needs; these were the screens of a scripted run instead (above)"
fi
set +e
"$simpc" dovikx --screens
rc=$?
set -e
# The notice last, where it is seen once the screens have scrolled by.
[ -z "$notice" ] || echo "$notice" >&2
exit $rc
