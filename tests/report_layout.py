"""The report page as a browser lays it out: headless Chromium driven through
its DevTools protocol (over the pipe of --remote-debugging-pipe, so nothing
but Python's standard library), the page's elements measured where the
browser put them, and the page printed to PDF, its pages drawn by pdftoppm
and read pixel by pixel.  The page holds no script: the measuring is done by
expressions this driver has the browser evaluate.

usage: report_layout.py CHROMIUM PAGE...   (one line of figures a check;
exit 1 with the failed checks on standard error)

Checks, each page:
- at 1280 x 900, the verdict (its counts) and every fault's line lie in the
  first screen (and 900 px put above the verdict are seen to push it
  below), and every link within the page has its target;
- at 390 px (a phone: its viewport as the page's meta sets it), the page
  does not scroll sideways;
- printed (A4), nothing is wider than the page, and no table row is cut by
  a page break: each row's cells are
  painted in a colour of their own (a background moves nothing) and each
  colour is found on one printed page only.  The same print with one row
  made taller than a page must show that row cut, else the check could not
  see a cut.  Printed as a browser prints by default, without backgrounds:
  the page asks for its colours (its marks, its screens) to be printed.
"""
import base64
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile

import numpy


class Browser:
    """Chromium on the other end of the DevTools pipe: it reads commands on
    its fd 3 and writes answers and events on its fd 4, each a JSON text
    ended by a NUL."""

    def __init__(self, chromium, profile):
        to_chromium, self.out = os.pipe()
        self.inp, from_chromium = os.pipe()
        # Above 4, so that placing them at 3 and 4 in the child moves no other.
        to_chromium, from_chromium = os.dup2(to_chromium, 20), os.dup2(from_chromium, 21)

        def place():
            os.dup2(to_chromium, 3)
            os.dup2(from_chromium, 4)

        flags = ["--headless", "--remote-debugging-pipe", "--disable-gpu", "--no-first-run", "--disable-quic",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + profile]
        if os.getuid() == 0:
            flags.append("--no-sandbox")
        self.log = open(profile + ".log", "w")
        self.proc = subprocess.Popen([chromium] + flags, preexec_fn=place, close_fds=False, stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=self.log)
        for fd in (to_chromium, from_chromium):
            os.close(fd)
        self.buf, self.last_id, self.events = b"", 0, []
        target = self.call("Target.createTarget", url="about:blank")["targetId"]
        self.session = self.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
        self.page("Page.enable")

    def _message(self):
        while b"\0" not in self.buf:
            ready, _, _ = select.select([self.inp], [], [], 120)
            if not ready:
                raise RuntimeError("chromium did not answer in 120 s")
            chunk = os.read(self.inp, 1 << 20)
            if not chunk:
                raise RuntimeError("chromium closed its end of the pipe")
            self.buf += chunk
        text, self.buf = self.buf.split(b"\0", 1)
        return json.loads(text)

    def call(self, method, session=None, **params):
        self.last_id += 1
        message = {"id": self.last_id, "method": method, "params": params}
        if session:
            message["sessionId"] = session
        os.write(self.out, json.dumps(message).encode() + b"\0")
        while True:
            m = self._message()
            if m.get("id") == self.last_id:
                if "error" in m:
                    raise RuntimeError(f"{method}: {m['error']}")
                return m["result"]
            self.events.append(m)

    def page(self, method, **params):
        return self.call(method, self.session, **params)

    def wait(self, event):
        while True:
            for i, e in enumerate(self.events):
                if e.get("method") == event:
                    del self.events[:i + 1]
                    return e
            self.events.append(self._message())

    def eval(self, expression):
        r = self.page("Runtime.evaluate", expression=expression, returnByValue=True)
        if "exceptionDetails" in r:
            raise RuntimeError(f"{expression[:60]}...: {r['exceptionDetails']}")
        return r["result"].get("value")

    def load(self, url, width, height, mobile=False, media=""):
        self.page("Emulation.setDeviceMetricsOverride", width=width, height=height, deviceScaleFactor=1, mobile=mobile)
        self.page("Emulation.setEmulatedMedia", media=media)
        self.events.clear()
        self.page("Page.navigate", url=url)
        self.wait("Page.loadEventFired")

    def close(self):
        try:
            self.call("Browser.close")
        except RuntimeError:
            pass
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


