#!/usr/bin/env bash
# Loads the machine for measurements: N processes that only spin, for
# SECONDS (or until this script is ended), then none is left behind.
#
#   scripts/busy.sh N SECONDS
set -euo pipefail
n=${1:?usage: busy.sh N SECONDS}
secs=${2:?usage: busy.sh N SECONDS}
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true' EXIT
trap 'exit 0' TERM INT
for _ in $(seq "$n"); do
    bash -c 'while :; do :; done' &
    pids+=($!)
done
sleep "$secs" &
pids+=($!)
wait $!
