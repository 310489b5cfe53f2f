#!/usr/bin/env bash
# fwload on a real DOS (DOSBox, headless) without C:\MURLO.BIN: it must end
# with exit code 1 (so that a start-up batch file can tell), and it writes
# nothing through DOS output: its standard output, redirected, stays empty.
set -euo pipefail
# shellcheck source=tests/dosbox/run_dosbox.sh
. "$(dirname "${BASH_SOURCE[0]}")/run_dosbox.sh"
exe=${1:?usage: fwload.sh path/to/fwload.exe}
work=$(mktemp -d)
home=$(mktemp -d)
trap 'rm -rf "$work" "$home"' EXIT
cp "$exe" "$work/FWLOAD.EXE"
printf '%s\r\n' \
  '@echo off' \
  'fwload > out.txt' \
  'if errorlevel 4 goto other' \
  'if errorlevel 3 goto three' \
  'if errorlevel 2 goto two' \
  'if errorlevel 1 goto one' \
  'echo code=0> result.txt' \
  'goto end' \
  ':one' \
  'echo code=1> result.txt' \
  'goto end' \
  ':two' \
  'echo code=2> result.txt' \
  'goto end' \
  ':three' \
  'echo code=3> result.txt' \
  'goto end' \
  ':other' \
  'echo code=other> result.txt' \
  ':end' \
  'exit' > "$work/RUN.BAT"
run_dosbox "$home" "$work" -c "mount c $work -freesize 20" -c "c:" -c "run.bat" -c "exit" || exit 1
result=$(find "$work" -maxdepth 1 -iname result.txt | head -n 1)
[ -n "$result" ] || { echo "DOSBox produced no result file"; ls -l "$work"; exit 1; }
tr -d '\r' < "$result" > "$work/r"
cat "$work/r"
grep -qx 'code=1' "$work/r" || { echo "fwload without its image did not end with exit code 1"; exit 1; }
out=$(find "$work" -maxdepth 1 -iname out.txt | head -n 1)
[ -n "$out" ] || { echo "the redirection made no file"; exit 1; }
[ "$(stat -c %s "$out")" -eq 0 ] || { echo "fwload wrote to standard output:"; cat "$out"; exit 1; }
echo "fwload: exit code 1, nothing on standard output"
