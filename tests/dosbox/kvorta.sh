#!/usr/bin/env bash
# kvorta on a real DOS (DOSBox, headless): its output is redirected into
# kvorta.bat, DOSBox's own command interpreter calls that file, and the three
# variables and kvorta's exit code are written to a file and checked here.
set -euo pipefail
# shellcheck source=tests/dosbox/run_dosbox.sh
. "$(dirname "${BASH_SOURCE[0]}")/run_dosbox.sh"
exe=${1:?usage: kvorta.sh path/to/kvorta.exe}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$exe" "$work/KVORTA.EXE"
# Exit codes are read with IF ERRORLEVEL ... GOTO: DOSBox's shell opens a
# redirection even inside an IF whose condition is false.
printf '%s\r\n' \
  '@echo off' \
  'kvorta > kvorta.bat' \
  'if errorlevel 1 goto failed' \
  'call kvorta.bat' \
  'echo code=0> result.txt' \
  'echo drive=%DRIVENOW%>> result.txt' \
  'echo free=%DISKFREE%>> result.txt' \
  'echo room=%DISKROOM%>> result.txt' \
  'goto end' \
  ':failed' \
  'echo code=1> result.txt' \
  ':end' \
  'exit' > "$work/RUN.BAT"
home=$(mktemp -d)
trap 'rm -rf "$work" "$home"' EXIT
run_dosbox "$home" "$work" -c "mount c $work -freesize 20" -c "c:" -c "run.bat" || exit 1
result=$(find "$work" -maxdepth 1 -iname result.txt | head -n 1)
[ -n "$result" ] || { echo "DOSBox produced no result file"; ls -l "$work"; exit 1; }
tr -d '\r' < "$result" > "$work/r"
cat "$work/r"
grep -qx 'code=0' "$work/r" || { echo "kvorta did not end with exit code 0"; exit 1; }
grep -qx 'drive=C:' "$work/r" || { echo "DRIVENOW is not C:"; exit 1; }
free=$(sed -n 's/^free=\([0-9][0-9]*\) KB$/\1/p' "$work/r")
[ -n "$free" ] || { echo "DISKFREE is not '<bytes> KB'"; exit 1; }
band=$(( free >= 32000000 ? 32 : free / 1000000 ))
grep -qx "room=$band MB" "$work/r" || { echo "DISKROOM does not match DISKFREE=$free (band $band)"; exit 1; }
# -freesize 20 gives about 20 MB: the band must say so.
[ "$band" -ge 19 ] && [ "$band" -le 21 ] || { echo "band $band is not about 20 MB"; exit 1; }
bat=$(find "$work" -maxdepth 1 -iname kvorta.bat)
# The file DOS wrote, byte for byte: CR LF line ends, the rules of code 205,
# and the 69-character remark line with no line end.
rule=$(printf '\xcd%.0s' $(seq 32))
{
  printf '@echo off\r\n:\r\n:%s\r\n:Holmvark\r\n:%s\r\n' "$rule" "$rule"
  printf 'set DRIVENOW=C:\r\nset DISKFREE=%s KB\r\nset DISKROOM=%s MB\r\n' "$free" "$band"
  printf ':\r\n:END\r\nrem Filetype: Holmvark [7.51] (11/01/95)\r\nrem Filename: kvorta.bat\r\n'
  printf '%-69s' 'rem Copyright (c) 2026 Multiport Support Tools'
} > "$work/want"
cmp "$work/want" "$bat" || { echo "kvorta.bat differs from the script expected"; xxd "$bat" | tail -n 8; exit 1; }
echo "kvorta.bat: $(stat -c %s "$bat") bytes, as expected"
