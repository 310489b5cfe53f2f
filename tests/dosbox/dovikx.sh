#!/usr/bin/env bash
# dovikx on a real DOS (DOSBox) that is not the multiuser system: it must show
# its sign-on, then the wrong-system window, and end on a key.
#
# DOSBox runs on a virtual X display (Xvfb); its window is photographed while
# the program runs, and the lit area of each picture is checked against the
# framed window that should be on the screen (80x25 text, 8 or 9 by 16 pixel
# cells).  A key is then typed into DOSBox with xdotool, and the batch file
# that started dovikx records that it got control back.
#
# The screens are timed by the program (the sign-on for 5 seconds, the
# wrong-system window for 30), and a machine under load may take longer than
# that to photograph one.  So DOSBox is stopped (SIGSTOP) for each picture,
# while it is judged, and while the key that answers it is typed: DOSBox's
# clock stands still when it does not run, so the screen photographed is
# still the one the key reaches, however slow the photographing.
#
# usage: dovikx.sh path/to/dovikx.exe [directory for the pictures]
set -euo pipefail
exe=${1:?usage: dovikx.sh path/to/dovikx.exe [picture directory]}
shots=${2:-}
for tool in dosbox Xvfb xdotool import; do
    command -v "$tool" >/dev/null || { echo "dovikx.sh: $tool is not installed"; exit 77; }
done

work=$(mktemp -d)
home=$(mktemp -d)
xpid=""
dpid=""
cleanup() {
    if [ -n "$dpid" ]; then kill -CONT "$dpid" 2>/dev/null || true; kill "$dpid" 2>/dev/null || true; fi
    [ -n "$xpid" ] && kill "$xpid" 2>/dev/null || true
    rm -rf "$work" "$home"
}
trap cleanup EXIT
cp "$exe" "$work/DOVIKX.EXE"
printf '%s\r\n' '@echo off' 'echo go> started.txt' 'dovikx' 'echo back> result.txt' > "$work/RUN.BAT"

# A display of our own: Xvfb picks a free one itself and names it on a pipe
# (no race with another server started at the same moment).  -noreset: the
# server must not reset when its last client leaves, which happens whenever
# the window probe below disconnects while DOSBox is still connecting.
mkfifo "$work/displayfd"
Xvfb -displayfd 3 -noreset -screen 0 1024x768x24 -nolisten tcp 3>"$work/displayfd" >"$work/xvfb.log" 2>&1 &
xpid=$!
n=""
read -r -t 30 n <"$work/displayfd" || true
[ -n "$n" ] || { echo "dovikx.sh: Xvfb named no display within 30 s"; cat "$work/xvfb.log"; exit 1; }
disp=":$n"

HOME=$home DISPLAY=$disp SDL_AUDIODRIVER=dummy \
    dosbox -noconsole -c "mount c $work" -c "c:" -c "run.bat" -c "exit" >"$work/dosbox.log" 2>&1 &
dpid=$!
dosbox_gone() {  # dosbox_gone WHAT: DOSBox ended while WHAT was awaited
    echo "dovikx.sh: DOSBox ended while $1 was awaited; its output:"
    cat "$work/dosbox.log"
    exit 1
}
# Up to 30 s for the window (DOSBox starts in seconds on a loaded machine).
win=""
t0=$SECONDS
while [ $((SECONDS - t0)) -lt 30 ]; do
    win=$(DISPLAY=$disp xdotool search --class dosbox 2>/dev/null | tail -n 1 || true)
    [ -n "$win" ] && break
    kill -0 "$dpid" 2>/dev/null || dosbox_gone "its window"
    sleep 0.2
done
if [ -z "$win" ]; then
    echo "dovikx.sh: no DOSBox window within 30 s; its output:"
    cat "$work/dosbox.log"
    exit 1
fi

# The CPU time DOSBox has used, in clock ticks: the measure of how far the
# DOS program got, whatever the load.
dosbox_cpu() {
    local st
    read -r -a st <"/proc/$dpid/stat" || { echo 0; return; }
    echo $((st[13] + st[14]))
}
hz=$(getconf CLK_TCK)

