"""The tokenizer reference's table against the tokenizer."""

import pathlib
import re

import pytest

import tallowbridge_graph as tg

TOKENIZER_DOC = pathlib.Path(__file__).resolve().parents[2] / "docs" / "tokenizer.md"


def tokenizer_table():
    if not TOKENIZER_DOC.is_file():
        pytest.skip("no docs/tokenizer.md beside the tests")
    section = TOKENIZER_DOC.read_text()
    rows = re.findall(r"^\| `([^`]+)` \| (.+) \|$", section, re.MULTILINE)
    return [(text, re.findall(r"`([^`]+)`", terms)) for text, terms in rows]


def test_readme_tokenizer_examples_are_what_the_tokenizer_gives():
    rows = tokenizer_table()
    assert len(rows) >= 8
    for text, terms in rows:
        index = tg.Index(1, encoding="f32")
        index.add([{"id": "d", "chunks": [{"text": text, "embedding": [1.0]}]}])
        # Searching a text for itself matches every one of its terms, and
        # only its terms: matched_terms lists them once each, sorted.
        (hit,) = index.keyword_search(text)
        assert hit["matched_terms"] == sorted(set(terms)), text
        for term in terms:
            assert index.keyword_search(term)[0]["matched_terms"] == [term], (text, term)


@pytest.mark.parametrize(
    "text, query, found",
    [
        ("tallowbridge.graph", "graph", False),  # dotted names stay whole
        ("running", "run", False),  # no stemming
        ("café", "cafe", False),  # no accent folding
        ("café", "cafe\u0301", False),  # no Unicode normalisation
        ("İstanbul", "istanbul", False),  # full lower-case mapping: i + U+0307
        ("CAFÉ", "café", True),
        ("The bridge", "the", True),  # no stop words
    ],
)
def test_readme_tokenizer_claims(text, query, found):
    index = tg.Index(1, encoding="f32")
    index.add([{"id": "d", "chunks": [{"text": text, "embedding": [1.0]}]}])
    assert bool(index.keyword_search(query)) == found


def test_readme_tour_runs_as_written(tmp_path, monkeypatch):
    readme = TOKENIZER_DOC.parents[1] / "README.md"
    if not readme.is_file():
        pytest.skip("no README.md beside the tests")
    blocks = re.findall(r"```python\n(.*?)```", readme.read_text(), re.S)
    assert blocks
    monkeypatch.chdir(tmp_path)
    namespace: dict = {}
    exec(compile("\n".join(blocks), str(readme), "exec"), namespace)
    # The tour's graph query reaches Ada's paper and the one it cites, and
    # the restricted search returns exactly their chunks.
    hits = namespace["db"].search(namespace["vec"](6), limit=5, selection=namespace["selection"])
    assert sorted(hit["document_id"] for hit in hits) == ["p1", "p2"]
