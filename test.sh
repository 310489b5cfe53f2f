#!/usr/bin/env bash
# Sets everything up and runs every test; a summary at the end.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh
log=build/Testing/test.log
mkdir -p build/Testing
start=$(date +%s)
set +e
# The log keeps ctest's lines; the terminal gets them without the dot leaders.
ctest --test-dir build --output-on-failure -j"$(nproc)" 2>&1 | tee "$log" | sed -u -E 's/ \.{3,} +/  /'
rc=${PIPESTATUS[0]}
set -e
passed=$(grep -cE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed' "$log" || true)
failed=$(grep -cE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .*(\*\*\*Failed|\*\*\*Exception|\*\*\*Timeout|Not Run)' "$log" || true)
skipped=$(grep -cE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .*\*\*\*Skipped' "$log" || true)
echo
grep -E '\*\*\*Skipped' "$log" | sed -E 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+).*/skipped: \1/' || true
grep -E '\*\*\*(Failed|Exception|Timeout)' "$log" | sed -E 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+).*/failed:  \1/' || true
echo "test.sh: $(( $(date +%s) - start )) s, the whole log in $log"
echo "summary: $passed passed, $failed failed, $skipped skipped"
exit $rc
