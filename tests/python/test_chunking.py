import pytest

from tallowbridge_graph import chunk_text


def test_result_dictionaries_and_worked_example():
    chunks = chunk_text("One two. Three four five six.", max_characters=20)
    assert chunks == [
        {"text": "One two.", "start_byte": 0, "end_byte": 8},
        {"text": "Three four five", "start_byte": 9, "end_byte": 24},
        {"text": "six.", "start_byte": 25, "end_byte": 29},
    ]
    assert all(list(c) == ["text", "start_byte", "end_byte"] for c in chunks)


def test_byte_offsets_slice_the_utf8_text():
    text = "  Grüße aus Köln. Ça va? 東京。 Ende!  "
    data = text.encode()
    for strategy in ("sentence", "fixed"):
        for chunk in chunk_text(text, max_characters=7, overlap_characters=2, strategy=strategy):
            assert data[chunk["start_byte"] : chunk["end_byte"]].decode() == chunk["text"]
            assert chunk["text"] == chunk["text"].strip()


def test_strategy_is_case_insensitive_and_defaults_to_sentence():
    text = "Aa. Bb cc dd"
    assert chunk_text(text, max_characters=6, strategy="FIXED") == chunk_text(
        text, max_characters=6, strategy="fixed"
    )
    assert chunk_text(text, max_characters=6) == chunk_text(text, max_characters=6, strategy="Sentence")
    assert chunk_text(text, max_characters=6)[0]["text"] == "Aa."
    assert chunk_text("", max_characters=3) == []
    assert chunk_text(" \t\n", max_characters=3) == []


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"max_characters": 5, "strategy": "paragraph"}, "unsupported chunking strategy 'paragraph'; expected 'fixed' or 'sentence'"),
        # An unknown strategy is reported before invalid numbers.
        ({"max_characters": 0, "strategy": "Paragraph"}, "unsupported chunking strategy 'Paragraph'; expected 'fixed' or 'sentence'"),
        ({"max_characters": 0}, "max_characters must be greater than zero"),
        ({"max_characters": 0, "overlap_characters": 3}, "max_characters must be greater than zero"),
        ({"max_characters": 10, "overlap_characters": 10}, "overlap_characters (10) must be smaller than max_characters (10)"),
    ],
)
def test_invalid_options_raise_value_error(kwargs, message):
    with pytest.raises(ValueError) as info:
        chunk_text("some text", **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((b"bytes",), {"max_characters": 5}),
        (("text",), {"max_characters": -1}),
        (("text",), {"max_characters": 5, "overlap_characters": -1}),
        (("text",), {"max_characters": 2.5}),
        (("text",), {"max_characters": 5, "strategy": 3}),
        (("text", 5), {}),  # max_characters is keyword-only
        (("text",), {}),  # and required
    ],
)
def test_argument_conversion_errors(args, kwargs):
    with pytest.raises(TypeError):
        chunk_text(*args, **kwargs)
