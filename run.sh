#!/usr/bin/env bash
# Sets up and runs a program of the suite in the simulated PC with its
# default scenario:
#
#   ./run.sh [PROGRAM [program arguments...] [simpc options...]]
#
# PROGRAM is a program of the suite by its name in any case (kvorta,
# VELDRAX, veldrax.exe, ...) or a path to an .exe; without it, dovikx.  The
# words after it up to the first one starting with '-' are the program's own
# arguments (./run.sh VELDRAX /l, ./run.sh mpsnap /N:3), passed as its
# command tail; the rest are simpc's options (simpc --help), which then say
# how the program is run.  Without simpc options, or with only those that
# pick the machine (-s FILE, --budget N, --runaway N), the program runs in
# this terminal when it is one of 80x24 or more (your keys, Ctrl-] to
# leave), otherwise scripted, printing each screen it shows.  The files the
# program writes are kept under build/run/NAME/, named on the last line.  A name that is neither
# a program of the suite nor a file is refused before anything is set up.
#
# ./run.sh -h (--help) prints these lines; a first argument of another
# option is one for dovikx (./run.sh --trace).
#
# MPT_BUILD_DIR: the build directory (default build/).
# MPT_JOBS: compile jobs of the build (default $(nproc)).
set -euo pipefail
# A machine file named relative to where run.sh was started (a case's
# folder) is found there.
caller=$PWD
cd "$(dirname "$0")"
from_caller() {  # the path as run.sh's caller meant it
    if [ "${1#/}" = "$1" ] && [ -e "$caller/$1" ]; then echo "$caller/$1"; else echo "$1"; fi
}
build=${MPT_BUILD_DIR:-build}

# -h or --help alone: the lines above.
if [ $# -eq 1 ] && { [ "$1" = -h ] || [ "$1" = --help ]; }; then
    sed -n '2,/^set -euo/{/^#/s/^# \{0,1\}//p}' "$0"
    exit 0
fi
program=dovikx
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
    program=$1
    shift
fi
# The program's own arguments, then simpc's options.
words=()
while [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; do
    words+=("$1")
    shift
done
options=()
[ ${#words[@]} -eq 0 ] || options=(--tail "${words[*]}")
# simpc's options that pick the machine (a scenario or a capture, its
# limits) leave the program in this terminal; any other says how it runs.
scripted=0
while [ $# -gt 0 ]; do
    case $1 in
        -s | --scenario) [ $# -ge 2 ] || { scripted=1; break; }
            options+=("$1" "$(from_caller "$2")"); shift 2 ;;
        --scenario=*) options+=("--scenario=$(from_caller "${1#*=}")"); shift ;;
        --budget | --runaway) [ $# -ge 2 ] || { scripted=1; break; }
            options+=("$1" "$2"); shift 2 ;;
        --budget=* | --runaway=*) options+=("$1"); shift ;;
        *) scripted=1; break ;;
    esac
done
options+=("$@")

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
    if [ ${#targets[@]} -eq 1 ]; then
        names=$(printf ', %s' "${suite[@]}")
        # The nearest name, as simpc finds it, when simpc is built already.
        near=
        [ ! -x "$build/simpc" ] || near=$("$build/simpc" "$name" 2>&1 >/dev/null | sed -n 's/.*; did you mean \(.*\)?$/\1/p') || true
        echo "run.sh: no program $program: the programs of the suite are ${names:2} (in any case), or give the path of an .exe${near:+; did you mean $near?}" >&2
        exit 127
    fi
fi
MPT_BUILD_DIR=$build scripts/setup.sh --for run "${targets[@]}"
simpc=$build/simpc

# What the program writes on the simulated drives is kept under
# $build/run/NAME/ (C/MPSNAP.DAT for C:\MPSNAP.DAT), emptied first, unless
# the options name a --save folder of their own; the last line names it.
keep=
case " ${options[*]} " in
    *" --save "* | *" --save="*) ;;
    *)  keep=$(basename "$program")
        keep=$build/run/${keep%.[eE][xX][eE]}
        rm -rf "$keep"
        options+=(--save "$keep") ;;
esac
kept() {  # the files of this run under $keep, on one line
    [ -n "$keep" ] && [ -d "$keep" ] || return 0
    local files=() f
    while IFS= read -r f; do files+=("$f"); done < <(find "$keep" -type f | sort)
    [ ${#files[@]} -gt 0 ] || return 0
    local line="run.sh: the program wrote ${files[*]}" try=
    for f in "${files[@]}"; do
        case ${f^^} in *.DAT) try="$try; a capture: try $simpc --diagnose $f" ;; esac
    done
    echo "$line$try" >&2
}

set +e
if [ "$scripted" -ne 0 ]; then
    "$simpc" "$program" "${options[@]}"
    rc=$?
    kept
    exit $rc
fi
set -e
# No simpc options but the machine's: in this terminal when it has room for the simulated
# screen (80x24 at least: the 25th row and the status line follow in the
# title when there is no room for them), else the screens of a scripted run.
notice=
if [ -t 0 ] && [ -t 1 ]; then
    read -r rows cols < <(stty size 2>/dev/null || echo "0 0")
    if [ "${rows:-0}" -ge 24 ] && [ "${cols:-0}" -ge 80 ]; then
        set +e
        "$simpc" -i "$program" "${options[@]}"
        rc=$?
        kept
        exit $rc
    fi
    notice="run.sh: this terminal is ${cols:-?}x${rows:-?}, smaller than the 80x24 the simulated screen needs; these were the screens of a scripted run instead (above)"
fi
set +e
"$simpc" "$program" "${options[@]}" --screens
rc=$?
set -e
kept
# The notice last, where it is seen once the screens have scrolled by.
[ -z "$notice" ] || echo "$notice" >&2
exit $rc