# The first screen's checks, in the page: the verdict's counts and each
# fault's line (their bottoms, from the page's top), the page's height, and
# the links whose target is not there.
FIRST_SCREEN = """JSON.stringify((() => {
  const bottom = e => Math.ceil(e.getBoundingClientRect().bottom + scrollY);
  const counts = document.querySelector('#verdict .counts');
  return {
    counts: counts ? bottom(counts) : null,
    verdict: bottom(document.querySelector('#verdict')),
    faults: [...document.querySelectorAll('#verdict li.fault')].map(bottom),
    height: document.documentElement.scrollHeight,
    dangling: [...document.querySelectorAll('a[href^="#"]')].map(a => a.getAttribute('href'))
                .filter(h => !document.getElementById(h.slice(1))),
    links: document.querySelectorAll('a[href^="#"]').length,
  };
})())"""

PUSH_DOWN = """document.body.insertBefore(Object.assign(document.createElement('div'), {style: 'height:900px'}),
  document.getElementById('verdict'))"""

# At a phone's width: the layout viewport, how far the page scrolls
# sideways, and where the counts end.
PHONE = """JSON.stringify({
  viewport: innerWidth,
  scroll: Math.max(document.documentElement.scrollWidth, document.body.scrollWidth),
  counts: Math.ceil(document.querySelector('#verdict .counts').getBoundingClientRect().bottom + scrollY),
  boxes: document.querySelectorAll('.wide').length,
})"""

# Printed: the page's width and its widest table, screen or chart, laid out
# at the width of A4 less its margins.
PRINT_WIDTH = """JSON.stringify({
  scroll: document.documentElement.scrollWidth,
  widest: Math.max(...[...document.querySelectorAll('table, pre, svg')].map(e => Math.ceil(e.getBoundingClientRect().right))),
})"""
A4_CONTENT_PX = round((210 - 2 * 12) / 25.4 * 96)  # the page style's @page: A4, 12 mm margins

# Each table row's cells painted in a colour of its own; the colours, in
# the rows' order.  Not the headings' rows: a table's head is printed again
# at the top of each page it runs onto.  Colours from a range the page's own style does not use
# (blue-green 40 to 240 in steps of 4, red from 16).
PAINT_ROWS = """JSON.stringify([...document.querySelectorAll('tbody tr')].map((tr, i) => {
  const c = [16 + 4 * Math.floor(i / 51 / 51), 40 + 4 * (Math.floor(i / 51) % 51), 40 + 4 * (i % 51)];
  for (const cell of tr.cells) cell.style.setProperty('background', `rgb(${c})`, 'important');
  return c;
}))"""
# The check's own control: a row made taller than an A4 page, which no
# print can keep whole; its number (from 1) in the rows' order.
TALL_ROW = """(() => { const rows = [...document.querySelectorAll('tbody tr')];
  const row = rows[Math.floor(rows.length / 2)];
  row.cells[0].style.setProperty('height', '320mm', 'important');
  return rows.indexOf(row) + 1; })()"""


def ppm_pages(pdf, dpi, work):
    """The PDF's pages as arrays of pixels (height x width, 0xRRGGBB)."""
    base = os.path.join(work, "page")
    subprocess.run(["pdftoppm", "-r", str(dpi), pdf, base], check=True)
    pages = []
    for name in sorted(n for n in os.listdir(work) if n.startswith("page") and n.endswith(".ppm")):
        path = os.path.join(work, name)
        data = open(path, "rb").read()
        os.remove(path)
        # P6, width, height, 255, one blank, then the pixels.
        magic, width, height, top, pixels = data.split(maxsplit=4)
        if magic != b"P6" or top != b"255":
            raise RuntimeError(f"{name}: not a PPM of 8-bit channels")
        rgb = numpy.frombuffer(pixels, numpy.uint8, int(width) * int(height) * 3).reshape(int(height), int(width), 3)
        rgb = rgb.astype(numpy.uint32)
        pages.append(rgb[..., 0] << 16 | rgb[..., 1] << 8 | rgb[..., 2])
    return pages


def flat_colours(page):
    """The colours of the runs of 4 pixels or more in a pixel row: a
    background's colour, where a glyph's smoothed edge gives none."""
    a, b, c, d = page[:, :-3], page[:, 1:-2], page[:, 2:-1], page[:, 3:]
    return set(numpy.unique(a[(a == b) & (b == c) & (c == d)]).tolist())


