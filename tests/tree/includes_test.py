"""The folders of the kestry command include only what their libraries link.

    includes_test.py SOURCE_DIR FOLDER=USED,USED... ...

Each FOLDER=... names the folders that the library of app/FOLDER links, as CMake has them.
show/, watch/ and serve/ must not use each other. A file of app/FOLDER or tests/FOLDER may
include its own folder and those it uses, always naming the folder ("common/output.h"); the
library's tests and their support (tests/, tests/support/) include no folder of the command;
app/main.cpp, the entry, includes any.
"""

import re
import sys
from pathlib import Path

from report import report

PROGRAMS = ("show", "watch", "serve")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def sources(directory):
    return sorted(p for p in directory.rglob("*") if p.suffix in (".h", ".cpp"))


def includes(path):
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        match = INCLUDE.match(line)
        if match:
            yield number, match.group(1)


def main():
    root = Path(sys.argv[1])
    uses = {}
    for rule in sys.argv[2:]:
        folder, _, used = rule.partition("=")
        uses[folder] = {u for u in used.split(",") if u}
    folders = set(uses)
    problems = []

    for program in PROGRAMS:
        for other in sorted(uses.get(program, set()) & set(PROGRAMS)):
            problems.append(f"kestry_app_{program} links kestry_app_{other}: "
                            f"{program}/ may not use {other}/")

    def check(path, allowed, own):
        for number, name in includes(path):
            where = f"{path.relative_to(root)}:{number}"
            folder = name.split("/")[0] if "/" in name else None
            if folder in folders and folder not in allowed:
                may = ", ".join(f"{f}/" for f in sorted(allowed)) or "no folder of the command"
                problems.append(f"{where} includes {name}: it may include {may}")
            if folder is None and own is not None and (own / name).exists():
                problems.append(f"{where} includes {name} without its folder: "
                                f"\"{own.name}/{name}\"")

    for folder in sorted(folders):
        allowed = uses[folder] | {folder}
        for base in (root / "app" / folder, root / "tests" / folder):
            found = sources(base)
            if base.parent.name == "app" and not found:
                problems.append(f"{base.relative_to(root)}/ has no sources")
            for path in found:
                check(path, allowed, path.parent)
    library_tests = list((root / "tests").glob("*.cpp")) + sources(root / "tests" / "support")
    for path in sorted(library_tests):
        check(path, set(), None)

    return report(problems, "include(s) break the folders' rules",
                  "every folder of the command includes only what its library links")


if __name__ == "__main__":
    sys.exit(main())
