"""The options of each program as --help, the manual page and its guide list them.

    options_test.py SOURCE_DIR KESTRY

For the common options and for show, watch and serve, the long options of `KESTRY [SUB]
--help`, those the manual page's section defines (a line that starts with `*--option*`) and
those of the first table of the guide whose first column is "Option" must be the same; each
one missing somewhere is named with where it is missing.
"""

import os
import re
import subprocess
import sys
from pathlib import Path

from report import report

OPTION = re.compile(r"--[a-z][a-z-]*")
PROGRAMS = ("show", "watch", "serve")


def help_sections(kestry, subcommand):
    """The long options of the help's "Options:" and "Common options" sections."""
    args = [kestry] + ([subcommand] if subcommand else []) + ["--help"]
    # The loopback build wants a route even for --help, which sends nothing.
    env = dict(os.environ, KESTRY_TEST_ORIGIN="https://board.test:1",
               KESTRY_TEST_RESOLVE="board.test:1:127.0.0.1")
    text = subprocess.run(args, check=True, capture_output=True, text=True, env=env).stdout
    sections = {}
    current = None
    for line in text.split("\n"):
        if line.startswith("Options:"):
            current = sections.setdefault("own", set())
        elif line.startswith("Common options"):
            current = sections.setdefault("common", set())
        elif line and not line.startswith(" "):
            current = None
        elif current is not None and re.match(r"^ {2}-", line):
            current.update(OPTION.findall(line.split()[0]))
    return sections


def page_section(page, title):
    options = set()
    inside = False
    for line in page.split("\n"):
        if line.startswith("# "):
            inside = line == f"# {title}"
        elif inside and line.startswith("*-"):
            options.update(re.findall(r"\*(--[a-z][a-z-]*)\*", line))
    return options


def guide_table(guide):
    options = set()
    table = None
    for line in guide.read_text(encoding="utf-8").split("\n"):
        cells = []
        if line.startswith("|"):
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if table is None:
            if cells and cells[0] == "Option":
                table = True
        elif not cells:
            break
        elif not set(cells[0]) <= set("-: "):
            options.update(OPTION.findall(cells[0]))
    return options


def main():
    root = Path(sys.argv[1])
    kestry = sys.argv[2]
    page = (root / "man" / "kestry.1.scd").read_text(encoding="utf-8")
    top = help_sections(kestry, "")
    lists = {
        "the common options": {
            "kestry --help": top.get("own", set()) | top.get("common", set()),
            "man/kestry.1.scd (COMMON OPTIONS)": page_section(page, "COMMON OPTIONS"),
            "docs/common.md": guide_table(root / "docs" / "common.md"),
        }
    }
    for program in PROGRAMS:
        section = f"{program.upper()} OPTIONS"
        lists[f"kestry {program}"] = {
            f"kestry {program} --help":
                help_sections(kestry, program).get("own", set()) - {"--help"},
            f"man/kestry.1.scd ({section})": page_section(page, section),
            f"docs/{program}.md": guide_table(root / "docs" / f"{program}.md"),
        }

    problems = []
    for what, sources in lists.items():
        every = set().union(*sources.values())
        for source, options in sources.items():
            if not options:
                problems.append(f"{what}: {source} lists no option at all")
            for option in sorted(every - options):
                holders = ", ".join(s for s, o in sources.items() if option in o)
                problems.append(f"{what}: {option} is missing from {source} (it is in {holders})")
    return report(problems, "option(s) missing from a list",
                  "--help, the manual page and the guides list the same options")


if __name__ == "__main__":
    sys.exit(main())
