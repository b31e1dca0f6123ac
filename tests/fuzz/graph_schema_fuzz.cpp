// The graph schema JSON: GraphSchema::from_json (a caller's schema, read
// without validation), validation, the canonical form and its bytes, and
// GraphSchema::from_canonical_bytes (what a load reads from schema.json).
//
// Checked:
//   - every failure is InvalidSchema;
//   - a schema read from JSON writes to JSON that reads back to it;
//   - canonicalisation fails exactly when validation does; the canonical
//     form is canonical again, its bytes read back through
//     from_canonical_bytes to it, and its hash is the BLAKE3 of those bytes;
//     its relationship table ascends strictly by type;
//   - text that from_canonical_bytes accepts is exactly its schema's
//     canonical bytes, and from_json reads it to the same schema;
//   - the graph of an empty corpus under a valid schema saves and loads
//     (the snapshot reader takes every name validation takes).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/json_writer.h"
#include "core/storage/checksums.h"
#include "graph/db/database.h"
#include "graph/model/schema.h"
#include "graph/format/snapshot.h"
#include "graph_fuzz_common.h"

using namespace tallowbridge;
using namespace tallowbridge::fuzz;
using graph::GraphErrorKind;
using graph::GraphSchema;

namespace {

template <class T>
void check_schema_error(const graph::GraphExpected<T>& result) {
  if (!result) {
    FUZZ_CHECK_MSG(result.error().kind() == GraphErrorKind::InvalidSchema,
                   describe(result.error()));
  }
}

std::string json_of(const GraphSchema& schema) {
  JsonWriter w;
  graph::write_json(w, schema);
  return std::move(w).take();
}

graph::SchemaHash hash_of(std::string_view bytes) {
  return tallowbridge::blake3({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

void check_valid(const GraphSchema& schema) {
  auto canonical = schema.canonicalized();
  FUZZ_CHECK_MSG(canonical.has_value(), describe(canonical.error()));
  auto again = canonical->canonicalized();
  FUZZ_CHECK(again.has_value() && *again == *canonical);

  auto bytes = schema.canonical_bytes();
  FUZZ_CHECK(bytes.has_value());
  FUZZ_CHECK(*bytes == json_of(*canonical));
  auto canonical_bytes = canonical->canonical_bytes();
  FUZZ_CHECK(canonical_bytes.has_value() && *canonical_bytes == *bytes);
  auto read = GraphSchema::from_canonical_bytes(*bytes);
  FUZZ_CHECK_MSG(read.has_value(), describe(read.error()) + "\n" + *bytes);
  FUZZ_CHECK(*read == *canonical);
  auto hash = schema.schema_hash();
  FUZZ_CHECK(hash.has_value() && *hash == hash_of(*bytes));

  const auto table = graph::relationship_table(*canonical);
  for (std::size_t i = 1; i < table.size(); ++i) FUZZ_CHECK(table[i - 1].type < table[i].type);

  // An empty corpus's graph under the schema, through the snapshot format.
  graph::GraphDatabaseBuilder builder(CorpusId::unchecked("fuzz"), schema);
  auto database = std::move(builder).build();
  FUZZ_CHECK_MSG(database.has_value(), describe(database.error()));
  auto payload = graph::encode_snapshot(database->engine().storage(), database->engine().schema(),
                                        database->corpus().corpus_id().view(),
                                        database->corpus().generation());
  FUZZ_CHECK_MSG(payload.has_value(), describe(payload.error()));
  FUZZ_CHECK(payload->schema_bytes == *bytes);
  auto loaded = graph::decode_snapshot(database->corpus(), *payload);
  FUZZ_CHECK_MSG(loaded.has_value(), describe(loaded.error()));
  FUZZ_CHECK(loaded->schema == *canonical);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = as_text({data, size});

  auto exact = GraphSchema::from_canonical_bytes(text);
  check_schema_error(exact);
  auto schema = GraphSchema::from_json(text);
  check_schema_error(schema);
  if (exact) {
    FUZZ_CHECK(schema.has_value() && *schema == *exact);
    auto bytes = exact->canonical_bytes();
    FUZZ_CHECK(bytes.has_value() && *bytes == text);
  }
  if (!schema) return 0;

  const std::string written = json_of(*schema);
  auto back = GraphSchema::from_json(written);
  FUZZ_CHECK_MSG(back.has_value(), describe(back.error()) + "\n" + written);
  FUZZ_CHECK_MSG(*back == *schema, written);

  auto valid = schema->validate_internal();
  check_schema_error(valid);
  auto canonical = schema->canonicalized();
  FUZZ_CHECK(valid.has_value() == canonical.has_value());
  if (!valid) {
    FUZZ_CHECK(valid.error() == canonical.error());
    return 0;
  }
  check_valid(*schema);
  return 0;
}
