#!/usr/bin/env bash
# Sets everything up and runs every test; a summary at the end.
# MPT_JOBS: compile jobs of the build, and tests at once (default $(nproc)).
# MPT_HEARTBEAT: seconds without a line from a suite after which it says
# which of its tests are still running, and for how long (scripts/heartbeat.sh).
set -euo pipefail
cd "$(dirname "$0")"
start=$(date +%s)
. scripts/heartbeat.sh
# Both build trees: build/, and build-sanitize/, where the same host code is
# built with ASan and UBSan; the same suite runs in both, any sanitizer
# report fails its test.
scripts/setup.sh --sanitize
# Tests at once: MPT_JOBS in all, shared between the two suites; without it
# $(nproc) in each (many of them wait on real time: DOSBox, terminals).
if [ -n "${MPT_JOBS:-}" ]; then
    sanitize_jobs=$((MPT_JOBS / 2 > 0 ? MPT_JOBS / 2 : 1))
    plain_jobs=$((MPT_JOBS - sanitize_jobs > 0 ? MPT_JOBS - sanitize_jobs : 1))
else
    plain_jobs=$(nproc) sanitize_jobs=$(nproc)
fi
# heartbeat: ctest's lines from standard input to standard output as they
# come; when none came for heartbeat_s seconds, one more line naming the
# tests still running (ctest's "Start" lines without their result line),
# the longest first, with their seconds so far.  read's timeout is the only
# clock: nothing runs beside it, and it ends with its input.
heartbeat() {
    local line part= rc name n=0 quiet=0
    local -A since=() slot=()
    local -a running=()
    while :; do
        IFS= read -r -t "$heartbeat_s" line && rc=0 || rc=$?
        if [ "$rc" -gt 128 ]; then  # the timeout: a partial line is kept for the rest of it
            part+=$line quiet=$((quiet + heartbeat_s))
            line="still running, $quiet s without a line:"
            for name in "${running[@]}"; do line+=" $name ($((SECONDS - since[$name])) s),"; done
            [ ${#running[@]} -gt 0 ] && echo "${line%,}" || echo "$line no test"
            continue
        fi
        line=$part$line part= quiet=0
        [ "$rc" = 0 ] || [ -n "$line" ] || break
        printf '%s\n' "$line"
        if [[ $line =~ ^\ *Start\ +[0-9]+:\ (.+)$ ]]; then
            name=${BASH_REMATCH[1]}
            since[$name]=$SECONDS slot[$name]=$n
            running[n++]=$name
        elif [[ $line =~ ^\ *[0-9]+/[0-9]+\ Test\ +\#[0-9]+:\ ([^ ]+)\  ]] && [ -n "${slot[${BASH_REMATCH[1]}]:-}" ]; then
            name=${BASH_REMATCH[1]}
            unset "running[${slot[$name]}]" "slot[$name]" "since[$name]"
        fi
        [ "$rc" = 0 ] || break
    done
}
# run DIR PREFIX JOBS: the whole suite of one build directory; the log keeps
# ctest's lines, the terminal gets them without the dot leaders, after the
# prefix, with the heartbeat's lines among them.  Its exit code goes to
# DIR/Testing/rc.
run() {
    local log=$1/Testing/test.log
    mkdir -p "$1/Testing"
    set +e
    ctest --test-dir "$1" --output-on-failure -j"$3" 2>&1 | tee "$log" | heartbeat | sed -u -E "s/ \.{3,} +/  /; s/^/$2/"
    echo "${PIPESTATUS[0]}" >"$1/Testing/rc"
}
# count DIR: its results added to the totals, the names of the failed and
# skipped tests to the notes.
count() {
    local log=$1/Testing/test.log
    passed=$((passed + $(grep -cE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed' "$log" || true)))
    failed=$((failed + $(grep -cE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .*(\*\*\*Failed|\*\*\*Exception|\*\*\*Timeout|Not Run)' "$log" || true)))
    skipped=$((skipped + $(grep -cE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .*\*\*\*Skipped' "$log" || true)))
    grep -E '\*\*\*Skipped' "$log" | sed -E "s#^ *[0-9]+/[0-9]+ Test +\#[0-9]+: ([^ ]+).*#skipped: \\1 ($1)#" >>"$notes" || true
    grep -E '\*\*\*(Failed|Exception|Timeout)' "$log" | sed -E "s#^ *[0-9]+/[0-9]+ Test +\#[0-9]+: ([^ ]+).*#failed:  \\1 ($1)#" >>"$notes" || true
    [ "$(cat "$1/Testing/rc" 2>/dev/null)" = 0 ]
}
passed=0 failed=0 skipped=0 status=0
notes=$(mktemp)
trap 'rm -f "$notes"' EXIT
# Both suites at once: the tests keep no shared state (each has its own
# files, display, DOSBox and terminal server), and the long sanitizer cases
# then run beside the short ones of the plain build.
echo "test.sh: the suites of build/ and of build-sanitize/ (lines marked 'sanitize:') at once" >&2
run build "" "$plain_jobs" &
UBSAN_OPTIONS=print_stacktrace=1 run build-sanitize "sanitize: " "$sanitize_jobs" &
wait
count build || status=1
count build-sanitize || status=1
echo
cat "$notes"
echo "test.sh: $(( $(date +%s) - start )) s, the logs in build/Testing/test.log and build-sanitize/Testing/test.log"
echo "summary: $passed passed, $failed failed, $skipped skipped"
exit $status
