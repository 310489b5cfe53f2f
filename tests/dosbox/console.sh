#!/usr/bin/env bash
# The console on a real DOS and BIOS (DOSBox, headless): the test program
# draws each case and writes video memory and the BIOS cursor to a file; the
# files must be byte for byte those of the same cases in the simulated PC
# (whose screens the end-to-end tests check cell by cell).
set -euo pipefail
# shellcheck source=tests/dosbox/run_dosbox.sh
. "$(dirname "${BASH_SOURCE[0]}")/run_dosbox.sh"
simpc=${1:?usage: console.sh path/to/simpc path/to/contest.exe}
exe=${2:?usage: console.sh path/to/simpc path/to/contest.exe}
# The cases, and the console's fast path of cells in four of its scripts
# (F5 starts at the cursor DOS leaves, which is each DOS's own); each
# case's file is named by its last character.
cases="w s z c t i F1 F2 F3 F4"
work=$(mktemp -d)
home=$(mktemp -d)
trap 'rm -rf "$work" "$home"' EXIT
cp "$exe" "$work/CONTEST.EXE"
files='{'
for c in $cases; do
    C=$(echo "${c: -1}" | tr a-z A-Z)
    : > "$work/SCR$C.BIN"
    files+="\"SCR$C.BIN\": \"\","
done
files="${files%,}}"
{
    printf '%s\r\n' '@echo off'
    for c in $cases; do printf 'contest %sf\r\n' "$c"; done
    printf '%s\r\n' 'exit'   # an exit on DOSBox's own command line after the batch is never reached
} > "$work/RUN.BAT"
run_dosbox "$home" "$work" -c "mount c $work" -c "c:" -c "run.bat" || exit 1
fail=0
for c in $cases; do
    C=$(echo "${c: -1}" | tr a-z A-Z)
    got=$(find "$work" -maxdepth 1 -iname "SCR$C.BIN" | head -n 1)
    "$simpc" -q -s <(echo "{\"drives\": {\"C\": {\"files\": $files}}}") "$exe" --tail "${c}f" \
        --file "C:\\SCR$C.BIN" > "$work/want$C.bin"
    if [ "$(stat -c %s "$got")" -ne 4004 ]; then
        echo "case $c: DOSBox wrote $(stat -c %s "$got") bytes, not 4004"; fail=1
    elif ! cmp -s "$got" "$work/want$C.bin"; then
        echo "case $c: the screen on DOSBox differs from the simulated PC's:"
        cmp -l "$got" "$work/want$C.bin" | head -5
        fail=1
    else
        echo "case $c: same screen and cursor"
    fi
done
exit $fail