# shot NAME: a picture of the DOSBox window, and its cells in NAME.map: a
# line for each row of the text screen, '#' for a lit cell, '.' for a dark.
shot() {
    DISPLAY=$disp import -window "$win" -depth 8 "ppm:$work/$1.ppm" 2>"$work/import.log" || return 1
    python3 - "$work/$1.ppm" >"$work/$1.map" <<'PY'
import re, sys
ppm = open(sys.argv[1], "rb").read()
m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", ppm)
w, h, data = int(m[1]), int(m[2]), ppm[m.end():]
cw = 9 if w % 720 == 0 else 8
cell_w = cw * max(1, w // (80 * cw))
cell_h = 16 * max(1, h // 400)
cols, rows = -(-w // cell_w), -(-h // cell_h)
lit = bytes(1 if v > 64 else 0 for v in range(256))  # a pixel is lit when a channel is above 64
grid = [bytearray(b"." * cols) for _ in range(rows)]
step = 3 * cell_w
for y in range(h):
    line = data[3 * w * y: 3 * w * (y + 1)].translate(lit)
    if 1 not in line:
        continue
    g = grid[y // cell_h]
    for c in range(cols):
        if g[c] == 46 and 1 in line[c * step: (c + 1) * step]:
            g[c] = 35
print("\n".join(g.decode() for g in grid))
PY
}
# The lit cells of a picture as "left top right bottom" (1-based columns and
# rows), or "none".
lit_rect() {
    awk '{ for (i = 1; i <= length($0); i++) if (substr($0, i, 1) == "#") {
               if (!n++) { l = r = i; t = NR } if (i < l) l = i; if (i > r) r = i; b = NR } }
         END { if (n) print l, t, r, b; else print "none" }' "$work/$1.map"
}
# The lit columns of a row strictly between two columns (the text inside a
# frame) as "left right", or "none".
lit_span() {  # lit_span PICTURE ROW LEFT RIGHT
    awk -v row="$2" -v a="$3" -v b="$4" 'NR == row { for (i = a + 1; i < b; i++) if (substr($0, i, 1) == "#") { if (!f) f = i; l = i } }
         END { if (f) print f, l; else print "none" }' "$work/$1.map"
}

# judge PICTURE [-q] CHECK...: each check is "lit|l t r b|WHAT" (the lit
# cells of the whole picture) or "text|ROW LEFT RIGHT|first last|WHAT" (the
# text in a row of a frame; "none" for no text); true when all hold.  Without
# -q each is reported.
judge() {
    local pic=$1 quiet="" c kind a want what got ok=0
    shift
    [ "${1:-}" = -q ] && { quiet=1; shift; }
    for c in "$@"; do
        IFS='|' read -r kind a want what <<<"$c"
        if [ "$kind" = lit ]; then
            what=$want want=$a got=$(lit_rect "$pic")
            [ -n "$quiet" ] || { [ "$got" = "$want" ] && echo "$what: lit cells $got as expected" || echo "$what: lit cells $got, expected $want"; }
        else
            # shellcheck disable=SC2086  # ROW LEFT RIGHT are three words
            got=$(lit_span "$pic" $a)
            [ -n "$quiet" ] || { [ "$got" = "$want" ] && echo "$what: text in columns $got as expected" || echo "$what: text in columns $got, expected $want"; }
        fi
        [ "$got" = "$want" ] || { ok=1; [ -n "$quiet" ] && return 1; }
    done
    return $ok
}

# wait_for PICTURE WHAT CHECK...: pictures until one passes every check; then
# DOSBox is left stopped (the caller answers the screen and resumes it).
# Between pictures DOSBox runs at least as long as it stood for the last one.
# It fails, showing the last picture's cells and those before it, as soon as
# the program has ended, DOSBox has ended, or a screen that does not pass
# stays the same while dovikx runs for 2 s (drawing a screen takes it a few
# milliseconds: a screen that stays is drawn; "runs": DOSBox not stopped and
# using CPU time, 40 ms of it at least), and in any case after 30 s.
wait_for() {
    local pic=$1 what=$2 t0=$SECONDS prev="" since_cpu=0 ran=0 cont_at="" stop_at cpu map why="" pause
    shift 2
    : >"$work/$pic.seen"
    while :; do
        stop_at=${EPOCHREALTIME//[!0-9]/}
        [ -z "$cont_at" ] || ran=$((ran + stop_at - cont_at))
        kill -STOP "$dpid" 2>/dev/null || dosbox_gone "$what"
        cpu=$(dosbox_cpu)
        if ! shot "$pic"; then
            why="the window could not be photographed: $(cat "$work/import.log")"
            break
        fi
        judge "$pic" -q "$@" && return 0
        map=$(cat "$work/$pic.map")
        if [ "$map" != "$prev" ]; then
            prev=$map since_cpu=$cpu ran=0
            echo "after $((SECONDS - t0)) s, DOSBox at $((cpu * 1000 / hz)) ms of CPU: lit cells $(lit_rect "$pic")" >>"$work/$pic.seen"
        fi
        if [ -e "$work/result.txt" ] || [ -e "$work/RESULT.TXT" ]; then
            why="dovikx had already ended (its batch file went on)"
            break
        fi
        if { [ -e "$work/started.txt" ] || [ -e "$work/STARTED.TXT" ]; } && [ "$ran" -ge 2000000 ] &&
            [ $((cpu - since_cpu)) -ge $((hz * 4 / 100)) ]; then
            why="this screen stayed while dovikx ran for $((ran / 1000)) ms ($(((cpu - since_cpu) * 1000 / hz)) ms of CPU)"
            break
        fi
        if [ $((SECONDS - t0)) -ge 30 ]; then
            why="not within 30 s"
            break
        fi
        cont_at=${EPOCHREALTIME//[!0-9]/}
        kill -CONT "$dpid"
        pause=$((cont_at - stop_at))
        [ "$pause" -ge 100000 ] || pause=100000
        sleep "$((pause / 1000000)).$(printf '%06d' $((pause % 1000000)))"
    done
    kill -CONT "$dpid" 2>/dev/null || true
    echo "dovikx.sh: no $what: $why.  The last picture:"
    judge "$pic" "$@" || true
    cat "$work/$pic.map"
    echo "The pictures before it:"
    cat "$work/$pic.seen"
    [ -z "$shots" ] || convert "$work/$pic.ppm" "$shots/$pic.png" || true
    exit 1
}
# keep PICTURE: the picture into the picture directory, if one was given.
keep() { [ -z "$shots" ] || convert "$work/$1.ppm" "$shots/$1.png"; }
key() {  # key: one key typed into DOSBox (XTEST, to the window under the pointer)
    DISPLAY=$disp xdotool mousemove --window "$win" 100 100 windowfocus --sync "$win" key x 2>/dev/null ||
        DISPLAY=$disp xdotool mousemove --window "$win" 100 100 key x
}

# Sign-on (22, 10, 58, 15), ended by a key once it is photographed; then the
# wrong-system window (12, 9, 68, 14), ended by a key too.
signon=("lit|22 10 58 15|sign-on"
        "text|11 22 58|none|sign-on row 2"
        "text|12 22 58|30 49|sign-on row 3 (dovikx.exe  01/11/97)"
        "text|13 22 58|24 53|sign-on row 4 (the copyright notice)"
        "text|14 22 58|none|sign-on row 5")
wrong_system=("lit|12 9 68 14|wrong-system window"
              "text|11 12 68|14 65|wrong-system row 3"
              "text|12 12 68|14 44|wrong-system row 4 (the prompt; the bells write nothing)")
wait_for signon "sign-on" "${signon[@]}"
key
kill -CONT "$dpid"
judge signon "${signon[@]}"
keep signon
wait_for wrong_system "wrong-system window" "${wrong_system[@]}"
key
kill -CONT "$dpid"
judge wrong_system "${wrong_system[@]}"
keep wrong_system

t0=$SECONDS
while [ $((SECONDS - t0)) -lt 30 ] && ! [ -e "$work/result.txt" ] && ! [ -e "$work/RESULT.TXT" ]; do
    kill -0 "$dpid" 2>/dev/null || dosbox_gone "the end of dovikx"
    sleep 0.1
done
if [ -e "$work/result.txt" ] || [ -e "$work/RESULT.TXT" ]; then
    echo "dovikx ended on the key"
else
    echo "dovikx did not end within 30 seconds of the key"
    exit 1
fi
