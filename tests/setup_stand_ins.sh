#!/usr/bin/env bash
# scripts/setup.sh and test.sh against stand-ins of the tools they call
# (apt-get, dpkg-query, sudo, cmake, make, ctest), in a copy of the scripts:
# every step of apt's and dpkg's output reaches standard error as one line,
# MPT_JOBS is the number of jobs of the build and of the tests (shared by
# the two suites), and a suite silent for MPT_HEARTBEAT seconds says which
# of its tests still run, its log and exit code left as ctest gave them.
set -euo pipefail
src=${1:?usage: setup_stand_ins.sh SOURCE_DIR}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "setup_stand_ins: $*"; exit 1; }

tree=$work/tree bin=$work/bin calls=$work/calls
mkdir -p "$tree/scripts" "$tree/.deps/consolefonts" "$bin"
cp "$src/test.sh" "$tree/"
cp "$src/scripts/setup.sh" "$src/scripts/apt-progress.sed" "$src/scripts/heartbeat.sh" "$tree/scripts/"
: >"$tree/.deps/consolefonts/Uni2-VGA16.psf.gz"
stand_in() {  # stand_in NAME BODY: a script NAME on the PATH that logs its arguments
    printf '#!/usr/bin/env bash\necho "%s $*" >>"%s"\n%s\n' "$1" "$calls" "$2" >"$bin/$1"
    chmod +x "$bin/$1"
}
# Every package installed but tmux.
stand_in dpkg-query 'for a; do case $a in -*|tmux) ;; *) echo "$a install ok installed" ;; esac; done'
stand_in sudo 'exec "$@"'
# The system's emulator library is recent enough: nothing fetched from another release.
stand_in pkg-config 'exit 0'
stand_in apt-get "case \" \$* \" in *' update '*) echo 'Hit:1 http://deb.debian.org/debian bookworm InRelease' ;;
                  *' install '*) cat '$src/tests/fixtures/apt_install.txt' ;; esac"
stand_in cmake 'while [ $# -gt 0 ]; do [ "$1" = -B ] && { mkdir -p "$2"; : >"$2/Makefile"
    printf "CMAKE_GENERATOR:INTERNAL=Unix Makefiles\nMPT_SIMPC:BOOL=ON\nCMAKE_BUILD_TYPE:STRING=RelWithDebInfo\n" >"$2/CMakeCache.txt"; }; shift; done'
# make: nothing to build; or (MAKE_DOES) a compile that takes 3 s in
# silence, or a compile that fails.
stand_in make 'case ${MAKE_DOES:-} in
    slow) mkdir -p build && (cd build && c++ -c "$OLDPWD/simpc/scenario.cpp" -o CMakeFiles/scenario.cpp.o)
          echo "build: [ 50%] Building CXX object CMakeFiles/scenario.cpp.o" ;;
    fail) echo "build: [ 50%] Building CXX object CMakeFiles/scenario.cpp.o"
          echo "build: simpc/scenario.cpp:7:3: error: no member named frob"; exit 2 ;;
    esac'
# A compiler driver that takes 3 s ("#!/bin/bash", not env: its process is
# then named c++, as the real driver's is).
printf '#!/bin/bash\nsleep 3\nexit 0\n' >"$bin/c++"
chmod +x "$bin/c++"
stand_in ctest ':'

rc=0
(cd "$work" && MPT_JOBS=5 PATH="$bin:$PATH" "$tree/test.sh" >"$work/out" 2>"$work/err") || rc=$?
[ "$rc" = 0 ] || { cat "$work/err"; fail "test.sh: exit code $rc"; }

# apt: each step one line, in order (the update's list first).
{ echo "setup:   a package list unchanged"; cat "$src/tests/fixtures/apt_install.progress"; } >"$work/want"
grep '^setup:   ' "$work/err" >"$work/got" || true
diff "$work/want" "$work/got" || fail "apt's steps on standard error are not the lines above (< wanted, > shown)"
grep -q '^apt-get .* install -y --no-install-recommends tmux$' "$calls" || { cat "$calls"; fail "tmux not installed"; }

# MPT_JOBS=5: the one make of both trees with 5 jobs, the two suites 3 and 2.
grep -qx 'make --no-print-directory -j5 -f .*' "$calls" || { cat "$calls"; fail "the build not with MPT_JOBS=5 jobs"; }
grep -qx 'ctest --test-dir build --output-on-failure -j3' "$calls" &&
    grep -qx 'ctest --test-dir build-sanitize --output-on-failure -j2' "$calls" ||
    { cat "$calls"; fail "the suites not with 3 and 2 of MPT_JOBS=5"; }

