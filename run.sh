#!/usr/bin/env bash
# Sets up and runs a program of the suite in the simulated PC with its
# default scenario:  ./run.sh [PROGRAM] [simpc options...]
#
# With no arguments: dovikx, in this terminal when there is one (your keys,
# Ctrl-] to leave), otherwise scripted, printing each screen it shows.  A
# first argument starting with '-' is an option for dovikx.
set -euo pipefail
cd "$(dirname "$0")"

program=dovikx
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
    program=$1
    shift
fi
# Only simpc and the program are built (a path to an .exe needs only simpc).
targets=(simpc)
name=$(basename "$program" .exe | tr '[:upper:]' '[:lower:]')
case $name in kvorta | fwload | dovikx | veldrax) [ -f "$program" ] || targets+=("$name") ;; esac
scripts/setup.sh --for run "${targets[@]}"

if [ $# -gt 0 ] || [ "$program" != dovikx ]; then
    exec build/simpc "$program" "$@"
fi
# ./run.sh alone: dovikx in its default scenario.
if [ -t 0 ] && [ -t 1 ]; then
    read -r rows cols < <(stty size 2>/dev/null || echo "0 0")
    if [ "${rows:-0}" -ge 26 ] && [ "${cols:-0}" -ge 80 ]; then
        exec build/simpc -i dovikx
    fi
    echo "run.sh: this terminal is ${cols:-?}x${rows:-?}, smaller than the 80x26 the simulated screen needs;" \
         "here are the screens of a scripted run instead" >&2
fi
exec build/simpc dovikx --screens
