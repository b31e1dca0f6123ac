#!/usr/bin/env python3
"""Checks that every include in src/ points down the layers.

Each folder of src/ is one CMake library that links only to the libraries
below it (CMakeLists.txt). A call that runs back up fails to link, but an
include of a header that is used only inline would not; this check catches
those too. The table below mirrors CMakeLists.txt: each folder and the
folders it links to directly.

    python3 tools/check_layers.py        # prints each include that runs up; exit 1 if any
"""

from __future__ import annotations

import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
CORE = ["core/" + f for f in ("base", "text", "records", "vector", "filter", "corpus", "keyword",
                             "index", "storage", "retrieval")]
LINKS: dict[str, list[str]] = {
    "core/base": [],
    "core/text": [],
    "core/records": ["core/base"],
    "core/vector": ["core/base"],
    "core/filter": ["core/records"],
    "core/corpus": ["core/filter"],
    "core/keyword": ["core/corpus", "core/text"],
    "core/index": ["core/keyword", "core/vector"],
    "core/storage": ["core/index"],
    "core/retrieval": ["core/storage"],
    "graph/model": CORE,
    "graph/build": ["graph/model"],
    "graph/query": ["graph/model"],
    "graph/format": ["graph/build"],
    "graph/db": ["graph/query", "graph/format"],
    "ingest": [],
    "python": CORE + ["graph/db", "ingest"],
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def reachable(folder: str) -> set[str]:
    seen = {folder}
    stack = [folder]
    while stack:
        for below in LINKS[stack.pop()]:
            if below not in seen:
                seen.add(below)
                stack.append(below)
    return seen


def folder_of(path: str) -> str | None:
    parts = path.split("/")
    for depth in (2, 1):
        if "/".join(parts[:depth]) in LINKS:
            return "/".join(parts[:depth])
    return None


def main() -> int:
    src = ROOT / "src"
    wrong = []
    for file in sorted(src.rglob("*")):
        if file.suffix not in (".h", ".cpp", ".inc"):
            continue
        own = folder_of(file.relative_to(src).as_posix())
        if own is None:
            wrong.append(f"{file.relative_to(ROOT)}: folder not in the layer table")
            continue
        allowed = reachable(own)
        for included in INCLUDE.findall(file.read_text(encoding="utf-8")):
            target = folder_of(included)
            if target is None:
                if (file.parent / included).exists():
                    continue  # a file beside it
                wrong.append(f"{file.relative_to(ROOT)}: includes \"{included}\", in no layer")
            elif target not in allowed:
                wrong.append(f"{file.relative_to(ROOT)}: {own} includes \"{included}\" from {target}")
    for line in wrong:
        print(line)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
