#!/usr/bin/env bash
# mpsnap on a real DOS (DOSBox, headless), run by DOSBox's own command
# interpreter:
#   - plain DOS, no multiuser system: exit code 2, and a capture file that
#     simpc --capture-info reads, listing DOSBox's own device chain (from
#     DOS's NUL device: NUL, CON ...) and its DOS version;
#   - a diskette that fills up (a 160 KB image, mounted as A:, with one
#     cluster of 512 bytes left; on plain DOS a capture is 18 bytes more a
#     capture, so /N:30 outgrows it): exit code 3, and no file left on it.
#     (A diskette with no cluster free at all is no test here: DOSBox then
#     takes the first write of a new file without complaint.)  mpsnap waits
#     its intervals by the BIOS tick count, so that run comes after a few
#     bytes of program that set the timer's channel 0 to tick 64 times as
#     often: its one-second intervals take a 64th of a second of real time
#     (the first run's capture, whose DOS date is checked, is taken before).
set -euo pipefail
# shellcheck source=tests/dosbox/run_dosbox.sh
. "$(dirname "${BASH_SOURCE[0]}")/run_dosbox.sh"
simpc=${1:?usage: mpsnap.sh path/to/simpc path/to/mpsnap.exe}
exe=${2:?usage: mpsnap.sh path/to/simpc path/to/mpsnap.exe}
work=$(mktemp -d)
home=$(mktemp -d)
trap 'rm -rf "$work" "$home"' EXIT
cp "$exe" "$work/MPSNAP.EXE"

# The diskette: one file that takes every free byte but one cluster.
img=$work/full.img
mformat -C -f 160 -i "$img" ::
free=$(mdir -i "$img" :: | sed -n 's/^ *[0-9]* *file.*$//; s/^ *\([0-9][0-9 ]*\) bytes free.*$/\1/p' | tr -d ' ')
[ -n "$free" ] || { echo "cannot tell the diskette's free space"; mdir -i "$img" ::; exit 1; }
head -c "$((free - 512))" /dev/zero > "$work/fill.bin"
mcopy -i "$img" "$work/fill.bin" ::FILL.BIN
rm "$work/fill.bin"
left=$(mdir -i "$img" :: | sed -n 's/^ *\([0-9][0-9 ]*\) bytes free.*$/\1/p' | tr -d ' ')
[ "$left" = 512 ] || { echo "the diskette has $left bytes free, not 512"; exit 1; }

# FAST.COM: mov al,36h; out 43h,al (channel 0, low byte then high, mode 3);
# mov al,0; out 40h,al; mov al,4; out 40h,al (a divisor of 400h, a 64th of
# the BIOS's 10000h); mov ax,4C00h; int 21h.  DOSBox's BIOS counts a tick
# on each interrupt of channel 0, as a PC's does.
printf '\xb0\x36\xe6\x43\xb0\x00\xe6\x40\xb0\x04\xe6\x40\xb8\x00\x4c\xcd\x21' > "$work/FAST.COM"

# Exit codes are read with IF ERRORLEVEL ... GOTO: DOSBox's shell opens a
# redirection even inside an IF whose condition is false.
printf '%s\r\n' \
  '@echo off' \
  'MPSNAP > OUT.TXT' \
  'if errorlevel 3 goto p3' \
  'if errorlevel 2 goto p2' \
  'echo plain=other> CODES.TXT' \
  'goto full' \
  ':p3' \
  'echo plain=3> CODES.TXT' \
  'goto full' \
  ':p2' \
  'echo plain=2> CODES.TXT' \
  ':full' \
  'FAST' \
  'MPSNAP /N:30 A:\SNAP.DAT > FULL.TXT' \
  'if errorlevel 3 goto f3' \
  'echo full=other>> CODES.TXT' \
  'goto end' \
  ':f3' \
  'echo full=3>> CODES.TXT' \
  ':end' \
  'echo done>> CODES.TXT' \
  'exit' > "$work/RUN.BAT"

# The diskette image lies in the mounted directory: its changes show the
# captures' progress to run_dosbox's bound.
run_dosbox "$home" "$work" -c "mount c $work" -c "imgmount a $img -t floppy" -c "c:" -c "run.bat" || exit 1

codes=$(find "$work" -maxdepth 1 -iname codes.txt | head -n 1)
[ -n "$codes" ] || { echo "DOSBox produced no result file"; ls -l "$work"; exit 1; }
tr -d '\r' < "$codes" > "$work/codes"
cat "$work/codes"
grep -qx done "$work/codes" || { echo "the batch file did not run to its end"; exit 1; }
out=$(find "$work" -maxdepth 1 -iname out.txt | head -n 1)
tr -d '\r' < "$out" > "$work/out"
cat "$work/out"
grep -qx 'plain=2' "$work/codes" || { echo "MPSNAP on plain DOS did not end with exit code 2"; exit 1; }
grep -q 'not IMS REAL/32 or MDOS' "$work/out" || { echo "MPSNAP did not say it found plain DOS"; exit 1; }

dat=$(find "$work" -maxdepth 1 -iname mpsnap.dat | head -n 1)
[ -n "$dat" ] || { echo "MPSNAP left no MPSNAP.DAT on plain DOS"; exit 1; }
"$simpc" --capture-info "$dat" > "$work/info" || { echo "simpc --capture-info refused the file"; cat "$work/info"; exit 1; }
cat "$work/info"
grep -q 'plain DOS' "$work/info" || { echo "the capture does not say plain DOS"; exit 1; }
grep -q "device chain from DOS's NUL device" "$work/info" || { echo "no chain from DOS's NUL device"; exit 1; }
grep -Eq '^ +[0-9]+  [0-9A-F]{4}:[0-9A-F]{4}  NUL ' "$work/info" || { echo "DOSBox's NUL device is not in the chain"; exit 1; }
grep -Eq '^ +[0-9]+  [0-9A-F]{4}:[0-9A-F]{4}  CON ' "$work/info" || { echo "DOSBox's CON device is not in the chain"; exit 1; }
grep -q 'complete' "$work/info" || { echo "the capture is not complete"; exit 1; }
# The DOS date of the capture: DOSBox's, which is the host's (today's, or
# yesterday's for a run across midnight).
grep -Eq "^capture 1: ($(date +%Y-%m-%d)|$(date -d yesterday +%Y-%m-%d)) [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{2}, " "$work/info" ||
  { echo "the capture's DOS date is not the day's"; exit 1; }
size=$(stat -c %s "$dat")
grep -q "MPSNAP.DAT: 1 capture, $size bytes" "$work/out" || { echo "the size reported is not the file's ($size)"; exit 1; }

tr -d '\r' < "$(find "$work" -maxdepth 1 -iname full.txt)"
grep -qx 'full=3' "$work/codes" || { echo "MPSNAP on a full diskette did not end with exit code 3"; exit 1; }
if mdir -i "$img" ::SNAP.DAT >/dev/null 2>&1; then
  echo "MPSNAP left A:\\SNAP.DAT on the full diskette"
  mdir -i "$img" ::
  exit 1
fi
echo "plain DOS: exit 2, $size bytes read by --capture-info; a full diskette: exit 3, no file"
