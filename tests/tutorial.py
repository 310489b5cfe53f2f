#!/usr/bin/env python3
"""Runs docs/tutorial.md as a reader does: its ```sh blocks in order, in one
shell state (folder and environment carried from block to block), each
```json NAME block written to that file in the folder of the moment, and
checks that each ```output block's lines appear, in order, in what the
command before it printed.  HOME is a folder of this run; the checkout the
tutorial's first block names is one whose build/ is the build under test.

usage: tutorial.py TUTORIAL.md BUILD_DIR
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

PLACEHOLDER = "path/to/your/checkout"


def blocks(text):
    """(info, body) of each fenced block, in order."""
    for m in re.finditer(r"^```([^\n]*)\n(.*?)^```\s*$", text, re.M | re.S):
        yield m.group(1).strip(), m.group(2)


def main():
    tutorial, build = sys.argv[1], os.path.abspath(sys.argv[2])
    text = open(tutorial, encoding="utf-8").read()
    work = tempfile.mkdtemp(prefix="tutorial-")
    try:
        home = os.path.join(work, "home")
        checkout = os.path.join(work, "checkout")
        os.makedirs(home)
        os.makedirs(checkout)
        os.symlink(build, os.path.join(checkout, "build"))
        state = os.path.join(work, "state")
        env = {"PATH": "/usr/bin:/bin", "HOME": home, "LC_ALL": "C.UTF-8"}
        cwd = home
        last_out, last_cmd = None, None
        failures = 0
        ran = checked = 0
        for info, body in blocks(text):
            kind, _, name = info.partition(" ")
            if kind == "sh":
                if PLACEHOLDER not in body and ran == 0:
                    print(f"tutorial: the first command block does not name {PLACEHOLDER}")
                    return 1
                script = body.replace(PLACEHOLDER, checkout)
                # The state goes on to the next block: folder and exports.
                wrapped = (f"{script}\n__rc=$?; pwd > {state}.pwd; export -p > {state}.env; exit $__rc\n")
                pre = f"[ -f {state}.env ] && . {state}.env\n" if ran else ""
                r = subprocess.run(["bash", "-c", pre + wrapped], cwd=cwd, env=env, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True, errors="replace", timeout=120)
                last_out, last_cmd = r.stdout, body.strip()
                cwd = open(state + ".pwd").read().strip()
                ran += 1
            elif kind == "json" and name:
                with open(os.path.join(cwd, name), "w", encoding="utf-8") as f:
                    f.write(body)
            elif kind == "output":
                if last_out is None:
                    print("tutorial: an output block with no command before it")
                    return 1
                at = 0
                lines = last_out.splitlines()
                for want in body.splitlines():
                    if not want.strip():
                        continue
                    while at < len(lines) and want not in lines[at]:
                        at += 1
                    if at == len(lines):
                        print(f"tutorial: `{last_cmd}` did not print (in this order) the line:\n  {want}\n"
                              f"it printed:\n{last_out}")
                        failures += 1
                        break
                    at += 1
                checked += 1
                last_out = None
        print(f"tutorial: {ran} command blocks run, {checked} outputs checked, {failures} differ")
        if ran < 5 or checked < 5:
            print("tutorial: fewer command or output blocks than the tutorial had")
            return 1
        return 1 if failures else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
