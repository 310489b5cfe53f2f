#!/usr/bin/env python3
"""Runs a walk-through of docs/ as a reader does, from a checkout of the
test's own: its ```sh blocks in order, in one shell state (folder and
environment carried from block to block), each ```json NAME block written to
that file in the folder of the moment, and each ```output block compared
with what the command before it printed: every line of the block (but a
blank one or "...", which stands for lines left out) must be a whole line
that the command printed, in the block's order.  Each command of a block
(a line, with the lines its trailing backslashes join to it) must end with
exit code 0, a pipeline's the first that is not 0 (pipefail), unless the
doc says otherwise in a comment on that line that says "exit N".  A ```sh
interactive, setup or device block is not run (NOT_RUN says why).  HOME is a folder of this run;
the checkout the first block names (path/to/your/checkout) holds every entry
of the source tree but the build trees, and build/, the build under test.

usage: doc_commands.py DOC.md BUILD_DIR SOURCE_DIR [--in-checkout] [--edit LINE NEW | --exit TEXT N]
       doc_commands.py --coverage SOURCE_DIR DOC...

--coverage: every sh block of README.md and docs/ is in one of the DOCs
(paths from SOURCE_DIR, those the doc tests run) or says in its kind why it
is not run (interactive, setup, device).

--in-checkout: a program's manual, whose commands run in the checkout
(build/simpc ...) as they stand, with or without output blocks.

--edit: the first line LINE of an output block reads NEW instead; the run
must then fail at that block and nowhere else (a test that a wrong figure
in the document fails it).  --exit: the first command that holds TEXT is
said to exit with N; the run must then fail at its block alone.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

PLACEHOLDER = "path/to/your/checkout"
# The kinds of sh block that are not run here, and why (the block's info
# string: ```sh KIND).
NOT_RUN = {
    "interactive": "needs a terminal and its keys",
    "setup": "sets up, installs or builds: ./test.sh and the run_sh test do that",
    "device": "needs a diskette drive or a serial port",
}
LEFT_OUT = "..."


def blocks(text):
    """(info, body) of each fenced block, in order."""
    for m in re.finditer(r"^```([^\n]*)\n(.*?)^```\s*$", text, re.M | re.S):
        yield m.group(1).strip(), m.group(2)


def edit_output(found, line, new):
    """The blocks with the first output line LINE made NEW; the index of that block."""
    for i, (info, body) in enumerate(found):
        if info != "output":
            continue
        lines = body.split("\n")
        for j, want in enumerate(lines):
            if want.rstrip() == line:
                lines[j] = new
                found[i] = (info, "\n".join(lines))
                return i
    return None


EXIT_SAID = re.compile(r"#.*\bexit (\d+)\b")


def commands(body):
    """Each command of a sh block: its text (continued lines joined)."""
    out, line = [], ""
    for raw in body.split("\n"):
        line += raw
        if line.endswith("\\"):
            line = line[:-1] + "\n"
            continue
        if line.strip() and not line.strip().startswith("#"):
            out.append(line)
        line = ""
    return out


def exit_said(command):
    """The exit code the doc states for a command (0 unless it says one)."""
    m = EXIT_SAID.search(command)
    return int(m.group(1)) if m else 0


def script_of(body, rcs):
    """The block as a script that notes each command's exit code in RCS."""
    lines = ["set -o pipefail"]
    for c in commands(body):
        lines += [c, f"echo $? >> {rcs}"]
    return "\n".join(lines)


def missing_line(body, printed):
    """The first line of an output block not printed (in order), or None."""
    lines = [p.rstrip() for p in printed.splitlines()]
    at = 0
    for want in body.splitlines():
        want = want.rstrip()
        if not want.strip() or want.strip() == LEFT_OUT:
            continue
        while at < len(lines) and lines[at] != want:
            at += 1
        if at == len(lines):
            return want
        at += 1
    return None


def checkout_of(source, build, where):
    """A checkout as a clone has it, the build under test as its build/."""
    os.makedirs(where)
    for name in os.listdir(source):
        if name.startswith("build") or name in (".git", ".deps"):
            continue
        os.symlink(os.path.join(source, name), os.path.join(where, name))
    os.symlink(build, os.path.join(where, "build"))


def coverage(source, run):
    """Every sh block of README.md and docs/ is run by a doc test (its doc is
    one of RUN) or says why not (a kind of NOT_RUN)."""
    docs = [os.path.join(source, "README.md")] + sorted(
        os.path.join(source, "docs", n) for n in os.listdir(os.path.join(source, "docs")) if n.endswith(".md"))
    wrong = []
    for doc in docs:
        rel = os.path.relpath(doc, source)
        for info, body in blocks(open(doc, encoding="utf-8").read()):
            kind, _, what = info.partition(" ")
            if kind != "sh" or what in NOT_RUN:
                continue
            if what or rel not in run:
                first = body.strip().split("\n")[0]
                wrong.append(f"{rel}: `{first}`: " + (f"no kind '{what}'" if what else "no doc test runs it"))
    for w in wrong:
        print(w)
    print(f"{len(docs)} docs, {len(wrong)} command blocks neither run nor said why not (kinds: {', '.join(NOT_RUN)})")
    return 1 if wrong else 0


