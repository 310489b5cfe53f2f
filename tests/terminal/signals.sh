#!/usr/bin/env bash
# simpc --interactive gives the terminal back on every way out: the signals
# that end it (INT, TERM, HUP, QUIT), a stop (TSTP) and its continuation
# (raw again, the screen repainted), a resize (a notice while too small, a
# repaint after), and no key left over for the shell at the end.
set -euo pipefail
simpc=${1:?usage: signals.sh path/to/simpc path/to/contest.exe}
contest=${2:?usage: signals.sh path/to/simpc path/to/contest.exe}
work=$(mktemp -d)
# A tmux server of its own, its socket in the test's own directory.
sock=$work/tmux.sock
trap 'tmux -S "$sock" kill-server 2>/dev/null || true; sleep 0.3; rm -rf "$work" 2>/dev/null || true' EXIT
echo '{"os": {"name": "REAL/32"}}' > "$work/os.json"

t() { tmux -S "$sock" "$@"; }
# A session that lives as long as the script: the server never ends (and
# restarts) between the cases, whose sessions are killed one by one.
t new-session -d -s keep -x 90 -y 28 "sleep 600"
# start NAME TAIL: simpc in a pane of its own; after it ends the pane's
# shell notes the exit status, the terminal's settings and any byte left
# over for it, then idles.
start() {
    t new-session -d -s "$1" -x 90 -y 28 \
        "ulimit -c 0; bash -c 'echo \$\$ > $work/$1.pid; exec $simpc -i -q -s $work/os.json $contest --tail $2 2>$work/$1.err'; \
         echo \$? > $work/$1.rc; stty -a > $work/$1.stty; read -r -t 1 -n 8 rest || true; echo \"[\$rest]\" > $work/$1.left; sleep 60"
}
# shellcheck source=tests/terminal/tmux_wait.sh
. "$(dirname "${BASH_SOURCE[0]}")/tmux_wait.sh"
flag() { t display-message -p -t "$1" "#{$2}"; }
tty_of() { t display-message -p -t "$1" '#{pane_tty}'; }
wait_file() {  # wait_file PATH [NAME]: until PATH is written, 20 s at most; NAME: the session to show then
    local t0=$SECONDS
    while [ $((SECONDS - t0)) -lt 20 ]; do [ -s "$1" ] && return 0; sleep 0.1; done
    echo "no $1 within 20 s"
    [ -z "${2:-}" ] || { echo "the screen of $2:"; pane "$2"; }
    return 1
}
fail() { echo "$*"; exit 1; }
# The terminal as a shell wants it: line mode with echo, normal screen,
# cursor shown, keypad in normal mode.
expect_restored() {  # NAME
    local s="$work/$1.stty"
    wait_file "$s" "$1"
    grep -qw -- "icanon" "$s" && ! grep -qw -- "-icanon" "$s" || fail "$1: terminal left out of line mode: $(cat "$s")"
    grep -qw -- "echo" "$s" && ! grep -qw -- "-echo" "$s" || fail "$1: terminal left without echo"
    [ "$(flag "$1" alternate_on)" = 0 ] || fail "$1: alternate screen left on"
    [ "$(flag "$1" cursor_flag)" = 1 ] || fail "$1: cursor left hidden"
    [ "$(flag "$1" keypad_flag)" = 0 ] || fail "$1: keypad left in application mode"
}

# Each signal that ends simpc: the terminal is restored, and simpc ends as
# that signal ends a program (status 128 + its number).
for sig in INT TERM HUP QUIT; do
    name=sig$sig
    start "$name" k
    wait_for "$name" "Ctrl-] leaves"
    [ "$(flag "$name" alternate_on)" = 1 ] || fail "$name: not on the alternate screen while running"
    kill -s "$sig" "$(cat "$work/$name.pid")"
    wait_file "$work/$name.rc" "$name"
    expect_restored "$name"
    want=$((128 + $(kill -l "$sig")))
    [ "$(cat "$work/$name.rc")" = "$want" ] || fail "$name: exit status $(cat "$work/$name.rc"), not $want"
    t kill-session -t "$name"
done
echo "INT TERM HUP QUIT: terminal restored"

