#!/usr/bin/env bash
# The distribution made twice from the same files, seconds apart, gives the
# same bytes (zip and diskette image); READ.ME carries the suite's version
# (the one simpc --version shows) and the date of the time stamps, and its
# first line says how to read it on the PC; the support contact it was made
# with is its Support line, and one beyond ASCII is refused.
set -euo pipefail
src=${1:?usage: dist_reproducible.sh SOURCE_DIR VERSION SIMPC EXE...}
version=${2:?}
simpc=${3:?}
shift 3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "dist_reproducible: $*"; exit 1; }
exes=$(IFS=';'; echo "$*")

support="Multiport help desk, +49 30 555 0100 (9-17 h)"
pack() {  # pack DIR [SUPPORT]
    cmake -DDIST_DIR="$1" -DDIST_README="$src/dist/READ.ME" "-DDIST_EXES=$exes" -DDIST_VERSION="$version" \
        -DDIST_SOURCE_DIR="$src" "-DDIST_SUPPORT=${2-$support}" -P "$src/cmake/dist-pack.cmake" >/dev/null
}
pack "$work/one"
sleep 2.1  # past the 2-second steps of a FAT time stamp
pack "$work/two"
for f in mptools.zip mptools.img; do
    cmp "$work/one/$f" "$work/two/$f" || fail "$f differs between two builds of the same files"
done
echo "two builds: the same zip and image"

readme=$work/one-files/READ.ME
head -n 1 "$readme" | grep -q "TYPE READ.ME | MORE" || fail "READ.ME's first line does not say TYPE READ.ME | MORE"
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$src" log -1 --format=%ct 2>/dev/null || true)}
[ -n "$epoch" ] || epoch=$(stat -c %Y "$src/dist/READ.ME")
date=$(date -u -d "@$epoch" +%Y-%m-%d)
grep -q "^Version $version of $date"$'\r'"\$" "$readme" || fail "READ.ME does not say 'Version $version of $date'"
grep -q "@VERSION@\|@DATE@\|@SUPPORT@" "$readme" && fail "READ.ME keeps a placeholder"
grep -qx "  Support: $support"$'\r' "$readme" || fail "READ.ME does not give the support contact '$support'"
if pack "$work/three" "Büro" 2>"$work/err"; then fail "a support contact beyond ASCII was taken"; fi
grep -q "must be given, in plain" "$work/err" || { cat "$work/err"; fail "a contact beyond ASCII refused without a word"; }
"$simpc" --version | grep -qx "simpc $version (multiport support tools $version)" ||
    fail "simpc --version: $("$simpc" --version), not $version"
# Each file's time on the diskette is that date.
MTOOLS_SKIP_CHECK=1 mdir -i "$work/one/mptools.img" :: | grep -E '\.?(EXE|ME) ' | grep -v "$date" &&
    fail "a file on the image with another date than $date"
echo "READ.ME: version $version of $date, as simpc --version says"
