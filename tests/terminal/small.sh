#!/usr/bin/env bash
# simpc --interactive in the terminals most people open, 80x24 and 80x25:
# the status line goes to the terminal's title when there is no row for it;
# in 24 rows the view shows rows 1-24 and follows the program to row 25 (the
# title says which rows); only a narrower or shorter terminal gets the "too
# small" notice.  Every wait is bounded: a failure ends in seconds.
set -euo pipefail
simpc=${1:?usage: small.sh path/to/simpc}
work=$(mktemp -d)
# A tmux server of its own, its socket in the test's own directory.
sock=$work/tmux.sock
trap 'tmux -S "$sock" kill-server 2>/dev/null || true; rm -rf "$work"' EXIT
fail() { echo "small: $*"; exit 1; }

t() { tmux -S "$sock" "$@"; }
t new-session -d -s keep -x 100 -y 30 "sleep 600"
start() {  # start NAME COLS ROWS PROGRAM
    t new-session -d -s "$1" -x "$2" -y "$3" "$simpc -i -q $4 2>$work/$1.err; echo \$? > $work/$1.rc; sleep 60"
}
# shellcheck source=tests/terminal/tmux_wait.sh
. "$(dirname "${BASH_SOURCE[0]}")/tmux_wait.sh"
wait_s=10  # every wait here: up to 10 s
title() { t display-message -p -t "$1" '#{pane_title}'; }
wait_title() {  # wait_title NAME TEXT: up to 10 s; at once if simpc there ended
    local t0=$SECONDS
    while [ $((SECONDS - t0)) -lt 10 ]; do
        title "$1" | grep -qF -- "$2" && return 0
        [ -s "$work/$1.rc" ] && fail "$1: no '$2' in the title '$(title "$1")'; $(ended "$1")"
        sleep 0.1
    done
    fail "$1: no '$2' in the title '$(title "$1")' within 10 s"
}
leave() {  # leave NAME: Ctrl-], and simpc ends with its code for it
    local t0=$SECONDS
    t send-keys -t "$1" C-]
    while [ $((SECONDS - t0)) -lt 10 ] && ! [ -s "$work/$1.rc" ]; do sleep 0.1; done
    [ "$(cat "$work/$1.rc" 2>/dev/null)" = 121 ] || { cat "$work/$1.err"; fail "$1: Ctrl-] did not end simpc"; }
}

# 80x25: the whole screen, the status line in the title.
start s25 80 25 dovikx
wait_for s25 "dovikx.exe  01/11/97" || fail s25
wait_title s25 "Ctrl-] leaves the simulated PC"
# The way out on the screen too, in row 25, which the sign-on leaves empty.
pane s25 | sed -n 25p | grep -qF "simpc: Ctrl-] leaves the simulated PC  |  dovikx.exe on REAL/32" ||
    { pane s25; fail "s25: the way out not in row 25, which the program leaves empty"; }
[ "$(pane s25 | grep -cF "Ctrl-] leaves")" = 1 ] || { pane s25; fail "s25: the way out in another row than 25"; }
pane s25 | sed -n 10p | grep -q '^ \{21\}╔═' || { pane s25; fail "s25: the sign-on not on row 10"; }
leave s25
echo "80x25: the screen whole, the status in the title and in the empty row 25"

# 80x24, a program that keeps to rows 1-24: rows 1-24, said so in the title.
start d24 80 24 dovikx
wait_for d24 "dovikx.exe  01/11/97" || fail d24
wait_title d24 "rows 1-24 of 25"
pane d24 | sed -n 10p | grep -q '^ \{21\}╔═' || { pane d24; fail "d24: the sign-on not at its rows"; }
leave d24
echo "80x24: rows 1-24 while the program keeps to them"

# 80x24, a program that writes row 25 (VELDRAX's overview ends there): the
# view follows, rows 2-25, the 25th on the terminal's last row.
start v24 80 24 VELDRAX
wait_for v24 "ESC = Exit, Any key = port info" || fail v24
wait_title v24 "rows 2-25 of 25"
[ "$(pane v24 | sed -n 24p | cut -c1-31)" = "ESC = Exit, Any key = port info" ] || { pane v24; fail "v24: row 25 not on the last row"; }
[ "$(pane v24 | sed -n 1p | cut -c1-11)" = "VELDRAX.EXE" ] || { pane v24; fail "v24: row 2 not on the first row"; }
# Row 25 is the program's: the way out is in the title alone.
pane v24 | grep -qF "Ctrl-] leaves" && { pane v24; fail "v24: the way out over the program's rows"; }
leave v24
echo "80x24: rows 2-25 once the program writes row 25"

# The prompt after the program's end is a line on the screen too (the
# terminal's last row), not only in the title, and a key then ends simpc
# with the program's own code.
for rows in 24 25; do
    start "e$rows" 80 "$rows" kvorta
    wait_for "e$rows" "the program ended: press a key" || fail "e$rows"
    pane "e$rows" | sed -n "${rows}p" | grep -qF "simpc: kvorta.exe on DOS  |  the program ended: press a key" ||
        { pane "e$rows"; fail "e$rows: the prompt not on the last row"; }
    pane "e$rows" | grep -qF "set DRIVENOW=C:" || { pane "e$rows"; fail "e$rows: kvorta's output not shown"; }
    t send-keys -t "e$rows" x
    t0=$SECONDS
    while [ $((SECONDS - t0)) -lt 10 ] && ! [ -s "$work/e$rows.rc" ]; do sleep 0.1; done
    [ "$(cat "$work/e$rows.rc" 2>/dev/null)" = 0 ] || fail "e$rows: a key did not end simpc with kvorta's 0"
done
echo "80x24 and 80x25: the prompt after the end on the last row"

# A replayed capture of a REAL/32 site: the title names the capture's system.
"$simpc" -q mpsnap --save "$work/site" >/dev/null 2>&1 || fail "mpsnap: no capture to replay"
start r25 80 25 "-s $work/site/C/MPSNAP.DAT dovikx"
wait_for r25 "dovikx.exe  01/11/97" || fail r25
wait_title r25 "simpc: dovikx.exe on REAL/32 or MDOS, a capture replayed  |"
leave r25
echo "a replay: the capture's system in the title"

# Narrower or shorter: the notice.
for size in "79 24" "80 23"; do
    set -- $size
    start "n$1x$2" "$1" "$2" dovikx
    wait_for "n$1x$2" "the terminal is too small ($1x$2), the simulated PC needs 80x24" || fail "n$1x$2"
    leave "n$1x$2"
done
echo "79x24 and 80x23: too small"
echo "small: ok"
