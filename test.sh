#!/usr/bin/env bash
# Sets everything up and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh
# The sanitizer build: the same host code with ASan and UBSan in a second
# build directory; the same suite runs there, any report fails its test.
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSIMPC_SANITIZE=ON >/dev/null
cmake --build build-sanitize -j"$(nproc)"
status=0
ctest --test-dir build --output-on-failure -j"$(nproc)" || status=1
UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-sanitize --output-on-failure -j"$(nproc)" || status=1
exit $status