# Setup again with everything installed and configured (what ./run.sh does
# each time): one dpkg-query, no apt-get, no configure, only the build.
: >"$calls"
rc=0
PATH="$bin:$PATH" "$tree/scripts/setup.sh" --for run simpc kvorta >/dev/null 2>"$work/err" || rc=$?
[ "$rc" = 0 ] || { cat "$work/err"; fail "setup.sh --for run: exit code $rc"; }
# (tmux is not among the packages of --for run.)
[ "$(grep -c '^dpkg-query ' "$calls")" = 1 ] && ! grep -q '^apt-get ' "$calls" ||
    { cat "$calls"; fail "setup.sh --for run, all installed: not one dpkg-query and no apt-get"; }
! grep -q '^cmake -S ' "$calls" && grep -qx 'cmake --build build -j[0-9]* --target simpc kvorta' "$calls" ||
    { cat "$calls"; fail "setup.sh --for run, configured: configured again, or not built"; }

# A value that is no number of jobs is refused before anything runs.
: >"$calls"
rc=0
MPT_JOBS=lots PATH="$bin:$PATH" "$tree/test.sh" >/dev/null 2>"$work/err" || rc=$?
[ "$rc" != 0 ] && grep -q "MPT_JOBS=lots is not a number of jobs" "$work/err" || { cat "$work/err"; fail "MPT_JOBS=lots: exit code $rc"; }
! grep -q '^\(apt-get\|cmake\|make\|ctest\) ' "$calls" || { cat "$calls"; fail "MPT_JOBS=lots: tools run"; }
# A silence of the build's output: after MPT_HEARTBEAT seconds, a line with
# what is being compiled (the running compiler's tree and source); none
# after the build.
rc=0
(cd "$work" && MAKE_DOES=slow MPT_HEARTBEAT=1 PATH="$bin:$PATH" "$tree/scripts/setup.sh" --sanitize >/dev/null 2>"$work/err") ||
    rc=$?
[ "$rc" = 0 ] || { cat "$work/err"; fail "setup.sh with a slow compile: exit code $rc"; }
grep -qx 'setup: still building: build: simpc/scenario.cpp' "$work/err" ||
    { cat "$work/err"; fail "no line naming the compile after 1 s of silence"; }
[ "$(tail -n 1 "$work/err")" = "setup: build: [ 50%] Building CXX object CMakeFiles/scenario.cpp.o" ] ||
    { cat "$work/err"; fail "a line after the build's last one"; }
# A failed compile: its messages shown, and the exit code says so.
rc=0
(cd "$work" && MAKE_DOES=fail PATH="$bin:$PATH" "$tree/scripts/setup.sh" --sanitize >/dev/null 2>"$work/err") || rc=$?
[ "$rc" != 0 ] && grep -qx 'build: simpc/scenario.cpp:7:3: error: no member named frob' "$work/err" &&
    grep -qx 'setup: the build failed' "$work/err" || { cat "$work/err"; fail "a failed compile: exit code $rc"; }

# A suite silent for a while (MPT_HEARTBEAT=1 here, and some 2.5 s of
# silence in the middle of a line): a line on the terminal names the test
# still running and its seconds, not the one done; the log is ctest's
# output byte for byte; the sanitizer suite's failure is test.sh's.
cat >"$bin/ctest" <<'END'
#!/usr/bin/env bash
printf '        Start   1: Quiet.Test\n        Start   2: Other.Test\n'
printf '  1/2 Test   #2: Other.Test ...........   Passed    0.01 sec\nhalf a line'
sleep 2.5
printf ', the rest\n  2/2 Test   #1: Quiet.Test ...........   Passed    2.51 sec\n'
case " $* " in *' --test-dir build-sanitize '*) exit 8 ;; esac
END
chmod +x "$bin/ctest"
rc=0
(cd "$work" && MPT_HEARTBEAT=1 PATH="$bin:$PATH" "$tree/test.sh" >"$work/out" 2>"$work/err") || rc=$?
[ "$rc" = 1 ] || { cat "$work/out" "$work/err"; fail "a failed suite: test.sh's exit code $rc, not 1"; }
for p in "" "sanitize: "; do
    grep -Eqx "${p}still running, 1 s without a line: Quiet\.Test \([12] s\)" "$work/out" &&
        grep -Eqx "${p}still running, 2 s without a line: Quiet\.Test \([23] s\)" "$work/out" &&
        grep -qx "${p}half a line, the rest" "$work/out" ||
        { cat "$work/out"; fail "no heartbeat for Quiet.Test (prefix '$p'), or the line cut in two"; }
done
! grep 'still running.*Other' "$work/out" || fail "a test done is named still running"
"$bin/ctest" >"$work/want"
for d in build build-sanitize; do
    cmp "$work/want" "$tree/$d/Testing/test.log" || fail "$d's log is not ctest's output as it was"
done
grep -qx 'summary: 4 passed, 0 failed, 0 skipped' "$work/out" || { cat "$work/out"; fail "the summary"; }
echo "setup_stand_ins: ok"