# SIGTSTP, under a shell with job control as a user has it: the normal
# screen and cursor while stopped; after fg (the shell gives back the
# terminal settings it saw at the stop, and SIGCONT) raw mode again, the
# screen repainted, and the keys reach the program again.
t new-session -d -s tstp -x 90 -y 28 "env -i PATH=$PATH TERM=screen HOME=$work PS1='shell> ' bash --norc --noprofile --noediting -i"
wait_for tstp "shell>"
t send-keys -t tstp "echo \$\$ > $work/tstp.shell; $simpc -i -q -s $work/os.json $contest --tail k 2>$work/tstp.err" Enter
wait_for tstp "Ctrl-] leaves"
t send-keys -t tstp a
wait_for tstp "61"
pid=$(pgrep -P "$(cat "$work/tstp.shell")" -x simpc)
kill -s TSTP "$pid"
wait_for tstp "Stopped"
[ "$(flag tstp alternate_on)" = 0 ] || fail "tstp: alternate screen still on while stopped"
[ "$(flag tstp cursor_flag)" = 1 ] || fail "tstp: cursor hidden while stopped"
grep -q "^State:.*T" "/proc/$pid/status" || fail "tstp: simpc did not stop"
t send-keys -t tstp "fg" Enter
t0=$SECONDS
while [ $((SECONDS - t0)) -lt 20 ] && [ "$(flag tstp alternate_on)" != 1 ]; do sleep 0.1; done
[ "$(flag tstp alternate_on)" = 1 ] || fail "tstp: alternate screen not back after fg"
wait_for tstp "Ctrl-] leaves"
wait_for tstp "61"
t0=$SECONDS
while [ $((SECONDS - t0)) -lt 20 ] && ! stty -a -F "$(tty_of tstp)" | grep -qw -- "-icanon"; do sleep 0.1; done
stty -a -F "$(tty_of tstp)" | grep -qw -- "-icanon" || fail "tstp: raw mode not re-entered after fg"
t send-keys -t tstp b
wait_for tstp "62"
t send-keys -t tstp C-]
wait_for tstp "shell>"
t send-keys -t tstp "echo \$? > $work/tstp.rc" Enter
wait_file "$work/tstp.rc" tstp
[ "$(cat "$work/tstp.rc")" = 121 ] || fail "tstp: Ctrl-] ended with $(cat "$work/tstp.rc"), not 121"
[ "$(flag tstp alternate_on)" = 0 ] || fail "tstp: alternate screen left on at the end"
echo "TSTP/fg: normal screen while stopped, raw mode and the screen back after"

# SIGWINCH: too small a terminal shows a notice; big enough again, the
# screen is drawn anew, the program's output and the status line included.
start winch k
wait_for winch "Ctrl-] leaves"
t send-keys -t winch c
wait_for winch "63"
t resize-window -t winch -x 60 -y 20
wait_for winch "the terminal is too small (60x20)"
t resize-window -t winch -x 90 -y 28
wait_for winch "Ctrl-] leaves"
wait_for winch "63"
pane winch | grep -qF "too small" && fail "winch: the notice stayed after the resize"
t send-keys -t winch C-]
wait_file "$work/winch.rc" winch
echo "WINCH: notice while too small, repainted after"

# Too small from the start: the notice, and the screen once it is big enough.
t new-session -d -s small -x 60 -y 20 \
    "$simpc -i -q -s $work/os.json $contest --tail k 2>$work/small.err; echo \$? > $work/small.rc; sleep 60"
wait_for small "the terminal is too small (60x20)"
t resize-window -t small -x 90 -y 28
wait_for small "Ctrl-] leaves"
t send-keys -t small C-]
wait_file "$work/small.rc" small
[ "$(cat "$work/small.rc")" = 121 ] || fail "small: Ctrl-] ended with $(cat "$work/small.rc"), not 121"
echo "too small at the start: the notice, then the screen"

# The end: the key that answers "press a key" is an Up (three bytes); none
# of it may reach the shell.
start rest k
wait_for rest "Ctrl-] leaves"
t send-keys -t rest Escape
wait_for rest "the program ended: press a key"
t send-keys -t rest Up
wait_file "$work/rest.left" rest
[ "$(cat "$work/rest.left")" = "[]" ] || fail "rest: bytes left for the shell: $(cat "$work/rest.left")"
[ "$(cat "$work/rest.rc")" = 0 ] || fail "rest: exit status $(cat "$work/rest.rc")"
expect_restored rest
echo "signals: ok"