def main():
    args = sys.argv[1:]
    if args[:1] == ["--coverage"] and len(args) >= 2:
        return coverage(os.path.abspath(args[1]), set(args[2:]))
    in_checkout = "--in-checkout" in args
    if in_checkout:
        args.remove("--in-checkout")
    edit = said_exit = None
    if len(args) == 6 and args[3] == "--edit":
        edit = (args[4], args[5])
        args = args[:3]
    elif len(args) == 6 and args[3] == "--exit":
        said_exit = (args[4], args[5])
        args = args[:3]
    if len(args) != 3:
        print(__doc__)
        return 2
    doc, build, source = args[0], os.path.abspath(args[1]), os.path.abspath(args[2])
    name = os.path.basename(doc)
    found = list(blocks(open(doc, encoding="utf-8").read()))
    edited = None
    if edit:
        edited = edit_output(found, *edit)
        if edited is None:
            print(f"{name}: no output line '{edit[0]}' to edit")
            return 1
    exit_edited = None
    if said_exit:
        exit_edited = next(((i, at) for i, (info, body) in enumerate(found) if info == "sh"
                            for at, c in enumerate(commands(body)) if said_exit[0] in c), None)
        if exit_edited is None:
            print(f"{name}: no command with '{said_exit[0]}' to say another exit code of")
            return 1
    work = tempfile.mkdtemp(prefix="doc-commands-")
    try:
        home = os.path.join(work, "home")
        checkout = os.path.join(work, "checkout")
        os.makedirs(home)
        checkout_of(source, build, checkout)
        state = os.path.join(work, "state")
        env = {"PATH": "/usr/bin:/bin", "HOME": home, "LC_ALL": "C.UTF-8"}
        cwd = checkout if in_checkout else home
        last_out, last_cmd = None, None
        failed_at = []
        ran = checked = 0
        for i, (info, body) in enumerate(found):
            kind, _, what = info.partition(" ")
            if kind == "sh" and what in NOT_RUN:
                last_out = None
            elif kind == "sh":
                if ran == 0 and not in_checkout and PLACEHOLDER not in body:
                    print(f"{name}: the first command block does not name {PLACEHOLDER}")
                    return 1
                rcs = f"{state}.{i}.rcs"
                script = script_of(body, rcs).replace(PLACEHOLDER, checkout)
                # The state goes on to the next block: folder and exports.
                wrapped = f"{script}\n__rc=$?; pwd > {state}.pwd; export -p > {state}.env; exit $__rc\n"
                pre = f"[ -f {state}.env ] && . {state}.env\n" if ran else ""
                r = subprocess.run(["bash", "-c", pre + wrapped], cwd=cwd, env=env, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True, errors="replace", timeout=120)
                last_out, last_cmd = r.stdout, body.strip()
                cwd = open(state + ".pwd").read().strip()
                ran += 1
                codes = open(rcs).read().split() if os.path.exists(rcs) else []
                for at, c in enumerate(commands(body)):
                    got = int(codes[at]) if at < len(codes) else None
                    want = int(said_exit[1]) if exit_edited == (i, at) else exit_said(c)
                    if got != want:
                        print(f"{name}: `{c.strip()}` ended with exit code {got}, the doc says {want}; "
                              f"it printed:\n{r.stdout}")
                        failed_at.append(i)
                        break
            elif kind == "json" and what:
                with open(os.path.join(cwd, what), "w", encoding="utf-8") as f:
                    f.write(body)
            elif kind == "output":
                if last_out is None:
                    print(f"{name}: an output block with no command run before it")
                    return 1
                want = missing_line(body, last_out)
                if want is not None:
                    print(f"{name}: `{last_cmd}` did not print (in this order) the whole line:\n  {want}\n"
                          f"it printed:\n{last_out}")
                    failed_at.append(i)
                checked += 1
                last_out = None
        print(f"{name}: {ran} command blocks run, {checked} outputs compared, {len(failed_at)} differ")
        if ran == 0 or (checked == 0 and not in_checkout):
            print(f"{name}: no command or no output block found")
            return 1
        if said_exit:
            if failed_at == [exit_edited[0]]:
                print(f"{name}: with '{said_exit[0]}' said to exit {said_exit[1]} its block fails, as it should")
                return 0
            print(f"{name}: with '{said_exit[0]}' said to exit {said_exit[1]} the blocks that fail are {failed_at}, "
                  f"not block {exit_edited[0]} alone")
            return 1
        if edit:
            if failed_at == [edited]:
                print(f"{name}: with '{edit[0]}' read as '{edit[1]}' the block fails, as it should")
                return 0
            print(f"{name}: with '{edit[0]}' read as '{edit[1]}' the blocks that differ are {failed_at}, "
                  f"not block {edited} alone")
            return 1
        return 1 if failed_at else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
