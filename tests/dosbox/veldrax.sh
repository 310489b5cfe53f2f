#!/usr/bin/env bash
# VELDRAX on a real DOS (DOSBox, headless): every command line of the table
# in tests/fixtures/veldrax_command_lines.txt is run by DOSBox's own command
# interpreter with standard output redirected into a file; its ERRORLEVEL
# is noted by the batch file.  The help and both parameter errors must come
# out byte for byte as in the simulated PC; a command line that gets past
# the options meets plain DOS, so it must give the wrong-system message and
# exit code 1.
set -euo pipefail
# shellcheck source=tests/dosbox/run_dosbox.sh
. "$(dirname "${BASH_SOURCE[0]}")/run_dosbox.sh"
exe=${1:?usage: veldrax.sh path/to/VELDRAX.EXE path/to/veldrax_command_lines.txt}
table=${2:?usage: veldrax.sh path/to/VELDRAX.EXE path/to/veldrax_command_lines.txt}
work=$(mktemp -d)
home=$(mktemp -d)
trap 'rm -rf "$work" "$home"' EXIT
cp "$exe" "$work/VELDRAX.EXE"

kinds=() tails=()
while IFS= read -r line; do
  case "$line" in ''|'#'*) continue ;; esac
  kinds+=("${line%% *}")
  if [[ "$line" == *' '* ]]; then tails+=("${line#* }"); else tails+=(""); fi
done < "$table"
[ ${#kinds[@]} -ge 25 ] || { echo "too few command lines in $table"; exit 1; }

# Exit codes are read with IF ERRORLEVEL ... GOTO: DOSBox's shell opens a
# redirection even inside an IF whose condition is false.
{
  printf '@echo off\r\n'
  for i in "${!kinds[@]}"; do
    printf 'VELDRAX %s > O%d.TXT\r\n' "${tails[$i]}" "$i"
    printf 'if errorlevel 2 goto x%d\r\nif errorlevel 1 goto y%d\r\n' "$i" "$i"
    printf 'echo c%d=0 >> CODES.TXT\r\ngoto n%d\r\n' "$i" "$i"
    printf ':x%d\r\necho c%d=2 >> CODES.TXT\r\ngoto n%d\r\n' "$i" "$i" "$i"
    printf ':y%d\r\necho c%d=1 >> CODES.TXT\r\n:n%d\r\n' "$i" "$i" "$i"
  done
  printf 'echo done >> CODES.TXT\r\nexit\r\n'
} > "$work/RUN.BAT"

run_dosbox "$home" "$work" -c "mount c $work" -c "c:" -c "run.bat" || exit 1

codes=$(find "$work" -maxdepth 1 -iname codes.txt | head -n 1)
[ -n "$codes" ] || { echo "DOSBox produced no result file"; ls -l "$work"; exit 1; }
tr -d '\r' < "$codes" | sed 's/ *$//' > "$work/codes"
grep -qx done "$work/codes" || { echo "the batch file did not run to its end"; cat "$work/codes"; exit 1; }

want() {
  printf '\r\nVELDRAX.EXE (C) 2026 Multiport Tools \r\n'
  printf 'Diagnostic Utility for Veldrane Multiports on IMS REAL/32 & MDOS (5.00\xc4\xc47.51)   \r\n'
  printf 'Counters, flow control and line state of each port.\r\n'
  case "$1" in
    help) printf 'Parameters:\r\n  /H: Display this message.\r\n  /l: Display line state.\r\n'
          printf '      DANGER: Do not select if data is being transmitted. Channel may freeze.\r\n'
          printf '  /x: Delay x seconds between screen updates.\r\n      Legal values are 1 through 255.\r\n' ;;
    error1) printf 'ERROR: Error in paramter list. For help VELDRAX /H  \a\r\n' ;;
    error2) printf 'ERROR: Error in paramter list. For help type VELDRAX /H.\a\r\n' ;;
    *) printf 'ERROR: This program must be run on IMS REAL/32 or MDOS (5.00\xc4\xc47.51)  \r\n' ;;
  esac
}

failed=0
for i in "${!kinds[@]}"; do
  kind=${kinds[$i]}
  case "$kind" in help) code=0 ;; *) code=1 ;; esac
  out=$(find "$work" -maxdepth 1 -iname "o$i.txt" | head -n 1)
  want "$kind" > "$work/want"
  if [ -z "$out" ] || ! cmp -s "$work/want" "$out"; then
    echo "VELDRAX ${tails[$i]}: standard output differs from the $kind text"
    [ -n "$out" ] && xxd "$out" | tail -n 4
    failed=1
  fi
  grep -qx "c$i=$code" "$work/codes" || {
    echo "VELDRAX ${tails[$i]}: exit code $(grep "^c$i=" "$work/codes" || echo none), want $code"
    failed=1
  }
done
[ $failed -eq 0 ] || exit 1
echo "${#kinds[@]} command lines: standard output and exit codes as expected"
