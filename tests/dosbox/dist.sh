#!/usr/bin/env bash
# The distribution: the diskette image and the zip hold exactly the
# programs and READ.ME, byte for byte as built; READ.ME is ASCII (code page
# 437) with CR LF.  Then DOSBox mounts the image as drive A: (imgmount), runs
# the programs from A: where plain DOS can show them (kvorta's batch file and
# exit code, fwload's exit code without its image, VELDRAX's message on
# plain DOS), and copies A: to C: so the files are compared as DOS reads them.
set -euo pipefail
# shellcheck source=tests/dosbox/run_dosbox.sh
. "$(dirname "${BASH_SOURCE[0]}")/run_dosbox.sh"
dist=${1:?usage: dist.sh DIST_DIR READ.ME-source EXE...}
readme_src=${2:?}
shift 2
img=$dist/mptools.img
zip=$dist/mptools.zip
work=$(mktemp -d)
home=$(mktemp -d)
trap 'rm -rf "$work" "$home"' EXIT
fail() { echo "dist: $*"; exit 1; }

[ -f "$img" ] && [ -f "$zip" ] || fail "no $img or $zip (cmake --build build --target dist)"
[ "$(stat -c %s "$img")" -eq 1474560 ] || fail "the image is not 1,474,560 bytes"
[ "$(dd if="$img" bs=1 skip=54 count=8 status=none)" = "FAT12   " ] || fail "the image is not FAT12"

# What the image must hold: NAME -> file of the build.
mkdir "$work/want"
names=()
for exe in "$@"; do
    n=$(basename "$exe" | tr '[:lower:]' '[:upper:]')
    cp "$exe" "$work/want/$n"
    names+=("$n")
done
# READ.ME: the source without the sections of programs not on the diskette,
# the suite's version (MPT_VERSION) and the date of the last commit (or
# SOURCE_DATE_EPOCH) in place of @VERSION@ and @DATE@, CR LF.
src_dir=$(dirname "$(dirname "$readme_src")")
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$src_dir" log -1 --format=%ct 2>/dev/null || true)}
[ -n "$epoch" ] || epoch=$(stat -c %Y "$readme_src")
awk -v names=" ${names[*]} " -v version="${MPT_VERSION:?MPT_VERSION, the version of the suite, is not set}" \
    -v date="$(date -u -d "@$epoch" +%Y-%m-%d)" \
    -v support="${MPT_SUPPORT_CONTACT?MPT_SUPPORT_CONTACT, the support contact of the kit, is not set}" '
    /^@if / { skip = index(names, " " $2 " ") == 0; next }
    /^@endif$/ { skip = 0; next }
    { gsub(/@VERSION@/, version); gsub(/@DATE@/, date); gsub(/@SUPPORT@/, support) }
    !skip { printf "%s\r\n", $0 }' "$readme_src" > "$work/want/READ.ME"
names+=(READ.ME)
printf '%s\n' "${names[@]}" | sort > "$work/names"

# The image, through mtools.
MTOOLS_SKIP_CHECK=1 mdir -i "$img" -b :: | sed 's|^::/||' | sort > "$work/on_image"
diff -u "$work/names" "$work/on_image" || fail "the image holds other files than ${names[*]}"
mkdir "$work/img"
for n in "${names[@]}"; do
    mcopy -i "$img" "::/$n" "$work/img/$n"
    cmp "$work/want/$n" "$work/img/$n" || fail "$n on the image differs from the build"
    printf '%-12s %6d bytes\n' "$n" "$(stat -c %s "$work/img/$n")"
done
readme=$work/img/READ.ME
LC_ALL=C grep -q $'[\x80-\xff]' "$readme" && fail "READ.ME has bytes beyond ASCII"
[ "$(tr -cd '\n' < "$readme" | wc -c)" -eq "$(grep -c $'\r$' "$readme")" ] || fail "READ.ME has a line end other than CR LF"
for n in "${names[@]}"; do
    [ "$n" = READ.ME ] || grep -q "^${n%.EXE}" "$readme" || fail "READ.ME has no section for $n"
done

