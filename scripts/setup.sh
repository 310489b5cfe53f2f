#!/usr/bin/env bash
# Installs what the build and the tests need (Debian packages) and builds
# into build/.  Safe to run again: it installs only what is missing, and
# configures a tree again only for other options (its build reconfigures it
# when a CMake file changed).
# Progress goes to standard error.
#
#   scripts/setup.sh                 everything: every package, the whole build
#   scripts/setup.sh --for run T...  what simpc needs to run a program: no
#                                    test tools; builds only the targets T
#   scripts/setup.sh --for dos       only the DOS programs and their
#                                    distribution (MPT_SIMPC=OFF, no emulator)
#   scripts/setup.sh --sanitize      everything, and the sanitizer build in
#                                    build-sanitize/ beside it (test.sh): both
#                                    trees built at once, sharing one pool of
#                                    MPT_JOBS compile jobs
#
# MPT_BUILD_DIR: the build directory (default build/; not with --sanitize).
# MPT_JOBS: compile jobs of a build (default $(nproc)).
set -euo pipefail
cd "$(dirname "$0")/.."

mode=all
targets=()
sanitize=no
while [ $# -gt 0 ]; do
    case $1 in
    --for) mode=${2:?--for needs run, dos or all}; shift 2 ;;
    --sanitize) sanitize=yes; shift ;;
    -*) echo "setup: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
    esac
done

# The DOS programs and their distribution (zip, diskette image); ccache
# for the host compiles.
dos_packages=(build-essential cmake g++ g++-multilib binutils make mtools zip ccache)
# The simulated PC: the emulator, JSON, its command-line parser, the test library (configuring the
# tests needs it) and zlib.  The console fonts of simpc --png come from Debian's
# console-setup-linux, unpacked into .deps/ without installing it (installed, it
# would configure the keyboard and console of the whole system).
# The emulator is not among them: see the emulator below.
simpc_packages=(pkg-config libcapstone-dev nlohmann-json3-dev libcli11-dev libgtest-dev zlib1g-dev)
# Tools the tests call: DOSBox under a virtual X display and its
# screenshots, the terminal test, xxd on a failure; the diagnosis report
# opened in a headless browser (its print drawn by pdftoppm and read with
# numpy) and checked by an HTML parser.
test_packages=(dosbox xvfb imagemagick tmux xdotool python3 xxd chromium python3-html5lib poppler-utils python3-numpy)

case $mode in
dos) packages=("${dos_packages[@]}") ;;
run) packages=("${dos_packages[@]}" "${simpc_packages[@]}") ;;
all) packages=("${dos_packages[@]}" "${simpc_packages[@]}" "${test_packages[@]}") ;;
*) echo "setup: --for takes run, dos or all" >&2; exit 2 ;;
esac

dir=${MPT_BUILD_DIR:-build}
jobs=${MPT_JOBS:-$(nproc)}
case $jobs in
''|0|*[!0-9]*) echo "setup: MPT_JOBS=$jobs is not a number of jobs (1 or more)" >&2; exit 2 ;;
esac
if [ $sanitize = yes ] && [ "$dir" != build ]; then
    echo "setup: --sanitize builds into build/ and build-sanitize/ (MPT_BUILD_DIR=$dir)" >&2; exit 2
fi
mkdir -p "$dir"
apt_log=$dir/apt.log
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
# apt-get with its output in apt.log of the build directory: one line here for each of its
# steps and dpkg's (scripts/apt-progress.sed); the log follows on a failure.
apt() {
    # env after sudo: sudo's reset of the environment would drop it.
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -q -o Dpkg::Use-Pty=0 -o DPkg::Lock::Timeout=300 "$@" </dev/null 2>&1 |
        tee -a "$apt_log" | sed -u -n -E -f scripts/apt-progress.sed >&2 || true
    local rc=${PIPESTATUS[0]}
    if [ "$rc" -ne 0 ]; then
        tail -n 40 "$apt_log" >&2
        echo "setup: apt-get $1 failed (the whole output: $apt_log)" >&2
        exit 1
    fi
}
updated=no
apt_update() {
    [ $updated = yes ] && return
    echo "setup: apt-get update (output in $apt_log)" >&2
    apt update
    updated=yes
}

