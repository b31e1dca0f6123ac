/*
 * Holds the shared checks for graph snapshot items. Each failure is an InvalidSnapshot error whose
 * message names the item by its label. Counts and string lengths are held to the safety cap;
 * string lengths are then held to the item's own byte limit. String bytes must be UTF-8 and then
 * follow the item's identifier rule.
 */
#include "graph/format/snapshot_layout.h"

#include <span>
#include <utility>

#include "core/records/types.h"
#include "graph/format/snapshot.h"

namespace tallowbridge::graph::snapshot_layout {

std::unexpected<GraphError> fail(std::string message) {
  return graph_fail(graph_errors::InvalidSnapshot{std::move(message)});
}

// A count passes at or below kGraphSnapshotSafetyCap; a failure reads like "node count N exceeds
// safety cap C".
GraphStatus check_count(std::string_view label, std::uint64_t n) {
  if (n <= kGraphSnapshotSafetyCap) [[likely]]
    return {};
  return fail(std::string(label) + " " + std::to_string(n) + " exceeds safety cap " +
              std::to_string(kGraphSnapshotSafetyCap));
}

GraphStatus check_length(const StringItem& item, std::uint64_t n) {
  // The cap is tested before the item's own limit, so a length that breaks both reports the cap.
  TB_TRY(check_count(item.label, n));
  if (n <= item.limit) [[likely]]
    return {};
  return fail(std::string(item.label) + " length " + std::to_string(n) + " exceeds " +
              std::to_string(item.limit) + " bytes");
}

GraphStatus check_text(const StringItem& item, std::string_view s, bool rule) {
  // The chars are viewed as unsigned bytes for the UTF-8 check; nothing is copied.
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(s.data()),
                                            s.size());
  if (!is_utf8(bytes)) return fail(std::string(item.label) + " is not UTF-8: " + utf8_error(bytes));
  // Callers pass rule=false when they only need the encoding checked, leaving the identifier rule
  // to check_rule.
  if (rule) TB_TRY(check_rule(item.rule, s));
  return {};
}

// A rule failure as InvalidSnapshot carrying the rule error's full text.
GraphStatus check_rule(TextRule rule, std::string_view value) {
  // Turns any rule-specific status into the common GraphStatus, keeping only its message.
  auto wrap = [](const auto& status) -> GraphStatus {
    if (status) return {};
    return fail(status.error().message());
  };
  switch (rule) {
    case TextRule::None:
      return {};
    case TextRule::NodeType:
      return wrap(graph::validate_identifier(NodeType::label, value));
    case TextRule::RelationshipType:
      return wrap(graph::validate_identifier(RelationshipType::label, value));
    case TextRule::RecordId:
      return wrap(id_rules::RecordId::check(value));
    case TextRule::ChunkKey:
      return wrap(id_rules::ChunkKey::check(value));
    case TextRule::Field:
      return wrap(id_rules::FieldName::check(value));
  }
  // Reached only by a TextRule value outside the named cases, which passes.
  return {};
}

std::unexpected<GraphError> empty_path_error() {
  // Takes the message from FieldPath::create given no segments, so an empty path is reported in
  // the same words the model uses.
  return fail(FieldPath::create({}).error().message());
}

}  // namespace tallowbridge::graph::snapshot_layout
