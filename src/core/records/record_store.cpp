/*
 * Validates record values by walking nested lists and maps for non-finite doubles, checks a
 * store's keys against the records' ids, and estimates payload sizes with saturating sums. While
 * it recurses, validation links PathNode values on the stack, and it turns that chain into a path
 * string only when a double fails. upsert validates before it touches the map, so a failing record
 * leaves the store unchanged.
 */
#include "core/records/record_store.h"

#include <cmath>
#include <cstddef>
#include <string>

namespace tallowbridge {
namespace {

constexpr std::string_view kNonFiniteReason = "non-finite floating-point values are not canonical";
constexpr std::string_view kKeyMismatchReason =
    "record map key does not match the embedded RecordId";

// One step of the path to the value under test, linked to its parent on the
// caller's stack. The path text is rendered only when a value fails.
struct PathNode {
  // Null at the root; each child points to its caller's node, which stays alive for the whole
  // recursive call.
  const PathNode* parent;
  std::string_view name;  // root name or map key
  std::size_t index;
  bool is_index;
};

// Recurses to the root first so the outermost part comes first, and an index gets no dot: a root
// "tags", then list element 2, then key "x" renders as tags[2].x.
void render_path(const PathNode* node, std::string& out) {
  if (node->parent != nullptr) {
    render_path(node->parent, out);
    if (!node->is_index) out += '.';
  }
  if (node->is_index) {
    out += '[';
    out += std::to_string(node->index);
    out += ']';
  } else {
    out += node->name;
  }
}

// Returns the path node of the first non-finite double, rendered into
// `failure`; true when the value passes.
bool find_non_finite(const RecordValue& value, const PathNode& here, std::string& failure) {
  switch (value.kind()) {
    case RecordValue::Kind::F64:
      if (std::isfinite(*value.get_if<double>())) return true;
      render_path(&here, failure);
      return false;
    case RecordValue::Kind::List: {
      const auto& list = *value.get_if<RecordList>();
      for (std::size_t i = 0; i < list.size(); ++i) {
        // An index child carries an empty name; is_index tells render_path which field to read.
        const PathNode child{&here, {}, i, true};
        if (!find_non_finite(list[i], child, failure)) return false;
      }
      return true;
    }
    case RecordValue::Kind::Map:
      for (const auto& [key, child_value] : *value.get_if<RecordMap>()) {
        const PathNode child{&here, key, 0, false};
        if (!find_non_finite(child_value, child, failure)) return false;
      }
      return true;
    // Null, Bool, I64 and String hold no doubles, so they pass.
    default:
      return true;
  }
}

Status validate_fields(const RecordFields& fields) {
  for (const auto& [name, value] : fields) {
    if (auto ok = value.validate(name); !ok) return ok;
  }
  return {};
}

}  // namespace

Status RecordValue::validate(std::string_view path) const {
  // The failure text is filled only on the failing branch, so a passing value allocates nothing.
  const PathNode root{nullptr, path, 0, false};
  std::string failure;
  if (find_non_finite(*this, root, failure)) return {};
  return fail(errors::InvalidRecordValue{std::move(failure), std::string(kNonFiniteReason)});
}

std::uint64_t RecordValue::estimated_payload_bytes() const noexcept {
  switch (kind()) {
    case Kind::Null:
      return 0;
    case Kind::Bool:
      return 1;
    case Kind::I64:
    case Kind::F64:
      return 8;
    case Kind::String:
      return get_if<std::string>()->size();
    case Kind::List: {
      std::uint64_t total = 0;
      for (const auto& element : *get_if<RecordList>()) {
        total = saturating_add(total, element.estimated_payload_bytes());
      }
      return total;
    }
    case Kind::Map: {
      std::uint64_t total = 0;
      for (const auto& [key, value] : *get_if<RecordMap>()) {
        total = saturating_add(total, key.size());
        // Both keys and values count, so {"ab": true} estimates 2 + 1 = 3.
        total = saturating_add(total, value.estimated_payload_bytes());
      }
      return total;
    }
  }
  return 0;
}

bool operator==(const RecordValue& a, const RecordValue& b) { return a.data_ == b.data_; }

Status Record::validate() const { return validate_fields(fields); }

Status RecordStore::validate() const {
  for (const auto& [key, record] : records) {
    // The key check comes before field validation, so a mismatched key is reported even when that
    // record's fields would also fail.
    if (key != record.id) {
      return fail(errors::InvalidRecordValue{key.str(), std::string(kKeyMismatchReason)});
    }
    if (auto ok = record.validate(); !ok) return ok;
  }
  return {};
}

Result<std::optional<Record>> RecordStore::upsert(Record record) {
  TB_TRY(record.validate());
  auto it = records.find(record.id);
  if (it != records.end()) {
    // std::exchange moves the new record into the existing map entry and returns the old one, so
    // the node and its key stay in place.
    std::optional<Record> replaced(std::exchange(it->second, std::move(record)));
    return replaced;
  }
  // A separate copy of the id becomes the map key, so the key and the stored record each hold
  // their own text.
  RecordId key = record.id;
  records.emplace(std::move(key), std::move(record));
  return std::optional<Record>();
}

const Record* RecordStore::get(const RecordId& id) const {
  auto it = records.find(id);
  return it == records.end() ? nullptr : &it->second;
}

std::uint64_t RecordStore::estimated_payload_bytes() const noexcept {
  std::uint64_t total = corpus_id.size();
  for (const auto& [key, record] : records) {
    total = saturating_add(total, record.id.size());
    total = saturating_add(total, record.record_type.size());
    total = saturating_add(total, record.content ? record.content->size() : 0);
    for (const auto& [name, value] : record.fields) {
      total = saturating_add(total, name.size());
      total = saturating_add(total, value.estimated_payload_bytes());
    }
  }
  return total;
}

}  // namespace tallowbridge
