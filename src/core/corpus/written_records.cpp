/*
 * Reads two fixed JSON layouts into a CorpusIndex: a record file (record store plus chunk
 * identities) and a full corpus snapshot (which adds corpus id, generation, chunks and next chunk
 * id). A forward-only cursor accepts just one exact written form, with fixed key order, no
 * whitespace, canonical integers and ascending keys, so any other spelling makes the readers
 * return false or nullopt. The whole text is checked as UTF-8 once with simdjson before any cursor
 * is made, so string reads only look for quotes, escapes and control bytes. Records and chunk
 * identities are stored into the corpus as soon as each is read. The snapshot reader opens a load
 * with start_load, fills it, and calls finish_load only after the last byte has matched.
 */
#include "core/corpus/written_records.h"

#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/corpus/canonical_json.h"
#include "core/records/record_store.h"

namespace tallowbridge {
namespace {

// A cursor over the text. Every reading function returns false when the
// text departs from the written form at that point; the caller then gives
// up on the whole text.
class WrittenText {
 public:
  // The cursor does not own the text, and string() can return views into it, so the text must
  // outlive both the cursor and those views.
  explicit WrittenText(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool at_end() const { return p_ == end_; }

  bool literal(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  // On a mismatch neither overload of literal moves the cursor, which lets callers try one prefix
  // after another in an if/else chain without rewinding.
  bool literal(std::string_view s) {
    if (static_cast<std::size_t>(end_ - p_) < s.size() ||
        std::memcmp(p_, s.data(), s.size()) != 0) {
      return false;
    }
    p_ += s.size();
    return true;
  }
  bool peek(char c) const { return p_ != end_ && *p_ == c; }

  // A JSON string. Its content is a view into the text when it has no
  // escapes, otherwise it is unescaped into `scratch` and the view points
  // there. The text is valid UTF-8 (checked once up front).
  bool string(std::string_view& out, std::string& scratch) {
    if (!literal('"')) return false;
    const char* start = p_;
    // Fast path: while no backslash appears, the content is returned as a view into the text with
    // no copy.
    while (p_ != end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c == '\\') break;
      // JSON does not allow raw control characters inside strings, so they end the read.
      if (c < 0x20) return false;
      ++p_;
    }
    if (p_ == end_) return false;
    // Slow path: the escape-free prefix is copied into scratch first. For example, ab\ncd yields
    // "ab", then a newline, then "cd".
    scratch.assign(start, static_cast<std::size_t>(p_ - start));
    while (p_ != end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        // The view points into scratch and stays valid only until scratch is changed. This is why
        // callers use separate scratch buffers for strings that must be alive at the same time.
        out = scratch;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        scratch += static_cast<char>(c);
        ++p_;
        continue;
      }
      // A backslash needs at least one more character after it.
      if (end_ - p_ < 2) return false;
      const char e = p_[1];
      p_ += 2;
      switch (e) {
        case '"':
          scratch += '"';
          break;
        case '\\':
          scratch += '\\';
          break;
        case '/':
          scratch += '/';
          break;
        case 'b':
          scratch += '\b';
          break;
        case 'f':
          scratch += '\f';
          break;
        case 'n':
          scratch += '\n';
          break;
        case 'r':
          scratch += '\r';
          break;
        case 't':
          scratch += '\t';
          break;
        case 'u': {
          if (end_ - p_ < 4) return false;
          unsigned code = 0;
          const auto [ptr, ec] = std::from_chars(p_, p_ + 4, code, 16);
          if (ec != std::errc() || ptr != p_ + 4) return false;
          p_ += 4;
          // Surrogates (pairs or lone) are left to the general reader.
          if (code >= 0xD800 && code <= 0xDFFF) return false;
          append_utf8(scratch, code);
          break;
        }
        default:
          return false;
      }
    }
    // Reached when the text ends inside an escaped string before its closing quote.
    return false;
  }

  // digits() rejects leading zeros, and from_chars reports an error for values above the uint64
  // range, so both cases return false.
  bool u64(std::uint64_t& out) {
    const char* start = p_;
    if (!digits()) return false;
    const auto [ptr, ec] = std::from_chars(start, p_, out);
    return ec == std::errc() && ptr == p_;
  }

  bool i64(std::int64_t& out) {
    const char* start = p_;
    const bool negative = literal('-');
    if (!digits()) return false;
    // "-0" is read by the general reader.
    if (negative && p_ - start == 2 && start[1] == '0') return false;
    const auto [ptr, ec] = std::from_chars(start, p_, out);
    return ec == std::errc() && ptr == p_;
  }

