// Error values of the graph engine.
//
// Every fallible graph operation returns `GraphExpected<T>`: either its value
// or one `GraphError`. An error is one of fourteen kinds, each carrying its own
// fields and rendering to one fixed message template.
//
// Core errors cross into the graph through one conversion (`from_core_error`),
// which is also an implicit constructor, so TB_TRY and TB_ASSIGN_OR_RETURN on a
// core `Result` inside a graph function convert the error on the way out. The
// graph error keeps the core error itself (`core()`), kind and fields, and
// renders its text only when asked for the message.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/base/error.h"

namespace tallowbridge::graph {

// Stable numbering: the position of each kind in the enumeration.
enum class GraphErrorKind : std::uint8_t {
  InvalidSchema = 0,
  InvalidRecord = 1,
  InvalidQuery = 2,
  CoreDimensionMismatch = 3,
  CoreMissingEmbedding = 4,
  InvalidSnapshot = 5,
  StaleGeneration = 6,
  IncompatibleVersion = 7,
  WriterActive = 8,
  MissingTarget = 9,
  LimitExceeded = 10,
  Cancelled = 11,
  TimedOut = 12,
  Core = 13,
};

namespace graph_errors {
struct InvalidSchema {
  std::string message;
};
struct InvalidRecord {
  std::string record_id;
  std::string message;
};
struct InvalidQuery {
  std::string message;
};
// What a kind that the core can raise wraps: the core error itself, or the
// graph's own detail text where the graph found the fault.
using CoreCause = std::variant<std::string, TallowbridgeError>;

// Renders as the wrapped core message alone.
struct CoreDimensionMismatch {
  TallowbridgeError core;
};
// Renders as the wrapped core message alone.
struct CoreMissingEmbedding {
  TallowbridgeError core;
};
struct InvalidSnapshot {
  std::string message;
};
struct StaleGeneration {
  CoreCause cause;
};
struct IncompatibleVersion {
  std::string message;
};
struct WriterActive {
  std::string path;
};
struct MissingTarget {
  std::string relationship;
  std::string record_id;
  std::string target_id;
};
struct LimitExceeded {
  std::string message;
};
struct Cancelled {};
struct TimedOut {
  std::string message;
};
struct Core {
  CoreCause cause;
};
}  // namespace graph_errors

class GraphError {
 public:
  // Alternatives are in GraphErrorKind order, so index() is the kind number.
  using Data = std::variant<graph_errors::InvalidSchema, graph_errors::InvalidRecord,
                            graph_errors::InvalidQuery, graph_errors::CoreDimensionMismatch,
                            graph_errors::CoreMissingEmbedding, graph_errors::InvalidSnapshot,
                            graph_errors::StaleGeneration, graph_errors::IncompatibleVersion,
                            graph_errors::WriterActive, graph_errors::MissingTarget,
                            graph_errors::LimitExceeded, graph_errors::Cancelled,
                            graph_errors::TimedOut, graph_errors::Core>;

  template <class T>
    requires std::is_constructible_v<Data, T&&>
  GraphError(T&& data) : data_(std::forward<T>(data)) {}  // NOLINT: implicit by design

  // The core conversion (see from_core_error); implicit so that core results
  // propagate through TB_TRY inside graph code.
  GraphError(const TallowbridgeError& core);  // NOLINT: implicit by design

  GraphErrorKind kind() const { return static_cast<GraphErrorKind>(data_.index()); }
  const Data& data() const { return data_; }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&data_);
  }

  // The core error this one wraps, whatever its kind; null for an error the
  // graph raised itself.
  const TallowbridgeError* core() const;

  // The rendered message, exactly the kind's template filled with its fields.
  std::string message() const;

  // Same kind, same wrapped core error kind (or none on both sides), same
  // message.
  friend bool operator==(const GraphError& a, const GraphError& b) {
    const TallowbridgeError* ca = a.core();
    const TallowbridgeError* cb = b.core();
    if (a.kind() != b.kind() || (ca == nullptr) != (cb == nullptr)) return false;
    if (ca != nullptr && ca->kind() != cb->kind()) return false;
    return a.message() == b.message();
  }

 private:
  Data data_;
};

// A core error as a graph error: a stale candidate scope becomes
// StaleGeneration, a dimension mismatch CoreDimensionMismatch, a missing
// embedding CoreMissingEmbedding, and every other kind Core. Each wraps the
// core error value; the message quotes the core error's full text.
GraphError from_core_error(const TallowbridgeError& core);

template <class T>
using GraphExpected = std::expected<T, GraphError>;
using GraphStatus = std::expected<void, GraphError>;

// Shorthand for returning an error from a function returning GraphExpected<T>.
template <class T>
  requires std::is_constructible_v<GraphError::Data, T&&>
std::unexpected<GraphError> graph_fail(T&& data) {
  return std::unexpected<GraphError>(GraphError(std::forward<T>(data)));
}

}  // namespace tallowbridge::graph
