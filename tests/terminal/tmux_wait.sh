# shellcheck shell=bash
# Sourced by the terminal scripts: the screen of a tmux session and a
# bounded wait for a text on it.  They use $sock (the script's own tmux
# server) and $work, where the session NAME's simpc leaves its exit status
# (NAME.rc) and standard error (NAME.err).
#
# pane NAME: the session's screen.
pane() { tmux -S "$sock" capture-pane -t "$1" -p; }
# ended NAME: what simpc in NAME ended with, for a message.
ended() { echo "simpc ended with status $(cat "$work/$1.rc"); its standard error: $(cat "$work/$1.err" 2>/dev/null)"; }
# wait_for NAME TEXT: until TEXT is on the screen of NAME; at once if simpc
# there ended without it, after $wait_s seconds (default 20) in any case.
# On a failure it says why, shows the screen and returns 1.
wait_for() {
    local t0=$SECONDS limit=${wait_s:-20} why
    why="not within ${wait_s:-20} s"
    while [ $((SECONDS - t0)) -lt "$limit" ]; do
        pane "$1" | grep -qF -- "$2" && return 0
        if [ -s "$work/$1.rc" ]; then
            pane "$1" | grep -qF -- "$2" && return 0
            why=$(ended "$1")
            break
        fi
        sleep 0.1
    done
    echo "no '$2' on the screen of $1 ($why); the screen:"; pane "$1"; return 1
}
