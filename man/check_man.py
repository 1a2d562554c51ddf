#!/usr/bin/env python3
"""Checks the manual pages against man and against the programs they describe.

check_man.py PAGE PROGRAM [PAGE PROGRAM]...

Each PAGE (a man(7) file) must render without a single warning from man
(groff's -ww, as lintian renders pages), and name everything the PROGRAM's
own help lists: every long option, every KEY= argument, every choice of a
{a,b} or A|B set and every command or verb of its usage lines. For a
program with CLI11 subcommands (bstburn) the help of each command is read
as well. Exits 77 (skipped) when man is missing or the pages were not made.
"""
import os
import re
import shutil
import subprocess
import sys

SKIP = 77


def render(page, *extra):
    env = dict(os.environ, LC_ALL="C.UTF-8", MANROFFSEQ="", MANWIDTH="1000")
    return subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", *extra, page],
                          capture_output=True, text=True, env=env)


def page_text(page):
    r = render(page, "--nh", "--nj")
    # groff's typographic hyphens and minus signs read as the ASCII ones
    # the help prints.
    text = r.stdout.translate({0x2010: "-", 0x2011: "-", 0x2212: "-", 0x2019: "'"})
    return re.sub(r".\x08", "", text)


def help_of(argv):
    r = subprocess.run(argv + ["--help"], capture_output=True, text=True, timeout=30,
                       env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
    return r.stdout + r.stderr


def words_in_help(text):
    """What a page must name: options, KEY= arguments, choices and verbs."""
    names = set(re.findall(r"(?<![\w-])(--[A-Za-z][A-Za-z0-9-]*)", text))
    names |= set(re.findall(r"\[([A-Za-z][A-Za-z0-9]*)=", text))
    for group in re.findall(r"\{([^{}]*,[^{}]*)\}", text):
        names |= {c for c in group.split(",") if c}
    for group in re.findall(r"\b([A-Z]+(?:\|[A-Z]+)+)\b", text):
        names |= set(group.split("|"))
    # Usage lines of a verb-taking program: "  verb ARG | verb2 ARG".
    for line in text.splitlines():
        if not re.match(r"  (?! )|\s+\|", line):
            continue
        for part in line.split("|"):
            m = re.match(r"\s*([a-z][a-z0-9+-]*)(?=\s|$)", part)
            if m:
                names.add(m.group(1))
    return names


def subcommands(text):
    """CLI11's "Subcommands:" section: the name of each command."""
    out, inside = [], False
    for line in text.splitlines():
        if line.startswith("Subcommands:"):
            inside = True
        elif inside and re.match(r"  [a-z]", line):
            out.append(line.split()[0])
        elif inside and line.strip() == "":
            inside = False
    return out


def check(page, program):
    faults = []
    r = render(page, "-Tutf8", "-Z")
    if r.returncode != 0 or r.stderr.strip():
        faults.append(f"man warns (status {r.returncode}):\n{r.stderr.rstrip()}")
    text = page_text(page)
    name, section = os.path.basename(page).rsplit(".", 1)
    if not text.lstrip().startswith(f"{name}({section})"):
        faults.append(f"the page's title is not {name}({section}): {text.splitlines()[:1]}")
    todo = [[program]]
    while todo:
        argv = todo.pop()
        shown = help_of(argv)
        if not shown.strip():
            faults.append(f"{' '.join(argv)} --help printed nothing")
        for word in sorted(words_in_help(shown)):
            if not re.search(r"(?<![\w-])" + re.escape(word) + r"(?![\w-])", text):
                where = " ".join([os.path.basename(argv[0])] + argv[1:])
                faults.append(f"{where} --help lists '{word}', the page does not")
        for sub in subcommands(shown):
            if not re.search(r"(?<![\w-])" + re.escape(sub) + r"(?![\w-])", text):
                faults.append(f"command '{' '.join(argv[1:] + [sub])}' is not in the page")
            todo.append(argv + [sub])
    return faults


def main(args):
    if len(args) < 2 or len(args) % 2:
        print(__doc__, file=sys.stderr)
        return 2
    if shutil.which("man") is None:
        print("skipped: man is not installed (scripts/install-deps.sh installs man-db)")
        return SKIP
    pairs = list(zip(args[0::2], args[1::2]))
    missing = [p for p, _ in pairs if not os.path.exists(p)]
    if missing:
        print("skipped: the manual pages were not made (no scdoc when the build was "
              f"configured; scripts/install-deps.sh installs it): {', '.join(missing)}")
        return SKIP
    failed = False
    for page, program in pairs:
        faults = check(page, program)
        print(f"{os.path.basename(page)}: {'ok' if not faults else 'FAILED'}")
        for f in faults:
            print("  " + f.replace("\n", "\n  "))
        failed |= bool(faults)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
