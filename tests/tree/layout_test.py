"""docs/layout.md against the tree, and the relative links of the README and the guides.

    layout_test.py SOURCE_DIR

The map names a directory from the top of the tree, in backticks and with a trailing slash
(`app/common/`); every directory that holds a file of the project must be named so, and every
name must be a directory. A file named in a list item without a slash (`options.{h,cpp}`) lies
in the directory the item, or the item above it, names first; one with a slash is from the top.
Every file named must be there. Every relative link of README.md and docs/*.md must lead to a
file or directory, and an anchor to a heading of the page it names.
"""

import re
import subprocess
import sys
from pathlib import Path

from report import report

# Endings of the files the map names; other words in backticks are code, routes or prose.
FILE = re.compile(r"^[A-Za-z0-9_+-][A-Za-z0-9_.+-]*(\.\{[a-z,]+\})?"
                  r"\.(h|cpp|txt|cmake|py|sh|in|map|scd|md|mustache|css|js|svg|png|service|dict)$"
                  r"|^[A-Za-z0-9_.+-]+\.\{[a-z,]+\}$")
PATH = re.compile(r"^[A-Za-z0-9_.+-]+(/[A-Za-z0-9_.+{},-]+)*/?$")
TICKS = re.compile(r"`([^`]+)`")
ITEM = re.compile(r"^(\s*)- (.*)$")
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")


def project_dirs(root):
    try:
        files = subprocess.run(
            ["git", "-C", str(root), "ls-files", "--cached", "--others", "--exclude-standard"],
            check=True, capture_output=True, text=True).stdout.split("\n")
    except (OSError, subprocess.CalledProcessError):
        files = [str(p.relative_to(root)) for p in root.rglob("*") if p.is_file()
                 and not any(part.startswith(("build", ".git", ".cache")) for part in
                             p.relative_to(root).parts)]
    dirs = set()
    for name in filter(None, files):
        parent = Path(name).parent
        while parent != Path("."):
            dirs.add(parent.as_posix() + "/")
            parent = parent.parent
    return dirs


def expand(name):
    match = re.search(r"\{([a-z,]+)\}", name)
    if not match:
        return [name]
    return [name[:match.start()] + part + name[match.end():] for part in match.group(1).split(",")]


def outside_fences(text):
    """The lines of a Markdown text with its fenced blocks blanked, numbered from 1."""
    fence = False
    for number, line in enumerate(text.split("\n"), 1):
        if line.startswith("```"):
            fence = not fence
            yield number, ""
        else:
            yield number, "" if fence else line


def check_map(root, problems):
    layout = root / "docs" / "layout.md"
    named = set()
    stack = []  # (indent, directory) of the list items around the line
    for number, line in outside_fences(layout.read_text(encoding="utf-8")):
        item = ITEM.match(line)
        if item:
            indent = len(item.group(1))
            while stack and stack[-1][0] >= indent:
                stack.pop()
            first = TICKS.search(item.group(2))
            here = first.group(1) if first and first.group(1).endswith("/") else None
            stack.append((indent, here or (stack[-1][1] if stack else None)))
        elif not line.startswith(" "):
            stack = []
        base = stack[-1][1] if stack else None
        for token in TICKS.findall(line):
            if not PATH.match(token):
                continue
            if token.endswith("/"):
                named.add(token)
                if not (root / token).is_dir():
                    problems.append(f"docs/layout.md:{number} names {token}, which is no directory")
            elif "/" in token or FILE.match(token):
                for name in expand(token):
                    path = root / name if "/" in name else root / (base or "") / name
                    if ("/" in name or FILE.match(token)) and not path.exists():
                        problems.append(f"docs/layout.md:{number} names {name}, which is not in "
                                        f"{path.parent.relative_to(root).as_posix() or 'the top'}"
                                        "/")
    for directory in sorted(project_dirs(root) - named):
        problems.append(f"docs/layout.md does not name the directory {directory}")
    return named


def slug(heading):
    text = re.sub(r"`", "", heading.strip().lower())
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(page):
    seen = {}
    found = set()
    for _, line in outside_fences(page.read_text(encoding="utf-8")):
        match = re.match(r"^#{1,6} (.*)$", line)
        if match:
            base = slug(match.group(1))
            count = seen.get(base, 0)
            seen[base] = count + 1
            found.add(base if count == 0 else f"{base}-{count}")
    return found


def check_links(root, problems):
    pages = [root / "README.md"] + sorted((root / "docs").glob("*.md"))
    for page in pages:
        lines = dict(outside_fences(page.read_text(encoding="utf-8")))
        text = "\n".join(lines[n] for n in sorted(lines))
        text = re.sub(r"`[^`\n]*`", lambda m: " " * len(m.group(0)), text)
        for match in LINK.finditer(text):
            target = match.group(1)
            if re.match(r"^[a-z]+:", target):
                continue
            number = text.count("\n", 0, match.start()) + 1
            where = f"{page.relative_to(root)}:{number}"
            path, _, anchor = target.partition("#")
            destination = (page.parent / path).resolve() if path else page
            if not destination.exists():
                problems.append(f"{where} links to {target}: no such file")
            elif anchor and destination.suffix == ".md" and anchor not in anchors(destination):
                problems.append(f"{where} links to {target}: no such heading")


def main():
    root = Path(sys.argv[1]).resolve()
    problems = []
    named = check_map(root, problems)
    check_links(root, problems)
    return report(problems, "problem(s) with docs/layout.md or the links of the guides",
                  f"docs/layout.md names each of the {len(named)} directories, and every link "
                  "leads somewhere")


if __name__ == "__main__":
    sys.exit(main())
