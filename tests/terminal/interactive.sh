#!/usr/bin/env bash
# simpc --interactive in a real terminal (tmux): keys typed there reach the
# program as BIOS keys, Ctrl-] leaves without reaching it, and virtual time
# keeps pace with the clock.
set -euo pipefail
simpc=${1:?usage: interactive.sh path/to/simpc path/to/contest.exe}
contest=${2:?usage: interactive.sh path/to/simpc path/to/contest.exe}
sock=simpc-test-$$
work=$(mktemp -d)
trap 'tmux -L "$sock" kill-server 2>/dev/null || true; rm -rf "$work"' EXIT
echo '{"os": {"name": "REAL/32"}}' > "$work/os.json"

start() {  # start NAME TAIL
    tmux -L "$sock" new-session -d -s "$1" -x 90 -y 28 \
        "$simpc -i -q -s $work/os.json $contest --tail $2 2>$work/$1.err; echo \$? > $work/$1.rc; sleep 60"
}
pane() { tmux -L "$sock" capture-pane -t "$1" -p; }
wait_for() {  # wait_for NAME TEXT: up to 60 s (a loaded machine is slow)
    for _ in $(seq 600); do
        pane "$1" | grep -qF -- "$2" && return 0
        sleep 0.1
    done
    echo "no '$2' on the screen of $1:"; pane "$1"; return 1
}

# Keys: the program prints each getch result in hex until Esc.
start keys k
wait_for keys "Ctrl-] leaves"
tmux -L "$sock" send-keys -t keys F1 a PgDn Up F12
wait_for keys "00 3B 61 00 51 00 48 00 86"
tmux -L "$sock" send-keys -t keys Escape
wait_for keys "00 3B 61 00 51 00 48 00 86 1B 0"
wait_for keys "the program ended: press a key"
tmux -L "$sock" send-keys -t keys x
for _ in $(seq 300); do [ -s "$work/keys.rc" ] && break; sleep 0.1; done
[ "$(cat "$work/keys.rc")" = 0 ] || { echo "keys: exit code $(cat "$work/keys.rc")"; exit 1; }

# Ctrl-] leaves at once, while the program waits for its next key.
start leave k
wait_for leave "Ctrl-] leaves"
tmux -L "$sock" send-keys -t leave b
wait_for leave "00 62"
tmux -L "$sock" send-keys -t leave C-]
for _ in $(seq 300); do [ -s "$work/leave.rc" ] && break; sleep 0.1; done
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
