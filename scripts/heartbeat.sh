# shellcheck shell=bash
# Sourced by scripts/setup.sh and test.sh: the seconds without a line after
# which either says what is still at work (the compiles and links of the
# build, the tests still running).  MPT_HEARTBEAT sets it; the default, 9,
# keeps every silence of a loaded machine under 10 s.
heartbeat_s=${MPT_HEARTBEAT:-9}
case $heartbeat_s in
''|0|*[!0-9]*) echo "${0##*/}: MPT_HEARTBEAT=$heartbeat_s is not a number of seconds (1 or more)" >&2; exit 2 ;;
esac
