#!/usr/bin/env bash
# ./run.sh as a newcomer uses it, from a build directory of its own that
# starts empty: every program of the suite (MPT_PROGRAMS in CMakeLists.txt)
# by its name in lower case, some in upper or mixed case and with .exe,
# run scripted up to --until; simpc itself takes the names in any case too.
# The build directory lies in the source tree beside build/
# (build-run-sh.test/, emptied first, removed at the end): the build's own
# ccache (CMakeLists.txt), with paths taken relative to the tree, then lends
# it every object that build/ or an earlier run compiled, so that only what
# is new is compiled.  Its name is the same in every run, so that the one
# object that names its build directory (simpc's simulation.cpp) is lent
# too after the first run; two runs in one tree take turns.
set -euo pipefail
src=${1:?usage: run_sh.sh SOURCE_DIR}
fail() { echo "run_sh: $*"; exit 1; }
bdir=$src/build-run-sh.test
exec 9<"$src"
flock -w 600 9 || fail "another run_sh has used $bdir/ for 600 s"
work=$(mktemp -d)
trap 'rm -rf "$work" "$bdir"' EXIT
rm -rf "$bdir"
mkdir "$bdir"

export MPT_BUILD_DIR=$bdir MPT_JOBS=${MPT_JOBS:-4}
read -r -a suite < <(sed -n 's/^set(MPT_PROGRAMS \(.*\))$/\1/p' "$src/CMakeLists.txt")
[ ${#suite[@]} -ge 4 ] || fail "no MPT_PROGRAMS list in CMakeLists.txt"

# What each program shows early in its default scenario; a program not
# listed gets the checks every program gets (it runs, the screen is printed).
declare -A shows=([kvorta]="set DRIVENOW=C:" [fwload]="Loading Unit #1" [dovikx]="dovikx.exe"
                  [veldrax]="VELDRAN.SYS Overview")

run() {  # run NAME: ./run.sh NAME --until 1500 --screen
    local name=$1 out=$work/out err=$work/err rc=0
    "$src/run.sh" "$name" --until 1500 --screen >"$out" 2>"$err" || rc=$?
    # 124: stopped at --until; a program that ends before it gives its own code.
    [ "$rc" = 124 ] || [ "$rc" = 0 ] || { cat "$err"; fail "./run.sh $name: exit code $rc"; }
    grep -q "s virtual time" "$err" || { cat "$err"; fail "./run.sh $name: no run summary"; }
    [ "$(tail -n 25 "$out" | wc -l)" -eq 25 ] || fail "./run.sh $name: no screen printed"
    local want=${shows[${name,,}]:-}
    want=${shows[$(basename "${name,,}" .exe)]:-$want}
    if [ -n "$want" ]; then
        grep -qF -- "$want" "$out" || { cat "$out"; fail "./run.sh $name: no '$want'"; }
    fi
    echo "./run.sh $name: exit code $rc"
}

# A name that is no program of the suite: refused before anything is set up
# (no build directory made), with the names it knows.
rc=0
MPT_BUILD_DIR=$work/never "$src/run.sh" kvortaa >"$work/out" 2>"$work/err" || rc=$?
[ "$rc" = 127 ] && grep -q "^run.sh: no program kvortaa: " "$work/err" || { cat "$work/err"; fail "./run.sh kvortaa: exit code $rc"; }
for p in "${suite[@]}"; do grep -qw -- "$p" "$work/err" || { cat "$work/err"; fail "./run.sh kvortaa: $p not named"; }; done
[ ! -e "$work/never" ] || fail "./run.sh kvortaa: set up a build directory first"

t0=$(date +%s)
for p in "${suite[@]}"; do run "${p,,}"; done
echo "first runs (configure and build included): $(($(date +%s) - t0)) s"
# The same names in other cases (each call costs a check of the build, so
# not every program in every case).
run "${suite[0]^^}"
run "${suite[2]^^}"
for p in "${suite[@]}"; do [ "${p,,}" != veldrax ] || run "Veldrax.Exe"; done

# With simpc built, a misspelt name gets simpc's nearest name too.
rc=0
"$src/run.sh" kvortaa >"$work/out" 2>"$work/err" || rc=$?
[ "$rc" = 127 ] && grep -q "^run.sh: no program kvortaa: .*; did you mean kvorta?$" "$work/err" ||
    { cat "$work/err"; fail "./run.sh kvortaa with simpc built: exit code $rc, or no 'did you mean kvorta?'"; }
# run.sh's own help, not simpc's.
rc=0
"$src/run.sh" --help >"$work/out" 2>"$work/err" || rc=$?
[ "$rc" = 0 ] && grep -q "^  ./run.sh \[PROGRAM" "$work/out" && ! grep -q "simpc \[OPTIONS\]" "$work/out" ||
    { cat "$work/out" "$work/err"; fail "./run.sh --help: exit code $rc, or not run.sh's usage"; }

# simpc by name in any case.
for name in VELDRAX veldrax Kvorta.EXE dovikx.exe; do
    rc=0
    "$MPT_BUILD_DIR/simpc" "$name" --until 100 >/dev/null 2>"$work/err" || rc=$?
    [ "$rc" = 124 ] || [ "$rc" = 0 ] || { cat "$work/err"; fail "simpc $name: exit code $rc"; }
done
# The words after the name up to the first option are the program's own
# arguments; without simpc options a program run outside a terminal prints
# its screens, as dovikx does.
shown() {  # shown TEXT ARGS...: ./run.sh ARGS ends with 0 and prints TEXT
    local want=$1 rc=0
    shift
    "$src/run.sh" "$@" >"$work/out" 2>"$work/err" </dev/null || rc=$?
    [ "$rc" = 0 ] || { cat "$work/err"; fail "./run.sh $*: exit code $rc"; }
    grep -qF -- "$want" "$work/out" || { cat "$work/out" "$work/err"; fail "./run.sh $*: no '$want'"; }
    echo "./run.sh $*: '$want'"
}
shown "  /l: Display line state." VELDRAX /h
shown "MPSNAP.DAT: 2 captures, " mpsnap /N:2 /I:1
# What it wrote is kept, named on the last line with the command to read it.
kept=$MPT_BUILD_DIR/run/mpsnap/C/MPSNAP.DAT
[ "$(tail -n 1 "$work/err")" = "run.sh: the program wrote $kept; a capture: try $MPT_BUILD_DIR/simpc --diagnose $kept" ] ||
    { cat "$work/err"; fail "./run.sh mpsnap: the last line does not name $kept"; }
rc=0
"$MPT_BUILD_DIR/simpc" --capture-info "$kept" | grep -q "^capture 2: " || rc=$?
[ "$rc" = 0 ] || fail "./run.sh mpsnap: $kept is not the run's capture of 2"
# The next run's folder holds its own files alone.
shown "MPSNAP.DAT: 1 capture, " mpsnap /N:1
grep -q "replaced" "$work/err" && { cat "$work/err"; fail "./run.sh mpsnap: an earlier run's file was left to replace"; }
shown "--- screen 1 of 1, at " fwload
# A site's capture replayed by the obvious command: dovikx polls the
# keyboard on its overview, the capture brings no keys, so the run ends
# there by itself (exit 0), its overview printed.
"$MPT_BUILD_DIR/simpc" -s "$src/scenarios/mpsnap.json" mpsnap --tail "/N:1 C:\PORT4.DAT" --save "$work/site" -q ||
    fail "mpsnap for a capture: exit code $?"
capture=$work/site/C/PORT4.DAT
shown "Driver Overview" dovikx -s "$capture"
# From the case's folder, the capture named relative to it.
(cd "$work/site/C" && shown "Driver Overview" dovikx -s PORT4.DAT)
grep -q "only polled the keyboard for .* and the scenario has no more keys" "$work/err" ||
    { cat "$work/err"; fail "./run.sh dovikx -s CAPTURE: not ended as idle"; }
# ./run.sh alone in a terminal too small for the simulated PC: the screens
# of a scripted run, and the notice after them, where it is still seen.
if command -v tmux >/dev/null; then
    sock=run-sh-$$
    trap 'tmux -L "$sock" kill-server 2>/dev/null || true; rm -rf "$work" "$bdir"' EXIT
    tmux -L "$sock" new-session -d -s small -x 70 -y 20 "$src/run.sh 2>&1; echo \$? > $work/small.rc; sleep 60"
    for _ in $(seq 600); do [ -s "$work/small.rc" ] && break; sleep 0.1; done
    [ "$(cat "$work/small.rc" 2>/dev/null)" = 0 ] || fail "./run.sh in 70x20: no end, or exit code $(cat "$work/small.rc" 2>/dev/null)"
    tmux -L "$sock" capture-pane -t small -p -J -S - | grep -v '^ *$' > "$work/small.out"
    tail -n 1 "$work/small.out" | grep -q "^run.sh: this terminal is 70x20, smaller than the 80x24" ||
        { tail -n 5 "$work/small.out"; fail "./run.sh in 70x20: the notice is not last"; }
    tail -n 3 "$work/small.out" | grep -q "^--- screen .*(a blank screen)" ||
        { tail -n 5 "$work/small.out"; fail "./run.sh in 70x20: the blank last screen not named"; }
    echo "./run.sh in 70x20: the screens, then the notice"
    # In a terminal of 80x24 any program runs there, its arguments with it,
    # and the prompt after its end is on the screen.
    tmux -L "$sock" new-session -d -s big -x 80 -y 24 "$src/run.sh VELDRAX /h 2>$work/big.err; echo \$? > $work/big.rc; sleep 60"
    t0=$SECONDS
    until tmux -L "$sock" capture-pane -t big -p | grep -qF "the program ended: press a key"; do
        [ $((SECONDS - t0)) -lt 60 ] && ! [ -s "$work/big.rc" ] ||
            { tmux -L "$sock" capture-pane -t big -p; cat "$work/big.err"; fail "./run.sh VELDRAX /h in 80x24: no prompt after the end"; }
        sleep 0.1
    done
    tmux -L "$sock" capture-pane -t big -p | grep -qF "  /l: Display line state." ||
        { tmux -L "$sock" capture-pane -t big -p; fail "./run.sh VELDRAX /h in 80x24: not the help"; }
    tmux -L "$sock" send-keys -t big x
    for _ in $(seq 100); do [ -s "$work/big.rc" ] && break; sleep 0.1; done
    [ "$(cat "$work/big.rc" 2>/dev/null)" = 0 ] || fail "./run.sh VELDRAX /h in 80x24: exit code $(cat "$work/big.rc" 2>/dev/null)"
    echo "./run.sh VELDRAX /h in 80x24: in the terminal, the help, the prompt"
    # An option that picks the machine keeps the program in the terminal.
    tmux -L "$sock" new-session -d -s site -x 80 -y 24 "$src/run.sh dovikx -s $capture 2>$work/site.err; echo \$? > $work/site.rc; sleep 60"
    t0=$SECONDS
    until tmux -L "$sock" capture-pane -t site -p | grep -qF "Driver Overview"; do
        [ $((SECONDS - t0)) -lt 60 ] && ! [ -s "$work/site.rc" ] ||
            { tmux -L "$sock" capture-pane -t site -p; cat "$work/site.err"; fail "./run.sh dovikx -s CAPTURE in 80x24: no overview"; }
        sleep 0.1
    done
    tmux -L "$sock" send-keys -t site C-]
    for _ in $(seq 100); do [ -s "$work/site.rc" ] && break; sleep 0.1; done
    [ "$(cat "$work/site.rc" 2>/dev/null)" = 121 ] ||
        fail "./run.sh dovikx -s CAPTURE in 80x24: exit code $(cat "$work/site.rc" 2>/dev/null), not 121 (left)"
    echo "./run.sh dovikx -s CAPTURE in 80x24: in the terminal, left with Ctrl-]"
fi
echo "run_sh: ok"
