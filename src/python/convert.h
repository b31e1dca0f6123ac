// Conversions between Python objects and engine values, shared by every class.
// All of them run with the interpreter lock held and raise Python exceptions.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/filter/filter.h"
#include "core/records/metadata.h"
#include "core/vector/vector.h"

namespace tallowbridge::python {

// The UTF-8 form of a str object, which lives as long as the object. `str`
// must be a str (a str holding lone surrogates raises UnicodeEncodeError).
std::string_view utf8_view(PyObject* str);
// The same for any value: TypeError "<what> must be a str, not <type>" for
// anything but a str.
std::string_view str_utf8(nanobind::handle value, const char* what);

// Python value -> MetadataValue: timestamp attribute, exact bool, str, int,
// float; anything else is a TypeError.
MetadataValue parse_metadata_value(nanobind::handle value);
// A dict with str keys -> MetadataMap.
MetadataMap parse_metadata(nanobind::handle mapping);

// MetadataValue / MetadataMap -> Python (keys in byte-wise order).
nanobind::object metadata_value_to_py(const MetadataValue& value);
nanobind::dict metadata_to_py(const MetadataMap& metadata);

// Any sequence of numbers -> binary32 values. A C-contiguous float32 buffer
// is copied in one go. Raises TypeError "'<name>' must be a sequence of
// floats" for str and for anything that does not convert.
std::vector<float> parse_f32_vector(nanobind::handle value, const char* name);

// A `where` value: None -> no filter, otherwise the parsed Filter.
std::optional<Filter> parse_where(nanobind::handle where);

// Metric and encoding by their Python names; ValueError naming the choices
// otherwise.
VectorMetric parse_metric_name(const std::string& name);
VectorEncoding parse_encoding_name(const std::string& name);

// A file-system path from a str, bytes or os.PathLike object (TypeError
// otherwise), as the bytes the operating system sees.
std::string parse_path(nanobind::handle path);
Filter parse_filter(nanobind::handle where);

}  // namespace tallowbridge::python