  // A number with a fraction or an exponent, as written for doubles.
  bool f64(double& out) {
    const char* start = p_;
    literal('-');
    if (!digits()) return false;
    bool real = false;
    if (literal('.')) {
      if (!some_digits()) return false;
      real = true;
    }
    if (peek('e') || peek('E')) {
      ++p_;
      if (!literal('+')) literal('-');
      if (!some_digits()) return false;
      real = true;
    }
    if (!real) return false;
    const auto [ptr, ec] = std::from_chars(start, p_, out);
    // Besides the from_chars error check, any result that is not finite is refused.
    return ec == std::errc() && ptr == p_ && std::isfinite(out);
  }

 private:
  // An integer part: "0" or a non-zero digit followed by digits.
  bool digits() {
    // A leading 0 must stand alone: 0 and 0.5 pass, while 01 fails.
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    if (*p_ == '0') {
      ++p_;
      return p_ == end_ || *p_ < '0' || *p_ > '9';
    }
    return some_digits();
  }
  bool some_digits() {
    const char* start = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != start;
  }
  static void append_utf8(std::string& out, unsigned code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  const char* p_;
  const char* end_;
};

// The items of the lists being read, one list per nesting depth, reused
// across values: a value's own list is then allocated once, at its size.
using PendingLists = std::vector<RecordList>;

// Declared ahead because read_value_map and read_value call each other.
bool read_value(WrittenText& in, std::size_t depth, RecordValue& out, PendingLists& pending);

// {"name":value,...}; a repeated name is left to the general reader.
bool read_value_map(WrittenText& in, std::size_t depth, RecordMap& out, PendingLists& pending) {
  if (!in.literal('{')) return false;
  if (in.literal('}')) return true;
  std::string scratch;
  do {
    std::string_view name;
    if (!in.string(name, scratch) || !in.literal(':')) return false;
    RecordValue value;
    if (!read_value(in, depth, value, pending)) return false;
    // When names arrive in ascending order, each one is appended with an end hint. Otherwise
    // try_emplace inserts it in place and fails only on a name already present.
    if (!out.empty() && std::prev(out.end())->first < name) {
      out.emplace_hint(out.end(), std::string(name), std::move(value));
    } else if (!out.try_emplace(std::string(name), std::move(value)).second) {
      return false;
    }
  } while (in.literal(','));
  return in.literal('}');
}

// `depth` counts the lists and maps that enclose the value.
bool read_value(WrittenText& in, std::size_t depth, RecordValue& out, PendingLists& pending) {
  if (in.literal("\"Null\"")) {
    out = RecordValue::null();
    return true;
  }
  if (in.literal("{\"I64\":")) {
    std::int64_t v = 0;
    if (!in.i64(v)) return false;
    out = RecordValue::i64(v);
  } else if (in.literal("{\"F64\":")) {
    double v = 0;
    if (!in.f64(v)) return false;
    out = RecordValue::f64(v);
  } else if (in.literal("{\"String\":")) {
    std::string scratch;
    std::string_view v;
    if (!in.string(v, scratch)) return false;
    out = RecordValue::string(std::string(v));
  } else if (in.literal("{\"Bool\":")) {
    if (in.literal("true")) {
      out = RecordValue::boolean(true);
    } else if (in.literal("false")) {
      out = RecordValue::boolean(false);
    } else {
      return false;
    }
  } else if (in.literal("{\"List\":[")) {
    // pending holds kMaxRecordValueDepth entries, so this check also keeps pending[depth] in
    // range.
    if (depth >= kMaxRecordValueDepth) return false;
    // `pending` has a list for every depth below the limit, so `items`
    // stays valid while the items read their own lists deeper down.
    RecordList& items = pending[depth];
    // Clearing drops anything left at this depth by an earlier list.
    items.clear();
    if (!in.literal(']')) {
      do {
        RecordValue item;
        if (!read_value(in, depth + 1, item, pending)) return false;
        items.push_back(std::move(item));
      } while (in.literal(','));
      if (!in.literal(']')) return false;
    }
    // The items are moved into a new list of exactly their size, which keeps the reused buffer's
    // capacity for the next list at this depth.
    out = RecordValue::list(
        RecordList(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end())));
    items.clear();
  } else if (in.literal("{\"Map\":")) {
    if (depth >= kMaxRecordValueDepth) return false;
    RecordMap map;
    // Map entries are read one level deeper, so their nested lists use the next pending slot.
    if (!read_value_map(in, depth + 1, map, pending)) return false;
    out = RecordValue::map(std::move(map));
  } else {
    return false;
  }
  return in.literal('}');
}

// "key":{"id":...,"record_type":...,"fields":{...},"content":null|"..."}
// with the key equal to the id.
bool read_record(WrittenText& in, std::string_view key, Record& out, std::string& scratch,
                 PendingLists& pending) {
  std::string_view id;
  // key is the name under which the record appeared in the records object, and it must match the
  // id.
  if (!in.literal("{\"id\":") || !in.string(id, scratch) || id != key) return false;
  // The id and type are built unchecked here; the whole record is checked by validate() in
  // read_record_store.
  out.id = RecordId::unchecked(std::string(id));
  std::string_view type;
  if (!in.literal(",\"record_type\":") || !in.string(type, scratch)) return false;
  out.record_type = RecordType::unchecked(std::string(type));
  // Fields start at depth 0 because only the values inside them count toward the nesting limit.
  if (!in.literal(",\"fields\":") || !read_value_map(in, 0, out.fields, pending)) return false;
  if (!in.literal(",\"content\":")) return false;
  // Content is either the literal null, which empties the optional, or a string.
  if (in.literal("null")) {
    out.content.reset();
  } else {
    std::string_view content;
    if (!in.string(content, scratch)) return false;
    out.content.emplace(content);
  }
  return in.literal('}');
}

// {"corpus_id":"...","records":{...}}: the record store, its records by
// strictly ascending id, each stored into `corpus` as it is read.
bool read_record_store(WrittenText& in, CorpusIndex& corpus, std::string& scratch) {
  std::string_view corpus_id;
  if (!in.literal("{\"corpus_id\":") || !in.string(corpus_id, scratch)) return false;
  // The corpus id is stored before any record is read or loaded.
  corpus.set_record_store_corpus_id(CorpusId::unchecked(std::string(corpus_id)));
  if (!in.literal(",\"records\":{")) return false;
  if (!in.literal('}')) {
    std::string previous;
    std::string key_scratch;
    // Sized once per store, so every depth below the limit has its list from the start.
    PendingLists pending(kMaxRecordValueDepth);
    bool first = true;
    do {
      std::string_view key;
      if (!in.string(key, key_scratch) || !in.literal(':')) return false;
      // Keys must be strictly ascending, which also rules out duplicates: "a" then "b" passes,
      // while "b" then "a" or "a" then "a" fails.
      if (!first && !(previous < key)) return false;
      first = false;
      // Empty placeholder values; read_record overwrites each field.
      Record record{RecordId::unchecked({}), RecordType::unchecked({}), {}, std::nullopt};
      if (!read_record(in, key, record, scratch, pending)) return false;
      if (!record.validate()) return false;
      // key may point into key_scratch, which the next key overwrites, so it is copied before the
      // next read.
      previous.assign(key);
      // The corpus can refuse a record, and that aborts the whole read.
      if (!corpus.load_record(std::move(record))) return false;
    } while (in.literal(','));
    if (!in.literal('}')) return false;
  }
  return in.literal('}');
}

// [[{"record_id":...,"chunk_key":...},id],...]: identities strictly
// ascending by record id, then chunk key, taken into `corpus`.
bool read_identities(WrittenText& in, CorpusIndex& corpus, std::string& scratch) {
  if (!in.literal('[')) return false;
  if (in.literal(']')) return true;
  std::string previous_record;
  std::string previous_key;
  std::string record_scratch;
  std::string key;
  bool first = true;
  do {
    std::string_view record_id;
    std::string_view chunk_key;
    std::uint64_t chunk_id = 0;
    // record_id and chunk_key are kept in different scratch buffers because both views are used
    // after the entry is read.
    if (!in.literal("[{\"record_id\":") || !in.string(record_id, record_scratch) ||
        !in.literal(",\"chunk_key\":") || !in.string(chunk_key, scratch) || !in.literal("},") ||
        !in.u64(chunk_id) || !in.literal(']')) {
      return false;
    }
    if (!first) {
      const int order = std::string_view(previous_record).compare(record_id);
      // Order is by record id, then chunk key. ("r1","b") followed by ("r2","a") passes, while
      // ("r1","b") followed by ("r1","a") or ("r1","b") fails.
      if (order > 0 || (order == 0 && !(std::string_view(previous_key) < chunk_key))) {
        return false;
      }
    }
    first = false;
    key.assign(chunk_key);
    if (!corpus.insert_chunk_identity(record_id, key, chunk_id)) return false;
    previous_record.assign(record_id);
    previous_key.assign(chunk_key);
  } while (in.literal(','));
  return in.literal(']');
}

// {"name":{"Variant":value},...} with names strictly ascending.
bool read_metadata(WrittenText& in, MetadataMap& out, std::string& scratch) {
  if (!in.literal('{')) return false;
  if (in.literal('}')) return true;
  std::string name_scratch;
  do {
    std::string_view name;
    if (!in.string(name, name_scratch) || !in.literal(':')) return false;
    // Names must be strictly ascending, so the hinted emplace at the end below always appends.
    if (!out.empty() && !(std::prev(out.end())->first < name)) return false;
    // The default false value is what a Boolean tag followed by false leaves in place.
    MetadataValue value = MetadataValue::boolean(false);
    if (in.literal("{\"String\":")) {
      std::string_view v;
      if (!in.string(v, scratch)) return false;
      value = MetadataValue::string(std::string(v));
    } else if (in.literal("{\"Integer\":")) {
      std::int64_t v = 0;
      if (!in.i64(v)) return false;
      value = MetadataValue::integer(v);
    } else if (in.literal("{\"Float\":")) {
      double v = 0;
      if (!in.f64(v)) return false;
      value = MetadataValue::floating(v);
    } else if (in.literal("{\"Boolean\":")) {
      if (in.literal("true")) {
        value = MetadataValue::boolean(true);
      } else if (!in.literal("false")) {
        return false;
      }
    } else if (in.literal("{\"TimestampMillis\":")) {
      std::int64_t v = 0;
      if (!in.i64(v)) return false;
      value = MetadataValue::timestamp_millis(v);
    } else {
      return false;
    }
    // Closes the one-key tag object around the value.
    if (!in.literal('}')) return false;
    out.emplace_hint(out.end(), std::string(name), std::move(value));
  } while (in.literal(','));
  return in.literal('}');
}

bool read_boolean(WrittenText& in, bool& out) {
  if (in.literal("true")) {
    out = true;
    return true;
  }
  // If neither literal matches, out is false and the call returns false.
  out = false;
  return in.literal("false");
}

// [{"chunk_id":...,"document_id":...,"text":...,"metadata":{...},
// "deleted":...,"version":...},...], appended to `chunks` in order.
bool read_chunks(WrittenText& in, ChunkTable& chunks, std::string& scratch) {
  if (!in.literal('[')) return false;
  if (in.literal(']')) return true;
  std::string document_scratch;
  do {
    std::uint64_t chunk_id = 0;
    std::uint64_t version = 0;
    std::string_view document_id;
    std::string_view text;
    MetadataMap metadata;
    bool deleted = false;
    // The fields must appear in exactly this order. text is read into scratch, and read_metadata
    // reuses scratch only for String values that come later; document_id has its own buffer.
    if (!in.literal("{\"chunk_id\":") || !in.u64(chunk_id) || !in.literal(",\"document_id\":") ||
        !in.string(document_id, document_scratch) || !in.literal(",\"text\":") ||
        !in.string(text, scratch) || !in.literal(",\"metadata\":") ||
        !read_metadata(in, metadata, scratch) || !in.literal(",\"deleted\":") ||
        !read_boolean(in, deleted) || !in.literal(",\"version\":") || !in.u64(version) ||
        !in.literal('}')) {
      return false;
    }
    // The document id is interned in the chunk table's name pool before the chunk is appended.
    chunks.reserve_for_append(1);
    chunks.append(chunk_id, chunks.names().intern(document_id), text, std::move(metadata),
                  deleted, version);
  } while (in.literal(','));
  return in.literal(']');
}

}  // namespace

bool read_written_record_file(std::string_view text, CorpusIndex& corpus) {
  if (!simdjson::validate_utf8(text.data(), text.size())) return false;
  WrittenText in(text);
  std::string scratch;
  // at_end makes any bytes after the closing brace fail the read. Records and identities stored
  // before a failure are not removed from corpus here.
  return in.literal("{\"record_store\":") && read_record_store(in, corpus, scratch) &&
         in.literal(",\"chunk_identities\":") && read_identities(in, corpus, scratch) &&
         in.literal('}') && in.at_end();
}

std::optional<CorpusIndex> read_written_corpus_snapshot(std::string_view text) {
  if (!simdjson::validate_utf8(text.data(), text.size())) return std::nullopt;
  WrittenText in(text);
  std::string scratch;
  std::string_view corpus_id;
  std::uint64_t generation = 0;
  if (!in.literal("{\"corpus_id\":") || !in.string(corpus_id, scratch) ||
      !in.literal(",\"generation\":") || !in.u64(generation)) {
    return std::nullopt;
  }
  // The load starts with an empty chunk table, which read_chunks fills through chunks_for_load.
  CorpusIndex corpus =
      CorpusIndex::start_load(CorpusId::unchecked(std::string(corpus_id)), generation, ChunkTable());
  std::uint64_t next_chunk_id = 0;
  if (!in.literal(",\"record_store\":") || !read_record_store(in, corpus, scratch) ||
      !in.literal(",\"chunk_identities\":") || !read_identities(in, corpus, scratch) ||
      !in.literal(",\"chunks\":") || !read_chunks(in, corpus.chunks_for_load(), scratch) ||
      !in.literal(",\"next_chunk_id\":") || !in.u64(next_chunk_id) || !in.literal('}') ||
      !in.at_end()) {
    return std::nullopt;
  }
  // Reached only when the whole text matched. On any failure the partly loaded corpus is dropped
  // and nullopt is returned.
  corpus.finish_load();
  return corpus;
}

}  // namespace tallowbridge
