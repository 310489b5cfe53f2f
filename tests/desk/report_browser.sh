#!/usr/bin/env bash
# The report page of simpc --diagnose --html, from a 16-port site whose
# printer holds its CTS down: self-contained (no script, nothing fetched,
# its links within itself), under 200 KB, valid HTML (html5lib's strict
# parser refuses every parse error of the HTML standard, and is seen to
# refuse a broken page), and drawn by a real browser (headless Chromium): a
# screenshot that is not blank, and the page's text holding the findings
# and the replayed screens.
#
# Two more pages checked alike (a site with faults on both drivers, and
# /N:100 of 32 Dovik + 64 Veldrane ports), and the three laid out as the
# browser lays them out (tests/desk/report_layout.py, through Chromium's
# DevTools protocol): the verdict and every fault's line in the first
# screen at 1280 x 900, no sideways scroll at 390 px, no table row cut when
# printed on A4.
#
# usage: report_browser.sh SIMPC SOURCE_DIR CHROMIUM PYTHON3 PDFTOPPM_DIR
set -euo pipefail
simpc=$1 src=$2 chromium=$3 python=$4
export PATH=$5:$PATH  # pdftoppm, for report_layout.py
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "report_browser: $*" >&2; exit 1; }

"$simpc" -q -s "$src/scenarios/faults/output_held_by_cts.json" mpsnap --tail "/N:3 /I:2 /L" --save "$dir/site" >/dev/null
set +e
"$simpc" --diagnose "$dir/site/C/MPSNAP.DAT" --html "$dir/report.html" >"$dir/findings.txt"
rc=$?
set -e
[ $rc -eq 1 ] || fail "--diagnose ended with $rc, not 1 (a finding)"
page=$dir/report.html

# Two more pages: faults on both drivers' ports and warnings besides; and
# the largest capture, /N:100 of 32 Dovik and 64 Veldrane ports.
cat >"$dir/faults.json" <<'JSON'
{"os": {},
 "dovik": {"nports": 16, "mu_prot": [0, 0, 2, 0], "mu_vs": [1, 1, 0, 1, 0, 0, 0, 0, 0, 1, 0],
           "line_bits": [0, 0, 1, 0, 16, 16, 16, 16, 0, 4, 0],
           "traffic": [{"port": 1, "rx_per_s": 50, "read_per_s": 0},
                       {"port": 2, "write_per_s": 300, "tx_per_s": 0, "writer": true}]},
 "veldrane": {"nports": 16, "diag1": [0, 4, 0], "transmit_space": [1024, 100, 100, 1024], "transmit_rate": [100, 0, 0, 100]}}
JSON
cp "$src/tests/fixtures/busy_96_ports.json" "$dir/big.json"
pages=("$page")
for site in faults:"/N:3 /I:2 /L" big:"/N:100 /I:1 /L"; do
    name=${site%%:*}
    "$simpc" -q -s "$dir/$name.json" mpsnap --tail "${site#*:}" --save "$dir/$name" >/dev/null
    set +e
    "$simpc" --diagnose "$dir/$name/C/MPSNAP.DAT" --html "$dir/$name.html" >/dev/null
    rc=$?
    set -e
    [ $rc -eq 1 ] || fail "--diagnose of the $name site ended with $rc, not 1 (findings)"
    pages+=("$dir/$name.html")
done
for p in "${pages[@]}"; do
    bytes=$(stat -c %s "$p")
    echo "report_browser: $(basename "$p"): $bytes bytes"
    [ "$bytes" -lt 200000 ] || fail "$(basename "$p") is $bytes bytes, not under 200 KB"
    # Nothing from elsewhere: no script, no reference to another file or
    # site (a link only to a place in the page itself, "#...").
    outside='<script|<link|<img|<iframe|<object|@import|url\(|src=|href="[^#]|href=[^"]'
    if grep -Eiq "$outside" "$p"; then
        fail "$(basename "$p") refers to something outside itself: $(grep -Eio "$outside" "$p" | head -3)"
    fi
    grep -q 'href="#' "$p" || fail "$(basename "$p") has no link within itself (from a finding to its port)"