# One dpkg-query for every package (a name it does not know is missing too).
missing=()
installed=$'\n'$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)$'\n'
for p in "${packages[@]}"; do
    [[ $installed == *$'\n'"$p install ok installed"$'\n'* ]] || missing+=("$p")
done
# A tree configured before is configured again when packages were just
# installed (what CMake looks for may be among them).
configure=no
if [ ${#missing[@]} -gt 0 ]; then
    configure=yes
    : >"$apt_log"
    apt_update
    echo "setup: installing ${#missing[@]} packages: ${missing[*]}" >&2
    apt install -y --no-install-recommends "${missing[@]}"
fi

# The fonts of simpc --png: Debian's own when console-setup-linux is
# installed, otherwise unpacked from its package into .deps/consolefonts.
fonts=(FullGreek-VGA16.psf.gz Uni2-VGA16.psf.gz)
if [ "$mode" != dos ] && [ ! -f /usr/share/consolefonts/${fonts[1]} ] && [ ! -f .deps/consolefonts/${fonts[1]} ]; then
    apt_update
    echo "setup: unpacking the console fonts of console-setup-linux into .deps/consolefonts" >&2
    rm -rf .deps/fonts-deb && mkdir -p .deps/fonts-deb .deps/consolefonts
    (cd .deps/fonts-deb && apt-get download -q console-setup-linux >>"../../$apt_log" 2>&1) ||
        { tail -n 20 "$apt_log" >&2; echo "setup: cannot download console-setup-linux" >&2; exit 1; }
    dpkg-deb -x .deps/fonts-deb/console-setup-linux_*.deb .deps/fonts-deb/root
    for f in "${fonts[@]}"; do cp .deps/fonts-deb/root/usr/share/consolefonts/$f .deps/consolefonts/; done
    rm -rf .deps/fonts-deb
fi

# The emulator, libunicorn 2.1 or later (2.0 takes a slow path on every
# store the program makes): the system's when it has it installed or among
# its packages; otherwise the packages of the next Debian release (it needs
# nothing newer than the libc that Debian 12 has), fetched with apt-get
# through a package list of our own in .deps/apt (the system's sources and
# package lists stay as they are) and unpacked into .deps/unicorn, which
# CMakeLists.txt links with a run path.
unicorn_min=2.1
unicorn_release=trixie
unicorn_deps=.deps/unicorn
have_version() {  # have_version VERSION: VERSION is at least unicorn_min
    [ -n "$1" ] && dpkg --compare-versions "$1" ge "$unicorn_min" 2>/dev/null
}
unicorn_fetch() {
    local apt_dir=$PWD/.deps/apt site
    # The system's own Debian mirror, the one its release comes from.
    site=$(apt-get indextargets --format '$(SITE) $(RELEASE) $(COMPONENT)' 2>/dev/null |
        awk -v rel="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")" '$2 == rel && $3 == "main" { print $1; exit }')
    [ -n "$site" ] || { echo "setup: no Debian mirror among the system's package sources" >&2; exit 1; }
    echo "setup: fetching libunicorn $unicorn_min+ of Debian's $unicorn_release into $unicorn_deps (output in $apt_log)" >&2
    rm -rf "$apt_dir" "$unicorn_deps.new"
    mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/debs" "$unicorn_deps.new"
    echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $site $unicorn_release main" >"$apt_dir/sources.list"
    : >"$apt_dir/status"
    local opts=(-q -o Dir::Etc::SourceList="$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
                -o Dir::Etc::Preferences=/dev/null -o Dir::Etc::PreferencesParts=/dev/null
                -o Dir::State::Lists="$apt_dir/lists" -o Dir::State::Status="$apt_dir/status"
                -o Dir::Cache="$apt_dir/cache" -o APT::Sandbox::User=root)
    { apt-get "${opts[@]}" update && (cd "$apt_dir/debs" && apt-get "${opts[@]}" download libunicorn2t64 libunicorn-dev); } \
        >>"$apt_log" 2>&1 </dev/null ||
        { tail -n 20 "$apt_log" >&2; echo "setup: cannot download libunicorn from Debian's $unicorn_release" >&2; exit 1; }
    local deb version
    for deb in "$apt_dir"/debs/*.deb; do
        echo "setup:   fetched $(basename "$deb")" >&2
        dpkg-deb -x "$deb" "$unicorn_deps.new"
    done
    version=$(dpkg-deb -f "$apt_dir"/debs/libunicorn2t64_*.deb Version)
    have_version "$version" || { echo "setup: Debian's $unicorn_release has libunicorn $version, not $unicorn_min or later" >&2; exit 1; }
    # The headers and the shared library are what the build takes.
    rm -rf "$unicorn_deps.new/usr/share" "$unicorn_deps.new"/usr/lib/*/libunicorn.a
    echo "$version" >"$unicorn_deps.new/VERSION"
    rm -rf "$unicorn_deps" "$apt_dir"
    mv "$unicorn_deps.new" "$unicorn_deps"
}
if [ "$mode" != dos ] && ! pkg-config --atleast-version=$unicorn_min unicorn 2>/dev/null &&
    ! have_version "$(cat $unicorn_deps/VERSION 2>/dev/null)"; then
    candidate=$(apt-cache policy libunicorn-dev 2>/dev/null | sed -n 's/^ *Candidate: //p')
    if have_version "$candidate"; then
        apt_update
        configure=yes
        echo "setup: installing libunicorn-dev $candidate" >&2
        apt install -y --no-install-recommends libunicorn-dev
    else
        unicorn_fetch
        configure=yes
    fi
fi

simpc=ON
[ "$mode" = dos ] && simpc=OFF
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# A tree configured with these options is not configured again: its build
# configures it again by itself when a CMake file has changed.
build_type=RelWithDebInfo
if [ ! -f "$dir/CMakeCache.txt" ] || ! grep -qx "MPT_SIMPC:BOOL=$simpc" "$dir/CMakeCache.txt"; then
    echo "setup: configuring $dir/ (MPT_SIMPC=$simpc)" >&2
    configure=yes
fi
grep -qx "CMAKE_BUILD_TYPE:STRING=$build_type" "$dir/CMakeCache.txt" 2>/dev/null &&
    { [ -f "$dir/Makefile" ] || [ -f "$dir/build.ninja" ]; } || configure=yes
if [ $configure = yes ]; then
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=$build_type -DMPT_SIMPC=$simpc >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
fi

if [ $sanitize = yes ]; then
    [ "$mode" = all ] && [ ${#targets[@]} -eq 0 ] || { echo "setup: --sanitize builds everything" >&2; exit 2; }
    [ -f build-sanitize/CMakeCache.txt ] || echo "setup: configuring build-sanitize/ (ASan and UBSan)" >&2
    # Its DOS programs and test cases are build/'s (MPT_BUILT_FROM in CMakeLists.txt).
    cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSIMPC_SANITIZE=ON -DMPT_BUILT_FROM="$PWD/build" \
        >"$log" 2>&1 ||
        { cat "$log" >&2; exit 1; }
fi

# Each step of the build shows as one line; on a failure the compiler's
# messages follow.  After MPT_HEARTBEAT seconds (scripts/heartbeat.sh) with
# no such line, one line tells what the compilers and linkers of this
# checkout are at.
progress='^(build[a-z-]*: )?\[ *[0-9]+%\] (Building|Linking|DOS|dist|picture)|warning'
. scripts/heartbeat.sh
# running: the sources being compiled and the files being linked now by
# the compiler drivers and linkers working in this checkout, after their
# build tree (the directory of the checkout they work in).
running() {
    local p comm cwd tree arg prev what src line=''
    local -A files=()
    local -a args
    for p in /proc/[0-9]*; do
        { read -r comm <"$p/comm"; } 2>/dev/null || continue
        case $comm in c++|g++|*-g++|*-g++-[0-9]*|ld|ld.bfd) ;; *) continue ;; esac
        cwd=$(readlink "$p/cwd" 2>/dev/null) || continue
        case $cwd/ in "$PWD"/*/*) ;; *) continue ;; esac
        tree=${cwd#"$PWD"/}; tree=${tree%%/*}
        { mapfile -d '' -t args <"$p/cmdline"; } 2>/dev/null || continue
        # A compile (-c) names its source last among its arguments (ccache
        # moves it there); a link names its output after -o.
        what='' src='' prev=''
        for arg in "${args[@]}"; do
            case $arg in *.cpp|*.cxx|*.S) src=${arg#"$PWD"/} ;; esac
            [ "$prev" = -o ] && what="linking ${arg##*/}"
            prev=$arg
        done
        case " ${args[*]} " in *" -c "*) what=$src ;; esac
        [ -n "$what" ] || continue
        case " ${files[$tree]:-} " in *" $what,"*) continue ;; esac
        files[$tree]+=" $what,"
    done
    for tree in build build-sanitize "${!files[@]}"; do
        [ -n "${files[$tree]:-}" ] || continue
        line+="; $tree:${files[$tree]%,}"
        unset "files[$tree]"
    done
    if [ -z "$line" ]; then
        echo "still building (no compile or link running: tests being listed, pictures drawn)"
    else
        echo "still building: ${line#; }"
    fi
}
# show PREFIX: the progress lines of the build's output on standard error
# after "setup: " and PREFIX, and a line from running() after each silence.
show() {
    local line='' part now last left wait
    last=${EPOCHREALTIME/./}
    while :; do
        now=${EPOCHREALTIME/./}
        left=$((heartbeat_s * 1000000 - (now - last)))
        if [ $left -le 0 ]; then
            echo "setup: $(running)" >&2
            last=$now
            continue
        fi
        printf -v wait '%d.%06d' $((left / 1000000)) $((left % 1000000))
        if IFS= read -r -t "$wait" part; then
            line+=$part
            if [[ $line =~ $progress ]]; then
                echo "setup: $1$line" >&2
                last=${EPOCHREALTIME/./}
            fi
            line=''
        elif [ $? -gt 128 ]; then
            line+=$part    # a silence in the middle of a line: the rest follows
        else
            [[ $line$part =~ $progress ]] && echo "setup: $1$line$part" >&2
            return 0
        fi
    done
}
makefiles() { grep -qx 'CMAKE_GENERATOR:INTERNAL=Unix Makefiles' "$1/CMakeCache.txt"; }
if [ $sanitize = yes ] && makefiles build && makefiles build-sanitize; then
    echo "setup: building everything in build/ and build-sanitize/" >&2
    # One make above both trees: their compiles share one job server, so
    # neither waits while the other has jobs to give.  build-sanitize/
    # links build/'s test cases: all of it but those links beside build/,
    # the rest after it.
    both=$(mktemp)
    trap 'rm -f "$log" "$both"' EXIT
    cat >"$both" <<'MAKE'
