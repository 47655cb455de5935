#!/usr/bin/env python3
"""The options that `korvante --help` lists and those the man page describes are the same, both
ways, and the program accepts every one of them; the man page names the version that
`korvante --version` reports.

Usage: man_page_options.py KORVANTE_BINARY MAN_PAGE
"""
import re
import subprocess
import sys

OPTION = re.compile(r"--[a-z][a-z0-9-]*")


def help_options(binary):
    out = subprocess.run([binary, "--help"], capture_output=True, text=True, timeout=30)
    if out.returncode != 0:
        sys.exit(f"{binary} --help ended with {out.returncode}: {out.stderr}")
    # An option is listed where a line of the list starts with it; the same word inside an
    # explanation is not a listing.
    found = set()
    for line in out.stdout.splitlines():
        m = re.match(r"\s+(--[a-z][a-z0-9-]*)", line)
        if m:
            found.add(m.group(1))
    return found


def man_options(man_page):
    """The options named in the tag lines (.TP, then the next line) of the OPTIONS section."""
    with open(man_page, encoding="utf-8") as f:
        lines = f.read().splitlines()
    found = set()
    in_options = False
    for i, line in enumerate(lines):
        if line.startswith(".SH"):
            in_options = line.strip() == ".SH OPTIONS"
            continue
        if in_options and line.startswith(".TP") and i + 1 < len(lines):
            found.update(OPTION.findall(lines[i + 1].replace("\\-", "-")))
    return found


def accepted(binary, option):
    """--help and --version end at once; an option with a value, given none, asks for it. Only
    an option the program does not know is called unknown."""
    out = subprocess.run([binary, option], capture_output=True, text=True, timeout=30,
                         stdin=subprocess.DEVNULL)
    return "unknown option" not in out.stderr


def main():
    binary, man_page = sys.argv[1], sys.argv[2]
    in_help = help_options(binary)
    in_man = man_options(man_page)
    failures = []
    if not in_help:
        failures.append("--help lists no option")
    for opt in sorted(in_help - in_man):
        failures.append(f"{opt} is in --help but not in the man page's OPTIONS")
    for opt in sorted(in_man - in_help):
        failures.append(f"{opt} is in the man page's OPTIONS but not in --help")
    for opt in sorted(in_help | in_man):
        if not accepted(binary, opt):
            failures.append(f"{opt} is documented but the program calls it unknown")
    version = subprocess.run([binary, "--version"], capture_output=True, text=True,
                             timeout=30).stdout.strip()
    with open(man_page, encoding="utf-8") as f:
        title = next((line for line in f if line.startswith(".TH ")), "")
    if not version or f'"{version}"' not in title:
        failures.append(f"the man page's title line {title.strip()!r} does not name {version!r}")
    # The check itself must be able to fail: an option nobody has is refused.
    if accepted(binary, "--no-such-option"):
        failures.append("an unknown option is not refused, so the check above proves nothing")
    for f in failures:
        print(f, file=sys.stderr)
    print(f"options compared: {' '.join(sorted(in_help | in_man))}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
