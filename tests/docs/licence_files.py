#!/usr/bin/env python3
"""The licence travels with the program: LICENSE at the top of the checkout, the Debian
machine-readable copyright file installed as share/doc/korvante/copyright with the same terms
and the licences of the libraries the program links, and no file the program writes at run
time kept in the repository.

Usage: licence_files.py SOURCE_DIR BUILD_DIR
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

FORMAT_URL = "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
RUN_TIME_FILES = ["KORVANTE.INI", "KORVANTE.OPT", "KORVANTE.DIR", "KORVANTE.BAK", "KORVANTE.LOG",
                  "KORVANTE.MAC", "KORVANTE.SMC"]

failures = []


def fail(text):
    failures.append(text)


def paragraphs(text):
    """deb822 paragraphs: each a list of (field, value) with continuation lines joined."""
    result, current = [], []
    for line in text.split("\n"):
        if not line.strip():
            if current:
                result.append(current)
            current = []
        elif line[0] in " \t":
            if not current:
                fail(f"continuation line outside a field: {line!r}")
                continue
            field, value = current[-1]
            current[-1] = (field, value + "\n" + line[1:])
        else:
            m = re.match(r"([A-Za-z][A-Za-z0-9-]*):(.*)$", line)
            if not m:
                fail(f"not a field: {line!r}")
                continue
            current.append((m.group(1), m.group(2).strip()))
    if current:
        result.append(current)
    return [dict(p) for p in result]


def words(text):
    return " ".join(text.replace("\n.", "\n").split())


def check_licence(source):
    path = os.path.join(source, "LICENSE")
    if not os.path.isfile(path):
        fail("no LICENSE at the top of the checkout")
        return None
    text = open(path, encoding="utf-8").read()
    if "MIT License" not in text or "Copyright the KORVANTE authors" not in text:
        fail("LICENSE is not the MIT licence of the KORVANTE authors")
    start = text.find("Permission is hereby granted")
    return words(text[start:]) if start >= 0 else None


def check_copyright(path, licence_words):
    text = open(path, encoding="utf-8").read()
    paras = paragraphs(text)
    if not paras:
        fail("the copyright file is empty")
        return
    header = paras[0]
    if header.get("Format") != FORMAT_URL:
        fail(f"the copyright file's Format is {header.get('Format')!r}, not {FORMAT_URL}")
    if header.get("Upstream-Name") != "korvante":
        fail("the copyright file names no Upstream-Name korvante")
    comment = words(header.get("Comment", ""))
    for library, licence in (("Lua 5.4", "MIT"), ("libtelnet", "public domain")):
        if library not in comment or licence not in comment:
            fail(f"the copyright file does not name {library} and its licence ({licence})")
    files = [p for p in paras[1:] if "Files" in p]
    everything = [p for p in files if p["Files"].split() == ["*"]]
    if len(everything) != 1:
        fail("the copyright file has no single 'Files: *' paragraph")
        return
    main = everything[0]
    if "the KORVANTE authors" not in main.get("Copyright", ""):
        fail("'Files: *' is not the KORVANTE authors' copyright")
    licence = main.get("License", "")
    name, _, body = licence.partition("\n")
    if name.strip() != "Expat":
        fail(f"'Files: *' is under {name.strip()!r}, not Expat (the MIT licence)")
    if licence_words and words(body) != licence_words:
        fail("the copyright file's licence text is not the one of LICENSE")


def check_installed(build, licence_words):
    prefix = tempfile.mkdtemp(prefix="korvante-licence-")
    try:
        out = subprocess.run(["cmake", "--install", build, "--prefix", prefix],
                             capture_output=True, text=True, timeout=120)
        if out.returncode != 0:
            fail(f"cmake --install failed: {out.stderr}")
            return
        path = os.path.join(prefix, "share", "doc", "korvante", "copyright")
        if not os.path.isfile(path):
            fail("cmake --install puts no share/doc/korvante/copyright")
            return
        check_copyright(path, licence_words)
    finally:
        shutil.rmtree(prefix, ignore_errors=True)


def check_repository(source):
    if shutil.which("git") is None or not os.path.exists(os.path.join(source, ".git")):
        return  # an unpacked source tree: nothing tracked to look at
    tracked = subprocess.run(["git", "-C", source, "ls-files"], capture_output=True, text=True,
                             check=True).stdout.split("\n")
    for path in tracked:
        if os.path.basename(path) in RUN_TIME_FILES:
            fail(f"the run-time file {path} is kept in the repository")
    for name in RUN_TIME_FILES:
        ignored = subprocess.run(["git", "-C", source, "check-ignore", "-q", "--no-index", name])
        if ignored.returncode != 0:
            fail(f"{name} written at the top of the checkout is not ignored by git")


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    source, build = sys.argv[1], sys.argv[2]
    licence_words = check_licence(source)
    check_installed(build, licence_words)
    check_repository(source)
    for text in failures:
        print(text, file=sys.stderr)
    sys.exit(1 if failures else 0)


main()
