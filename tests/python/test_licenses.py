"""The license check scripts/wheel.sh runs on each distribution it builds.

The wheels here are small stand-ins carrying the repository's own LICENSE,
THIRD_PARTY_NOTICES and LICENSES/, so the complete case also checks that the
notices and the texts in LICENSES/ agree.
"""

from __future__ import annotations

import importlib.util
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
_spec = importlib.util.spec_from_file_location("check_licenses", ROOT / "tools/check_licenses.py")
check_licenses = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(check_licenses)

INFO = "tallowbridge_graph-0.1.0.dist-info"
LIBS = ["libcrypto-1a2b3c4d.so.3", "libzstd-5e6f7a8b.so.1.5.4", "libsimdjson-9c0d1e2f.so.14.0.0"]


def make_wheel(path: Path, drop=(), add=(), libs=LIBS, expression="Apache-2.0") -> str:
    """A wheel whose metadata declares the repository's license files, minus
    `drop` from the archive, plus the extra texts `add` and bundled `libs`."""
    texts = ["LICENSE", "THIRD_PARTY_NOTICES"] + sorted(
        f"LICENSES/{p.name}" for p in (ROOT / "LICENSES").glob("*.txt"))
    headers = [f"License-Expression: {expression}"] + [f"License-File: {t}" for t in texts]
    wheel = path / "tallowbridge_graph-0.1.0-cp311-cp311-linux_x86_64.whl"
    with zipfile.ZipFile(wheel, "w") as archive:
        archive.writestr(f"{INFO}/METADATA", "Metadata-Version: 2.4\n" + "\n".join(headers)
                         + "\n\nLicense-File: LICENSES/in-the-readme.txt\n")
        for text in texts:
            if text not in drop:
                archive.write(ROOT / text, f"{INFO}/licenses/{text}")
        for text in add:
            archive.writestr(f"{INFO}/licenses/{text}", "text")
        archive.writestr("tallowbridge_graph/__init__.py", "")
        for lib in libs:
            archive.writestr(f"tallowbridge_graph.libs/{lib}", b"\x7fELF")
    return str(wheel)


@pytest.mark.parametrize("case, faults", [
    (dict(), []),
    (dict(drop=["LICENSES/zstd.txt"]), ["THIRD_PARTY_NOTICES names LICENSES/zstd.txt, which is missing"]),
    (dict(drop=["THIRD_PARTY_NOTICES"]), [f"no {INFO}/licenses/THIRD_PARTY_NOTICES"]),
    (dict(add=["LICENSES/unlisted.txt"]),
     ["LICENSES/unlisted.txt is carried but THIRD_PARTY_NOTICES does not name it"]),
    (dict(libs=LIBS + ["libfoo-0a1b2c3d.so.2"]),
     ["bundles libfoo-0a1b2c3d.so.2, which no entry of THIRD_PARTY_NOTICES covers"]),
    (dict(expression="MIT"), ["the metadata has no License-Expression: Apache-2.0"]),
])
def test_check_names_each_fault(tmp_path, case, faults):
    wheel = make_wheel(tmp_path, **case)
    assert check_licenses.check(wheel) == [f"{wheel}: {f}" for f in faults]
