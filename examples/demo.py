"""Demonstration of tallowbridge on the bundled sample text."""

from pathlib import Path

import tallowbridge_graph as tg

SAMPLE = Path(__file__).parent / "data" / "sample.txt"


def show_chunks(title: str, chunks: list[dict], text: str) -> None:
    data = text.encode()
    print(f"\n== {title}: {len(chunks)} chunks")
    for i, chunk in enumerate(chunks):
        # The byte range slices the original UTF-8 text back to the chunk.
        assert data[chunk["start_byte"] : chunk["end_byte"]].decode() == chunk["text"]
        preview = chunk["text"].replace("\n", " ")
        if len(preview) > 72:
            preview = preview[:69] + "..."
        print(f"  [{i:2}] bytes {chunk['start_byte']:4}-{chunk['end_byte']:4}  {preview}")


def main() -> None:
    text = SAMPLE.read_text(encoding="utf-8")
    print(f"sample text: {SAMPLE.name}, {len(text)} characters, {len(text.encode())} bytes")

    show_chunks(
        "sentence strategy, at most 240 characters",
        tg.chunk_text(text, max_characters=240),
        text,
    )
    show_chunks(
        "sentence strategy, 240 characters, windows reaching back 40 characters",
        tg.chunk_text(text, max_characters=240, overlap_characters=40),
        text,
    )
    show_chunks(
        "fixed strategy, 400 characters, no overlap",
        tg.chunk_text(text, max_characters=400, strategy="fixed"),
        text,
    )

    try:
        tg.chunk_text(text, max_characters=10, overlap_characters=10)
    except ValueError as error:
        print(f"\ninvalid options are refused: {error}")


if __name__ == "__main__":
    main()