def pages_of_rows(browser, colours, work, dpi=96):
    """For each row's colour, the printed pages that show it (a cut row
    shows its cells' padding, at least a pixel high, on both)."""
    # As a browser prints by default, without backgrounds: the page's style
    # asks for its own colours (and so the rows' painted ones) to be printed.
    pdf = base64.b64decode(browser.page("Page.printToPDF", printBackground=False, preferCSSPageSize=True)["data"])
    path = os.path.join(work, "page.pdf")
    open(path, "wb").write(pdf)
    pages = [flat_colours(p) for p in ppm_pages(path, dpi, work)]
    found = [{n + 1 for n, shown in enumerate(pages) if (r << 16 | g << 8 | b) in shown} for r, g, b in colours]
    return found, len(pages)


def check(chromium, page, browser, work, failures):
    url = "file://" + os.path.abspath(page)
    name = os.path.basename(page)
    browser.load(url, 1280, 900)
    s = json.loads(browser.eval(FIRST_SCREEN))
    print(f"{name}: at 1280 x 900 the counts end at {s['counts']} px, the last fault's line at "
          f"{max(s['faults'], default=0)} px ({len(s['faults'])} faults), the verdict at {s['verdict']} px; "
          f"the page {s['height']} px tall, {s['links']} links within it")
    if s["counts"] is None or s["counts"] > 900:
        failures.append(f"{name}: the verdict's counts end at {s['counts']} px, below the first screen (900 px)")
    for i, y in enumerate(s["faults"]):
        if y > 900:
            failures.append(f"{name}: fault line {i + 1} ends at {y} px, below the first screen (900 px)")
    if s["dangling"]:
        failures.append(f"{name}: links without a target: {s['dangling'][:5]}")
    # The check's control: a screen's height of something above the verdict
    # puts it below the first screen, and the measure must see it there.
    browser.eval(PUSH_DOWN)
    pushed = json.loads(browser.eval(FIRST_SCREEN))["counts"]
    if pushed is None or pushed <= 900:
        failures.append(f"{name}: with 900 px above the verdict its counts end at {pushed} px: the check cannot see it fall")

    browser.load(url, 390, 844, mobile=True)
    p = json.loads(browser.eval(PHONE))
    print(f"{name}: at 390 px the layout is {p['viewport']} px wide and scrolls to {p['scroll']} px "
          f"({p['boxes']} boxes scroll inside); the counts end at {p['counts']} px")
    if p["viewport"] != 390:
        failures.append(f"{name}: at a phone's 390 px the page is laid out {p['viewport']} px wide (no viewport meta?)")
    if p["scroll"] > 390:
        failures.append(f"{name}: at 390 px the page scrolls sideways to {p['scroll']} px")

    browser.load(url, A4_CONTENT_PX, 1000, media="print")
    w = json.loads(browser.eval(PRINT_WIDTH))
    print(f"{name}: printed, the widest table, screen or chart ends at {w['widest']} px of A4's {A4_CONTENT_PX}")
    if max(w["widest"], w["scroll"]) > A4_CONTENT_PX:
        failures.append(f"{name}: printed, the page is {max(w['widest'], w['scroll'])} px wide, wider than A4's {A4_CONTENT_PX} px")

    browser.load(url, 1280, 900)
    colours = json.loads(browser.eval(PAINT_ROWS))
    found, pages = pages_of_rows(browser, colours, work)
    cut = [i + 1 for i, f in enumerate(found) if len(f) > 1]
    missing = [i + 1 for i, f in enumerate(found) if not f]
    print(f"{name}: printed on {pages} A4 pages, {len(colours)} table rows, {len(cut)} cut by a page break")
    if missing:
        failures.append(f"{name}: printed, rows {missing[:5]} are on no page (their colours are not read back)")
    if cut:
        failures.append(f"{name}: printed, rows {cut[:5]} are cut by a page break (row {cut[0]} on pages {sorted(found[cut[0] - 1])})")

    browser.load(url, 1280, 900)
    tall = browser.eval(TALL_ROW)
    colours = json.loads(browser.eval(PAINT_ROWS))
    found, pages = pages_of_rows(browser, colours, work)
    print(f"{name}: printed with row {tall} taller than a page: on pages {sorted(found[tall - 1])}")
    if len(found[tall - 1]) < 2:
        failures.append(f"{name}: a row taller than a page is not seen cut: the check cannot see a cut row")


def main():
    chromium, pages = sys.argv[1], sys.argv[2:]
    work = tempfile.mkdtemp()
    failures = []
    browser = Browser(chromium, os.path.join(work, "profile"))
    try:
        for page in pages:
            check(chromium, page, browser, work, failures)
    finally:
        browser.close()
        shutil.rmtree(work, ignore_errors=True)
    for f in failures:
        print("report_layout: " + f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
