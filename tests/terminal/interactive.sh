#!/usr/bin/env bash
# simpc --interactive in a real terminal (tmux): keys typed there reach the
# program as BIOS keys, Ctrl-] leaves without reaching it, and virtual time
# keeps pace with the clock.
set -euo pipefail
simpc=${1:?usage: interactive.sh path/to/simpc path/to/contest.exe}
contest=${2:?usage: interactive.sh path/to/simpc path/to/contest.exe}
work=$(mktemp -d)
# A tmux server of its own, its socket in the test's own directory.
sock=$work/tmux.sock
trap 'tmux -S "$sock" kill-server 2>/dev/null || true; rm -rf "$work"' EXIT
echo '{"os": {"name": "REAL/32"}}' > "$work/os.json"

start() {  # start NAME TAIL
    tmux -S "$sock" new-session -d -s "$1" -x 90 -y 28 \
        "$simpc -i -q -s $work/os.json $contest --tail $2 2>$work/$1.err; echo \$? > $work/$1.rc; sleep 60"
}
# shellcheck source=tests/terminal/tmux_wait.sh
. "$(dirname "${BASH_SOURCE[0]}")/tmux_wait.sh"
wait_rc() {  # wait_rc NAME: until simpc in NAME has ended, 20 s at most
    local t0=$SECONDS
    while [ $((SECONDS - t0)) -lt 20 ]; do [ -s "$work/$1.rc" ] && return 0; sleep 0.1; done
    echo "simpc in $1 did not end within 20 s; the screen:"; pane "$1"; return 1
}

# Keys: the program prints each getch result in hex until Esc.
start keys k
wait_for keys "Ctrl-] leaves"
tmux -S "$sock" send-keys -t keys F1 a PgDn Up F12
wait_for keys "00 3B 61 00 51 00 48 00 86"
tmux -S "$sock" send-keys -t keys Escape
wait_for keys "00 3B 61 00 51 00 48 00 86 1B 0"
wait_for keys "the program ended: press a key"
tmux -S "$sock" send-keys -t keys x
wait_rc keys
[ "$(cat "$work/keys.rc")" = 0 ] || { echo "keys: $(ended keys)"; exit 1; }

# Ctrl-] leaves at once, while the program waits for its next key.
start leave k
wait_for leave "Ctrl-] leaves"
tmux -S "$sock" send-keys -t leave b
wait_for leave "00 62"
tmux -S "$sock" send-keys -t leave C-]
wait_rc leave
grep -q "left the simulated PC (Ctrl-\])" "$work/leave.err" || { echo "Ctrl-] did not leave:"; cat "$work/leave.err"; exit 1; }

# Four delays of 250 ms last at least a second of wall time (virtual time
# never runs ahead of the clock); the upper limit only catches a run that
# does not keep pace at all, with room for a loaded machine.
t0=$(date +%s%N)
start delay d
wait_for delay "the program ended: press a key"
ms=$(( ($(date +%s%N) - t0) / 1000000 ))
echo "four delays of 250 ms took $ms ms"
[ "$ms" -ge 1000 ] && [ "$ms" -le 20000 ] || { echo "not paced to the clock"; exit 1; }
echo "interactive: ok"
