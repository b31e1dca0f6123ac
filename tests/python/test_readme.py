"""The README's tokenizer table against the tokenizer."""

import pathlib
import re

import pytest

import tallowbridge_graph as tg

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def tokenizer_table():
    if not README.is_file():
        pytest.skip("no README.md beside the tests")
    section = README.read_text().split("### Keyword search and the tokenizer", 1)[1].split("\n### ", 1)[0]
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
