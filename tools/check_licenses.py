#!/usr/bin/env python3
"""Checks that a wheel or sdist carries the project's license and notices.

A distribution must carry LICENSE, THIRD_PARTY_NOTICES and every license text
THIRD_PARTY_NOTICES names (LICENSES/<component>.txt), each also declared as a
License-File in its metadata, with no text in LICENSES/ that the notices leave
unnamed. A wheel's files sit in <name>.dist-info/licenses/; an sdist's at the
top of the tree. Each shared library auditwheel bundled into a wheel
(<package>.libs/) must belong to a component the notices list.

    python3 tools/check_licenses.py DIST...   # one line per fault; exit 1 if any
"""

from __future__ import annotations

import re
import sys
import tarfile
import zipfile
from pathlib import PurePosixPath

# Shared libraries the build may link and auditwheel then bundles, by the
# entry of THIRD_PARTY_NOTICES that covers them.
BUNDLED: dict[str, str] = {
    "libcrypto": "OpenSSL (libcrypto)",
    "libzstd": "Zstandard (libzstd)",
    "libsimdjson": "simdjson (libsimdjson)",
    "libblake3": "BLAKE3 (C implementation)",
}
EXPRESSION = "Apache-2.0"
TEXT = re.compile(r"LICENSES/[A-Za-z0-9_.+-]+\.txt")


def _members(path: str) -> tuple[dict[str, object], bool]:
    """Maps each file name in the archive to a reader of its bytes."""
    if path.endswith(".whl"):
        archive = zipfile.ZipFile(path)
        return {n: (lambda n=n: archive.read(n)) for n in archive.namelist()}, True
    tar = tarfile.open(path)
    files = {}
    for info in tar.getmembers():
        if info.isfile():
            files[info.name] = lambda info=info: tar.extractfile(info).read()
    return files, False


def check(path: str) -> list[str]:
    """The faults of one distribution, each a sentence naming what is wrong."""
    files, is_wheel = _members(path)
    if is_wheel:
        info = sorted({n.split("/")[0] for n in files if n.split("/")[0].endswith(".dist-info")})
        if len(info) != 1:
            return [f"{path}: expected one .dist-info directory, found {info}"]
        base, metadata = f"{info[0]}/licenses/", f"{info[0]}/METADATA"
    else:
        top = sorted({n.split("/")[0] for n in files})
        if len(top) != 1:
            return [f"{path}: expected one top directory, found {top}"]
        base, metadata = f"{top[0]}/", f"{top[0]}/PKG-INFO"

    faults = []
    for required in ("LICENSE", "THIRD_PARTY_NOTICES"):
        if base + required not in files:
            faults.append(f"{path}: no {base}{required}")
    if metadata not in files:
        return faults + [f"{path}: no {metadata}"]
    if faults:
        return faults
    notices = files[base + "THIRD_PARTY_NOTICES"]().decode()
    headers = files[metadata]().decode().split("\n\n", 1)[0]

    named = sorted(set(TEXT.findall(notices)))
    carried = sorted(n[len(base):] for n in files
                     if n.startswith(base + "LICENSES/") and n != base + "LICENSES/")
    faults += [f"{path}: THIRD_PARTY_NOTICES names {t}, which is missing"
               for t in named if t not in carried]
    faults += [f"{path}: {t} is carried but THIRD_PARTY_NOTICES does not name it"
               for t in carried if t not in named]

    declared = set(re.findall(r"^License-File: (.+)$", headers, re.MULTILINE))
    faults += [f"{path}: the metadata declares no License-File {t}"
               for t in ["LICENSE", "THIRD_PARTY_NOTICES", *named] if t not in declared]
    if f"License-Expression: {EXPRESSION}" not in headers.splitlines():
        faults.append(f"{path}: the metadata has no License-Expression: {EXPRESSION}")

    if is_wheel:
        for name in sorted(files):
            parts = PurePosixPath(name).parts
            if len(parts) != 2 or not parts[0].endswith(".libs"):
                continue
            library = re.split(r"[-.]", parts[1], maxsplit=1)[0]
            entry = BUNDLED.get(library)
            if entry is None:
                faults.append(f"{path}: bundles {parts[1]}, which no entry of "
                              "THIRD_PARTY_NOTICES covers")
            elif not re.search(rf"^{re.escape(entry)}$", notices, re.MULTILINE):
                faults.append(f"{path}: bundles {parts[1]}, but THIRD_PARTY_NOTICES has "
                              f"no entry {entry!r}")
    return faults


def main(argv: list[str]) -> int:
    if not argv:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    faults = [fault for path in argv for fault in check(path)]
    for fault in faults:
        print(fault, file=sys.stderr)
    if not faults:
        print("license files complete:", " ".join(argv))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
