#!/usr/bin/env bash
# Sets everything up and runs a program of the suite in the simulated PC with
# its default scenario.  ./run.sh [PROGRAM] [simpc options...]
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh >/dev/null
program=${1:-kvorta}
shift || true
exec build/simpc "$program" "$@"
