// chunk_text(text, *, max_characters, overlap_characters=0, strategy="sentence")
#include "ingest/chunking.h"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <string>

#include "python/borrow.h"
#include "python/module.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace tallowbridge::python {
namespace {

// Resolves the strategy name, validates the options and chunks with the interpreter lock released.
// Every rejection becomes a ValueError. Each chunk becomes a dict holding its text and byte
// offsets.
nb::list chunk_text_py(const std::string& text, std::size_t max_characters,
                       std::size_t overlap_characters, const std::string& strategy) {
  std::string lowered = strategy;
  // Only ASCII A to Z are lowered, so "FIXED" or "Sentence" match while other characters stay as
  // they are.
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  ingest::ChunkingOptions options{max_characters, overlap_characters,
                                  ingest::ChunkingStrategy::Sentence};
  if (lowered == "sentence") {
    options.strategy = ingest::ChunkingStrategy::Sentence;
  } else if (lowered == "fixed") {
    options.strategy = ingest::ChunkingStrategy::Fixed;
  } else {
    // The message quotes the name as the caller passed it, not the lowered copy.
    raise(PyExc_ValueError,
          "unsupported chunking strategy '" + strategy + "'; expected 'fixed' or 'sentence'");
  }
  if (auto ok = ingest::validate_options(options); !ok) {
    raise(PyExc_ValueError, ok.error().message());
  }

  // The lambda reads only native values (the converted string and the options), which is what lets
  // it run without the lock.
  auto chunks = without_gil([&] { return ingest::chunk_text(text, options); });
  if (!chunks) raise(PyExc_ValueError, chunks.error().message());

  nb::list out;
  for (const auto& chunk : *chunks) {
    nb::dict d;
    // Built from data and size, so the chunk text needs no terminating NUL.
    d["text"] = nb::str(chunk.text.data(), chunk.text.size());
    d["start_byte"] = chunk.start_byte;
    d["end_byte"] = chunk.end_byte;
    out.append(d);
  }
  return out;
}

}  // namespace

void register_chunk_text(nb::module_& m) {
  // Everything after text is keyword-only, and max_characters has no default, so every call must
  // name it.
  m.def("chunk_text", &chunk_text_py, "text"_a, nb::kw_only(), "max_characters"_a,
        "overlap_characters"_a = 0, "strategy"_a = "sentence",
        nb::sig("def chunk_text(text, *, max_characters, overlap_characters=0, "
                "strategy=\"sentence\")"),
        "Split text into overlapping chunks with UTF-8 byte offsets.");
}

}  // namespace tallowbridge::python