# The support contact it was built with; the install steps for the
# diskette (run below by DOS as READ.ME gives them) and for the zip, which
# says that it needs an unzip program on the DOS side.
grep -qF "  Support: $MPT_SUPPORT_CONTACT"$'\r' "$readme" || fail "READ.ME does not give the support contact '$MPT_SUPPORT_CONTACT'"
install=$(tr -d '\r' < "$readme" | awk '/^From the diskette/ { on = 1; next } on && /^  [A-Z]/ { print; got = 1; next }
                                    on && got && !/^ *$/ { exit }')
grep -qx '  COPY A:\\\*\.EXE C:\\TOOLS' <<<"$install" || fail "READ.ME's diskette steps do not copy A:\*.EXE to C:\TOOLS: $install"
tr -d '\r' < "$readme" | grep -A12 "^From the zip" | grep -qi "unzip program" ||
    fail "READ.ME's zip steps do not say that an unzip program is needed"

# The zip: the same names and bytes.
python3 - "$zip" "$work/img" "${names[@]}" <<'PY' || fail "the zip differs from the image"
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
want = sorted(sys.argv[3:])
got = sorted(z.namelist())
if got != want:
    sys.exit(f"zip holds {got}, not {want}")
for n in want:
    if z.read(n) != open(f"{sys.argv[2]}/{n}", "rb").read():
        sys.exit(f"{n} in the zip differs")
PY
echo "zip: $(stat -c %s "$zip") bytes, ${#names[@]} files"

# DOSBox: the programs run from A:.  Exit codes are read with IF ERRORLEVEL.
mkdir "$work/c"
{
    printf '%s\r\n' '@echo off'
    sed 's/^  //; s/$/\r/' <<<"$install"
    printf '%s\r\n' 'md C:\FROMA' 'copy A:\*.* C:\FROMA > NUL'
    printf '%s\r\n' 'A:\KVORTA > C:\K.BAT' 'if errorlevel 1 goto k1' 'echo kvorta=0> C:\RESULT.TXT' 'goto kdone' \
        ':k1' 'echo kvorta=1> C:\RESULT.TXT' ':kdone' 'call C:\K.BAT' 'echo room=%DISKROOM%>> C:\RESULT.TXT'
    printf '%s\r\n' 'A:\FWLOAD' 'if errorlevel 2 goto f2' 'if errorlevel 1 goto f1' 'echo fwload=0>> C:\RESULT.TXT' \
        'goto fdone' ':f2' 'echo fwload=2+>> C:\RESULT.TXT' 'goto fdone' ':f1' 'echo fwload=1>> C:\RESULT.TXT' ':fdone'
    if [ -f "$work/want/VELDRAX.EXE" ]; then
        printf '%s\r\n' 'A:\VELDRAX > C:\V.TXT' 'if errorlevel 2 goto v2' 'if errorlevel 1 goto v1' \
            'echo veldrax=0>> C:\RESULT.TXT' 'goto vdone' ':v2' 'echo veldrax=2+>> C:\RESULT.TXT' 'goto vdone' \
            ':v1' 'echo veldrax=1>> C:\RESULT.TXT' ':vdone'
    fi
    printf '%s\r\n' 'echo end>> C:\RESULT.TXT' 'exit'
} > "$work/c/RUN.BAT"
# DOSBox mounts a copy: the built image is never opened for writing.
cp "$img" "$work/a.img"
run_dosbox "$home" "$work/c" -c "mount c $work/c -freesize 20" -c "imgmount a $work/a.img -t floppy" -c "c:" -c "run.bat" || exit 1
result=$(find "$work/c" -maxdepth 1 -iname result.txt | head -n 1)
[ -n "$result" ] || { ls -l "$work/c"; fail "DOSBox produced no result file"; }
tr -d '\r' < "$result" > "$work/r"
cat "$work/r"
grep -qx end "$work/r" || fail "the batch file did not run to its end"
grep -qx 'kvorta=0' "$work/r" || fail "A:\\KVORTA did not end with exit code 0"
grep -qE '^room=[0-9]+ MB$' "$work/r" || fail "the batch file kvorta wrote did not set DISKROOM"
grep -qx 'fwload=1' "$work/r" || fail "A:\\FWLOAD without C:\\MURLO.BIN did not end with exit code 1"
if [ -f "$work/want/VELDRAX.EXE" ]; then
    grep -qx 'veldrax=1' "$work/r" || fail "A:\\VELDRAX on plain DOS did not end with exit code 1"
    v=$(find "$work/c" -maxdepth 1 -iname v.txt | head -n 1)
    grep -q 'VELDRAX.EXE' "$v" || fail "A:\\VELDRAX wrote no sign-on"
fi
froma=$(find "$work/c" -maxdepth 1 -iname froma | head -n 1)
for n in "${names[@]}"; do
    f=$(find "$froma" -maxdepth 1 -iname "$n" | head -n 1)
    [ -n "$f" ] || fail "DOS did not copy $n from A:"
    cmp "$work/want/$n" "$f" || fail "$n as DOS read it from A: differs from the build"
done
tools=$(find "$work/c" -maxdepth 1 -iname tools | head -n 1)
for n in "${names[@]}"; do
    [ "$n" = READ.ME ] && continue
    f=$(find "$tools" -maxdepth 1 -iname "$n" 2>/dev/null | head -n 1)
    [ -n "$f" ] || fail "READ.ME's install steps did not put $n in C:\TOOLS"
    cmp "$work/want/$n" "$f" || fail "$n as READ.ME's steps installed it differs from the build"
done
echo "dist: READ.ME's install steps put the $((${#names[@]} - 1)) programs in C:\\TOOLS"
echo "dist: the image and the zip hold ${names[*]} as built; the programs ran from A:"