SHELL := /bin/bash
.SHELLFLAGS := -o pipefail -c
all: build build-sanitize
build:
	+$(MAKE) --no-print-directory -C $@ 2>&1 | sed -u 's|^|$@: |'
before-cases:
	+$(MAKE) --no-print-directory -C build-sanitize before_cases 2>&1 | sed -u 's|^|build-sanitize: |'
build-sanitize: build before-cases
	+$(MAKE) --no-print-directory -C $@ 2>&1 | sed -u 's|^|$@: |'
.PHONY: all build before-cases build-sanitize
MAKE
    build=(make --no-print-directory -j"$jobs" -f "$both")
else
    build=(cmake --build "$dir" -j"$jobs")
    [ ${#targets[@]} -eq 0 ] || build+=(--target "${targets[@]}")
    echo "setup: building ${targets[*]:-everything}" >&2
fi
set +e
"${build[@]}" 2>&1 | tee "$log" | show ""
rc=${PIPESTATUS[0]}
if [ "$rc" -eq 0 ] && [ $sanitize = yes ] && [ "${build[0]}" = cmake ]; then
    echo "setup: building build-sanitize/" >&2
    cmake --build build-sanitize -j"$jobs" 2>&1 | tee "$log" | show "build-sanitize: "
    rc=${PIPESTATUS[0]}
fi
set -e
if [ "$rc" -ne 0 ]; then
    grep -v -E '^(build[a-z-]*: )?\[ *[0-9]*%\]' "$log" >&2 || true
    echo "setup: the build failed" >&2
    exit 1
fi
