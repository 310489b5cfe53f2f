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
    [ -n "$dpid" ] && kill "$dpid" 2>/dev/null || true
    [ -n "$xpid" ] && kill "$xpid" 2>/dev/null || true
    rm -rf "$work" "$home"
}
trap cleanup EXIT
cp "$exe" "$work/DOVIKX.EXE"
printf '%s\r\n' '@echo off' 'dovikx' 'echo back> result.txt' > "$work/RUN.BAT"

# A display of our own: Xvfb picks a free one itself and names it on a pipe
# (no race with another server started at the same moment).  -noreset: the
# server must not reset when its last client leaves, which happens whenever
# the window probe below disconnects while DOSBox is still connecting.
mkfifo "$work/displayfd"
Xvfb -displayfd 3 -noreset -screen 0 1024x768x24 -nolisten tcp 3>"$work/displayfd" >"$work/xvfb.log" 2>&1 &
xpid=$!
n=""
read -r -t 60 n <"$work/displayfd" || true
[ -n "$n" ] || { echo "dovikx.sh: Xvfb named no display within 60 s"; cat "$work/xvfb.log"; exit 1; }
disp=":$n"

HOME=$home DISPLAY=$disp SDL_AUDIODRIVER=dummy \
    dosbox -noconsole -c "mount c $work" -c "c:" -c "run.bat" -c "exit" >"$work/dosbox.log" 2>&1 &
dpid=$!
# Up to 60 s for the window: DOSBox's start-up is slow on a loaded machine.
win=""
for _ in $(seq 300); do
    win=$(DISPLAY=$disp xdotool search --class dosbox 2>/dev/null | tail -n 1 || true)
    [ -n "$win" ] && break
    kill -0 "$dpid" 2>/dev/null || break
    sleep 0.2
done
if [ -z "$win" ]; then
    echo "dovikx.sh: no DOSBox window; its output:"
    cat "$work/dosbox.log"
    exit 1
fi

shot() {  # shot NAME: picture of the DOSBox window
    DISPLAY=$disp import -window "$win" "$work/$1.png"
    [ -z "$shots" ] || cp "$work/$1.png" "$shots/"
}
# The lit cells of a picture as "left top right bottom" (1-based columns and
# rows); with a row and two columns, the lit columns of that row strictly
# between them (the text inside a frame) as "left right".
lit_cells() {
    python3 - "$@" <<'EOF'
import subprocess, sys
ppm = subprocess.run(["convert", sys.argv[1], "-depth", "8", "ppm:-"], capture_output=True, check=True).stdout
parts = ppm.split(maxsplit=4)  # P6, width, height, maxval, RGB bytes
w, h, data = int(parts[1]), int(parts[2]), parts[4]
cw = 9 if w % 720 == 0 else 8
cell_w = cw * max(1, w // (80 * cw))
cell_h = 16 * max(1, h // 400)
lit = set()
for y in range(h):
    row = data[3 * w * y: 3 * w * (y + 1)]
    for x in range(w):
        if max(row[3 * x: 3 * x + 3]) > 64:
            lit.add((x // cell_w + 1, y // cell_h + 1))
if len(sys.argv) > 2:
    r, a, b = map(int, sys.argv[2:5])
    cols = sorted(c for (c, y) in lit if y == r and a < c < b)
    print(f"{cols[0]} {cols[-1]}" if cols else "none")
elif not lit:
    print("none")
else:
    print(min(c for c, _ in lit), min(y for _, y in lit), max(c for c, _ in lit), max(y for _, y in lit))
EOF
}

fail=0
expect_lit() {  # expect_lit PICTURE "l t r b" WHAT
    got=$(lit_cells "$work/$1.png")
    if [ "$got" = "$2" ]; then
        echo "$3: lit cells $got as expected"
    else
        echo "$3: lit cells $got, expected $2"
        fail=1
    fi
}
expect_text() {  # expect_text PICTURE ROW FRAME_LEFT FRAME_RIGHT "first last" WHAT
    got=$(lit_cells "$work/$1.png" "$2" "$3" "$4")
    if [ "$got" = "$5" ]; then
        echo "$6: text in columns $got as expected"
    else
        echo "$6: text in columns $got, expected $5"
        fail=1
    fi
}

# Takes pictures (for up to 60 s: DOSBox's start-up takes its time on a
# loaded machine) until one shows exactly the lit cells given and, for each
# "ROW LEFT RIGHT EXPECTED" that follows, that text; the checks below then
# report on the last picture taken.
wait_for() {  # wait_for PICTURE "l t r b" ["row left right first last"]...
    local pic=$1 rect=$2 ok t
    shift 2
    local texts=("$@") w
    for _ in $(seq 200); do
        shot "$pic"
        ok=1
        if [ "$(lit_cells "$work/$pic.png")" != "$rect" ]; then
            ok=0
        else
            for t in "${texts[@]}"; do
                read -r -a w <<<"$t"
                [ "$(lit_cells "$work/$pic.png" "${w[0]}" "${w[1]}" "${w[2]}")" = "${w[3]} ${w[4]}" ] || { ok=0; break; }
            done
        fi
        [ $ok = 1 ] && return 0
        sleep 0.2
    done
    return 0
}
key() {  # key: one key typed into DOSBox (XTEST, to the window under the pointer)
    DISPLAY=$disp xdotool mousemove --window "$win" 100 100 windowfocus --sync "$win" key x 2>/dev/null ||
        DISPLAY=$disp xdotool mousemove --window "$win" 100 100 key x
}

# Sign-on (22, 10, 58, 15), ended by a key once it is photographed; then the
# wrong-system window (12, 9, 68, 14) for up to 30 seconds.
wait_for signon "22 10 58 15" "12 22 58 30 49" "13 22 58 24 53"
expect_lit signon "22 10 58 15" "sign-on"
expect_text signon 11 22 58 "none" "sign-on row 2"
expect_text signon 12 22 58 "30 49" "sign-on row 3 (dovikx.exe  01/11/97)"
expect_text signon 13 22 58 "24 53" "sign-on row 4 (the copyright notice)"
expect_text signon 14 22 58 "none" "sign-on row 5"
key
wait_for wrong_system "12 9 68 14" "11 12 68 14 65" "12 12 68 14 44"
expect_lit wrong_system "12 9 68 14" "wrong-system window"
expect_text wrong_system 11 12 68 "14 65" "wrong-system row 3"
expect_text wrong_system 12 12 68 "14 44" "wrong-system row 4 (the prompt; the bells write nothing)"

key
for _ in $(seq 300); do [ -e "$work/result.txt" ] || [ -e "$work/RESULT.TXT" ] && break; sleep 0.1; done
if [ -e "$work/result.txt" ] || [ -e "$work/RESULT.TXT" ]; then
    echo "dovikx ended on the key"
else
    echo "dovikx did not end within 30 seconds of the key"
    fail=1
fi
exit $fail
