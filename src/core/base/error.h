// Error values of the core library.
//
// Every fallible core operation returns `Result<T>`: either its value or one
// `TallowbridgeError`. An error is one of thirteen kinds, each carrying its own
// fields and rendering to one fixed message template.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tallowbridge {

// Stable numbering: the position of each kind in the enumeration.
enum class ErrorKind : std::uint8_t {
  InvalidIdentifier = 0,
  InvalidRecordValue = 1,
  InvalidCandidateScopeChunk = 2,
  StaleCandidateScope = 3,
  DimensionMismatch = 4,
  MissingEmbedding = 5,
  InvalidRangeFilter = 6,
  UnsupportedEncoding = 7,
  RetrievalStateUnavailable = 8,
  Persistence = 9,
  InvalidQueryParameter = 10,
  InvalidIndexFormat = 11,
  CorruptIndexFile = 12,
};

namespace errors {
struct InvalidIdentifier {
  std::string_view kind;  // static label, e.g. "RecordId"
  std::string value;
  std::string reason;
};
struct InvalidRecordValue {
  std::string path;
  std::string reason;
};
struct InvalidCandidateScopeChunk {
  std::uint64_t chunk_id;
  std::string reason;
};
struct StaleCandidateScope {
  std::string expected_corpus;
  std::uint64_t expected_generation;
  std::string actual_corpus;
  std::uint64_t actual_generation;
};
struct DimensionMismatch {
  std::uint64_t expected;
  std::uint64_t actual;
};
struct MissingEmbedding {
  std::string message;
};
struct InvalidRangeFilter {
  std::string field;
};
struct UnsupportedEncoding {
  std::string encoding;
};
struct RetrievalStateUnavailable {
  std::string_view capability;  // static text, e.g. "hybrid"
};
struct Persistence {
  std::string operation;
  std::string path;
  std::string message;
};
struct InvalidQueryParameter {
  std::string_view parameter;  // static text, e.g. "alpha"
  std::string message;
};
struct InvalidIndexFormat {
  std::string message;
};
struct CorruptIndexFile {
  std::string path;
  std::string message;
};
}  // namespace errors

class TallowbridgeError {
 public:
  // Alternatives are in ErrorKind order, so index() is the kind number.
  using Data =
      std::variant<errors::InvalidIdentifier, errors::InvalidRecordValue,
                   errors::InvalidCandidateScopeChunk, errors::StaleCandidateScope,
                   errors::DimensionMismatch, errors::MissingEmbedding, errors::InvalidRangeFilter,
                   errors::UnsupportedEncoding, errors::RetrievalStateUnavailable,
                   errors::Persistence, errors::InvalidQueryParameter, errors::InvalidIndexFormat,
                   errors::CorruptIndexFile>;

  template <class T>
    requires std::is_constructible_v<Data, T&&>
  TallowbridgeError(T&& data) : data_(std::forward<T>(data)) {}  // NOLINT: implicit by design

  ErrorKind kind() const { return static_cast<ErrorKind>(data_.index()); }
  const Data& data() const { return data_; }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&data_);
  }

  // The rendered message, exactly the kind's template filled with its fields.
  std::string message() const;

  friend bool operator==(const TallowbridgeError& a, const TallowbridgeError& b) {
    return a.message() == b.message() && a.kind() == b.kind();
  }

 private:
  Data data_;
};

template <class T>
using Result = std::expected<T, TallowbridgeError>;
using Status = std::expected<void, TallowbridgeError>;

// Shorthand for returning an error from a function returning Result<T>.
template <class T>
std::unexpected<TallowbridgeError> fail(T&& data) {
  return std::unexpected<TallowbridgeError>(TallowbridgeError(std::forward<T>(data)));
}

// Error propagation, for Result, Status and any other std::expected whose
// error type the enclosing function returns:
//   TB_TRY(expr);                         returns expr's error, if any
//   TB_ASSIGN_OR_RETURN(auto x, expr);    declares x from expr's value, or
//                                         returns expr's error
// The left-hand side may also be a typed declaration or an existing variable.
// Each TB_TRY names its status apart (__COUNTER__), so one may stand in a
// lambda passed to another.
#define TB_TRY(expr) TB_TRY_IMPL_(TB_TRY_CONCAT_(tb_status_, __COUNTER__), expr)
#define TB_TRY_IMPL_(status, expr)                           \
  do {                                                       \
    if (auto status = (expr); !status) {                     \
      return ::std::unexpected(::std::move(status).error()); \
    }                                                        \
  } while (0)

#define TB_ASSIGN_OR_RETURN(lhs, expr) \
  TB_ASSIGN_OR_RETURN_IMPL_(TB_TRY_CONCAT_(tb_result_, __LINE__), lhs, expr)
#define TB_ASSIGN_OR_RETURN_IMPL_(result, lhs, expr)                  \
  auto result = (expr);                                               \
  if (!result) return ::std::unexpected(::std::move(result).error()); \
  lhs = ::std::move(*result)
#define TB_TRY_CONCAT_(a, b) TB_TRY_CONCAT_INNER_(a, b)
#define TB_TRY_CONCAT_INNER_(a, b) a##b

}  // namespace tallowbridge
