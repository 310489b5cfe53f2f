#!/usr/bin/env bash
# The benchmark of the suite, run apart from the tests: program sizes against
# their budgets, instructions per empty keyboard poll, instructions, video
# writes and cells changed to draw the dovikx overview, one port-page
# refresh and one pass of VELDRAX's port table (and the functions they go
# to), one plain cell written by the console, the operand-size and
# address-size prefixes of the monitors' code by function, the deepest stack
# path of each program, masked spans, host seconds per 10^8 instructions of
# the simulated PC, and the wall time of the tests.  Counts are exact; times
# depend on the machine and its load.
#
#   scripts/bench.sh [--no-suite]     (build/ must exist: scripts/setup.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
[ -d "$build" ] || { echo "bench: no $build/ (run scripts/setup.sh first)" >&2; exit 1; }

cmake --build "$build" -j2 --target simpc-bench simpc kvorta fwload dovikx VELDRAX contest e2e_tests unit_tests >/dev/null
# shellcheck disable=SC2046
"$build/simpc-bench" "$build/dos" $(tr ';' ' ' < "$build/bench_budgets.txt")

# Wall time of a command, printed with its label.
timed() {
    local label=$1; shift
    local t0 t1
    t0=$(date +%s%N)
    "$@" >/dev/null || echo "  (some tests failed)"
    t1=$(date +%s%N)
    printf '  %-44s %4d.%02d s\n' "$label" $(( (t1 - t0) / 1000000000 )) $(( (t1 - t0) / 10000000 % 100 ))
}

# simpc --diagnose: a /N:100 capture of 32 Dovik and 64 Veldrane ports, as
# text and with its report page, and the report page of a 16-port capture.
snap=$(mktemp -d)
trap 'rm -rf "$snap"' EXIT
"$build/simpc" -q -s tests/fixtures/busy_96_ports.json mpsnap --tail "/N:100 /I:1 /L" --save "$snap/big" >/dev/null
"$build/simpc" -q -s scenarios/faults/output_held_by_cts.json mpsnap --tail "/N:3 /I:2 /L" --save "$snap/16" >/dev/null
echo "simpc --diagnose:"
timed "/N:100, 32 + 64 ports ($(stat -c %s "$snap/big/C/MPSNAP.DAT") bytes)" \
    sh -c '"$0" --diagnose "$1"; [ $? -le 2 ]' "$build/simpc" "$snap/big/C/MPSNAP.DAT"
timed "/N:100, 32 + 64 ports, with --html" \
    sh -c '"$0" --diagnose "$1" --html "$2"; [ $? -le 2 ]' "$build/simpc" "$snap/big/C/MPSNAP.DAT" "$snap/big.html"
echo "  report page of /N:100, 32 + 64 ports             $(stat -c %s "$snap/big.html") bytes"
"$build/simpc" --diagnose "$snap/16/C/MPSNAP.DAT" --html "$snap/16.html" >/dev/null || true
echo "  report page of a 16-port capture (3 captures)   $(stat -c %s "$snap/16.html") bytes"

if [ "${1:-}" != "--no-suite" ]; then
    echo "Wall time of the tests:"
    timed "fwload tests, one at a time" ctest --test-dir "$build" -R Fwload -j1
    timed "whole suite, in parallel (-j2)" ctest --test-dir "$build" -j2
    timed "the suite without DOSBox, in parallel (-j2)" ctest --test-dir "$build" -j2 -E '^dosbox_'
fi
echo "Load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