done

# Valid HTML, by a parser that refuses every parse error; and it refuses one
# (all parsed by one python3).
sed 's|</table>|</tabel>|' "$page" >"$dir/broken.html"
"$python" - "${pages[@]}" "$dir/broken.html" >"$dir/parse.txt" <<'PY'
import sys, html5lib
# Each file: "valid", or the parser's error.
for name in sys.argv[1:]:
    try:
        html5lib.HTMLParser(strict=True).parse(open(name, "rb").read())
        print(f"{name}: valid")
    except Exception as e:
        print(f"{name}: {e}")
PY
for p in "${pages[@]}"; do
    grep -qx "$p: valid" "$dir/parse.txt" || fail "$(basename "$p") is not valid HTML: $(grep -F "$p:" "$dir/parse.txt")"
done
! grep -qx "$dir/broken.html: valid" "$dir/parse.txt" || fail "the HTML check passes a broken page"

# A real browser: its own empty profile, no network, no GPU.
flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
       --disable-component-update --disable-sync --user-data-dir="$dir/profile" --window-size=1280,4000)
[ "$(id -u)" -ne 0 ] || flags+=(--no-sandbox)
# One run: the page as the browser has it (its DOM) and its screenshot.
timeout 120 "$chromium" "${flags[@]}" --dump-dom --screenshot="$dir/shot.png" "file://$page" >"$dir/dom.html" 2>"$dir/chromium.log" ||
    { cat "$dir/chromium.log" >&2; fail "chromium could not load the page"; }
[ -s "$dir/shot.png" ] || fail "no screenshot"
colours=$("$python" - "$dir/shot.png" <<'PY'
import sys, zlib, struct
# The PNG's pixels decoded (8-bit RGB or RGBA, no interlace), row by row
# from the top, colours counted until there are 8 (the decoding in Python is
# slow: a whole 1280x4000 page takes tens of seconds).
data = open(sys.argv[1], "rb").read()
pos, idat, w = 8, b"", 0
while pos < len(data):
    n, kind = struct.unpack(">I4s", data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + n]
    if kind == b"IHDR":
        w, h, depth, ctype = struct.unpack(">IIBB", body[:10])
        bpp = {2: 3, 6: 4}[ctype]
    elif kind == b"IDAT":
        idat += body
    pos += 12 + n
raw = zlib.decompress(idat)
stride, prev, seen = w * bpp, bytearray(w * bpp), set()
for y in range(h):
    f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
    for i in range(stride):
        a = line[i - bpp] if i >= bpp else 0
        b = prev[i]
        c = prev[i - bpp] if i >= bpp else 0
        if f == 1: line[i] = (line[i] + a) & 255
        elif f == 2: line[i] = (line[i] + b) & 255
        elif f == 3: line[i] = (line[i] + (a + b) // 2) & 255
        elif f == 4:
            p = a + b - c
            pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
    if y % 4 == 0:
        for x in range(0, stride, bpp * 2):
            seen.add(bytes(line[x:x + 3]))
        if len(seen) >= 8:
            break
    prev = line
print(len(seen), y + 1)
PY
)
read -r colours rows <<<"$colours"
[ "$colours" -ge 8 ] || fail "the screenshot is blank ($colours colours)"
echo "report_browser: the screenshot has $colours colours in its first $rows rows"

for want in "output that does not leave" "CTS is down and the port uses RTS/CTS handshaking" "Port Information" \
            "Driver Overview" "Writer Waits...Yes" "Handshaking....RTS/CTS"; do
    grep -qF "$want" "$dir/dom.html" || fail "the page as the browser has it does not hold \"$want\""
done
echo "report_browser: valid, self-contained, drawn; the findings and the screens in the page's text"

"$python" "$src/tests/desk/report_layout.py" "$chromium" "${pages[@]}" || fail "the pages' layout (above)"
echo "report_browser: laid out as it should be at 1280 x 900, at 390 px and printed"
