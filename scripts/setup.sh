#!/usr/bin/env bash
# Installs what the build and the tests need (Debian packages) and builds
# into build/.  Safe to run again: it installs only what is missing.
# Progress goes to standard error.
#
#   scripts/setup.sh                 everything: every package, the whole build
#   scripts/setup.sh --for run T...  what simpc needs to run a program: no
#                                    test tools; builds only the targets T
#   scripts/setup.sh --for dos       only the DOS programs and their
#                                    distribution (MPT_SIMPC=OFF, no emulator)
#
# MPT_BUILD_DIR: the build directory (default build/).
set -euo pipefail
cd "$(dirname "$0")/.."

mode=all
targets=()
while [ $# -gt 0 ]; do
    case $1 in
    --for) mode=${2:?--for needs run, dos or all}; shift 2 ;;
    -*) echo "setup: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
    esac
done

# The DOS programs and their distribution (zip, diskette image).
dos_packages=(build-essential cmake g++ g++-multilib binutils make mtools zip)
# The simulated PC: the emulator, JSON, its command-line parser, the test library (configuring the
# tests needs it), zlib and the console font of simpc --png.
simpc_packages=(pkg-config libunicorn-dev libcapstone-dev nlohmann-json3-dev libcli11-dev libgtest-dev
                zlib1g-dev console-setup-linux)
# Tools the tests call: DOSBox under a virtual X display and its
# screenshots, the terminal test, xxd on a failure.
test_packages=(dosbox xvfb imagemagick tmux xdotool python3 xxd)

case $mode in
dos) packages=("${dos_packages[@]}") ;;
run) packages=("${dos_packages[@]}" "${simpc_packages[@]}") ;;
all) packages=("${dos_packages[@]}" "${simpc_packages[@]}" "${test_packages[@]}") ;;
*) echo "setup: --for takes run, dos or all" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}" >&2
    sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    # env after sudo: sudo's reset of the environment would drop it.
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q >&2
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" </dev/null >&2
fi

build=${MPT_BUILD_DIR:-build}
simpc=ON
[ "$mode" = dos ] && simpc=OFF
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if [ ! -f "$build/CMakeCache.txt" ] || ! grep -qx "MPT_SIMPC:BOOL=$simpc" "$build/CMakeCache.txt"; then
    echo "setup: configuring $build/ (MPT_SIMPC=$simpc)" >&2
fi
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMPT_SIMPC=$simpc >"$log" 2>&1 || { cat "$log" >&2; exit 1; }

make=(cmake --build "$build" -j"${MPT_JOBS:-$(nproc)}")
[ ${#targets[@]} -eq 0 ] || make+=(--target "${targets[@]}")
echo "setup: building ${targets[*]:-everything}" >&2
# Each step of the build shows as one line; on a failure the compiler's
# messages follow.
set +e
"${make[@]}" 2>&1 | tee "$log" |
    grep --line-buffered -E '^\[ *[0-9]+%\] (Building|Linking|DOS|dist|picture)|warning' | sed -u 's/^/setup: /' >&2
rc=${PIPESTATUS[0]}
set -e
if [ "$rc" -ne 0 ]; then
    grep -v '^\[ *[0-9]*%\]' "$log" >&2 || true
    echo "setup: the build failed" >&2
    exit 1
fi
