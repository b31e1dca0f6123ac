/*
 * Converts Python values into engine types and back: metadata values and maps, float32 embeddings,
 * where-filters, metric and encoding names, and file-system paths. A failure either rethrows a
 * Python error already set by the C API as nb::python_error, or calls raise() with a TypeError,
 * ValueError or FilterError. Filter parsing is recursive: parse_filter_at walks a where dict,
 * parse_filter_list descends one level through $and/$or lists, and parse_field turns operator
 * dicts into Eq, Ne, In, Range and Exists filters. Dicts are read through a copied items list and
 * lists by index, because conversions can run Python code that changes them.
 */
#include "python/convert.h"

#include <cstring>

#include "python/exceptions.h"

namespace nb = nanobind;

namespace tallowbridge::python {

std::string_view utf8_view(PyObject* str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  // A null return means a Python error is already set; it is rethrown unchanged.
  if (data == nullptr) throw nb::python_error();
  return {data, static_cast<std::size_t>(size)};
}

std::string_view str_utf8(nb::handle value, const char* what) {
  // str subclasses pass, since the check is not exact.
  if (!PyUnicode_Check(value.ptr())) {
    raise(PyExc_TypeError,
          std::string(what) + " must be a str, not " + Py_TYPE(value.ptr())->tp_name);
  }
  return utf8_view(value.ptr());
}

namespace {

// Deepest nesting of where dictionaries through $and / $or lists.
constexpr int kMaxFilterDepth = 128;

constexpr const char* kMetadataValueTypes =
    "metadata values must be str, int, float, bool, or TimestampMillis";

std::string utf8_of(PyObject* str) { return std::string(utf8_view(str)); }

std::int64_t int64_of(PyObject* obj) {
  const long long v = PyLong_AsLongLong(obj);
  // -1 is also a valid result, so only a pending error marks failure; an int beyond 64 bits fails
  // here with OverflowError.
  if (v == -1 && PyErr_Occurred()) throw nb::python_error();
  return v;
}

// The dict's (key, value) pairs as a list: conversions may run Python code
// that changes the dict, so never iterate it in place.
nb::list dict_items(nb::handle dict) {
  // PyDict_Items builds a new list of new tuples, so later changes to the dict do not reach it.
  nb::object items = nb::steal(PyDict_Items(dict.ptr()));
  if (!items.is_valid()) throw nb::python_error();
  // The borrow adds a reference before `items` drops its own, so the list outlives this call.
  return nb::borrow<nb::list>(items);
}

template <class F>
void for_each_item(nb::handle dict, F&& f) {
  nb::list items = dict_items(dict);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
    PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
    // The handles borrow from tuples that the list keeps alive for the whole call of f.
    f(nb::handle(PyTuple_GET_ITEM(pair, 0)), nb::handle(PyTuple_GET_ITEM(pair, 1)));
  }
}

}  // namespace

MetadataValue parse_metadata_value(nb::handle value) {
  PyObject* obj = value.ptr();
  // Exact built-in values cannot carry the timestamp attribute: skip the
  // (failing, hence costly) attribute lookup for them.
  if (PyUnicode_CheckExact(obj)) return MetadataValue::string(utf8_of(obj));
  if (Py_IS_TYPE(obj, &PyBool_Type)) return MetadataValue::boolean(obj == Py_True);
  if (PyLong_CheckExact(obj)) return MetadataValue::integer(int64_of(obj));
  if (PyFloat_CheckExact(obj)) return MetadataValue::floating(PyFloat_AS_DOUBLE(obj));
  // Subclasses of str, int and float reach this lookup, so any of them that exposes the attribute
  // becomes a timestamp.
  PyObject* millis = PyObject_GetAttrString(obj, "__tallowbridge_timestamp_millis__");
  if (millis != nullptr) {
    nb::object owned = nb::steal(millis);
    if (!PyLong_Check(millis)) {
      // Accept anything with __index__, like the binding layer's int conversion.
      nb::object as_int = nb::steal(PyNumber_Index(millis));
      if (!as_int.is_valid()) throw nb::python_error();
      return MetadataValue::timestamp_millis(int64_of(as_int.ptr()));
    }
    return MetadataValue::timestamp_millis(int64_of(millis));
  }
  // Drops the error the failed lookup left set, so the fallback checks below start clean.
  PyErr_Clear();
  // Tested before PyLong_Check because bool derives from int, and True would otherwise become the
  // integer 1.
  if (Py_IS_TYPE(obj, &PyBool_Type)) return MetadataValue::boolean(obj == Py_True);
  // Subclasses without the timestamp attribute land here; an IntEnum member, for example, becomes
  // its integer value.
  if (PyUnicode_Check(obj)) return MetadataValue::string(utf8_of(obj));
  if (PyLong_Check(obj)) return MetadataValue::integer(int64_of(obj));
  if (PyFloat_Check(obj)) return MetadataValue::floating(PyFloat_AsDouble(obj));
  raise(PyExc_TypeError, kMetadataValueTypes);
}

MetadataMap parse_metadata(nb::handle mapping) {
  if (!PyDict_Check(mapping.ptr())) raise(PyExc_TypeError, "metadata must be a dictionary");
  MetadataMap out;
  for_each_item(mapping, [&](nb::handle k, nb::handle v) {
    if (!PyUnicode_Check(k.ptr())) raise(PyExc_TypeError, "metadata keys must be strings");
    // The value converts only after the key has passed the str check, so a bad key raises before
    // its value runs any code.
    out.insert_or_assign(utf8_of(k.ptr()), parse_metadata_value(v));
  });
  return out;
}

nb::object metadata_value_to_py(const MetadataValue& value) {
  switch (value.kind()) {
    case MetadataValue::Kind::String: {
      const auto& s = *value.get_if<std::string>();
      // "replace" turns invalid UTF-8 bytes into U+FFFD instead of failing the conversion.
      return nb::steal(
          PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
    }
    case MetadataValue::Kind::Integer:
      return nb::steal(PyLong_FromLongLong(*value.get_if<std::int64_t>()));
    case MetadataValue::Kind::Float:
      return nb::steal(PyFloat_FromDouble(*value.get_if<double>()));
    case MetadataValue::Kind::Boolean:
      return nb::bool_(*value.get_if<bool>());
    case MetadataValue::Kind::TimestampMillis: {
      // Python caches imported modules, so repeated conversions find the module in sys.modules
      // rather than loading it again.
      nb::object cls =
          nb::module_::import_("tallowbridge_graph.graph_types").attr("TimestampMillis");
      return cls(value.get_if<TimestampMillis>()->millis);
    }
  }
  // Reached only for a kind outside the listed enumerators.
  return nb::none();
}

nb::dict metadata_to_py(const MetadataMap& metadata) {
  nb::dict out;
  for (const auto& [key, value] : metadata) {
    nb::object k =
        nb::steal(PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), "replace"));
    if (!k.is_valid()) throw nb::python_error();
    out[k] = metadata_value_to_py(value);
  }
  return out;
}

namespace {

// A buffer of complex numbers (struct format codes beginning with 'Z', as
// NumPy's complex arrays and scalars give). Reading one as floats would drop
// the imaginary parts, so embeddings refuse them like Python complex numbers.
bool is_complex_format(const char* format) {
  if (format == nullptr) return false;
  // Skips the byte-order and size prefixes of a struct format string. For example, "<Zd" reaches
  // 'Z' and counts as complex.
  while (*format == '@' || *format == '=' || *format == '<' || *format == '>' || *format == '!') {
    ++format;
  }
  return *format == 'Z';
}

bool is_complex_number(PyObject* obj) {
  if (PyComplex_Check(obj)) return true;
  if (!PyObject_CheckBuffer(obj)) return false;
  Py_buffer view;
  // An object that fails to export a buffer is treated as not complex, and its error is discarded.
  if (PyObject_GetBuffer(obj, &view, PyBUF_FORMAT) != 0) {
    PyErr_Clear();
    return false;
  }
  const bool complex = is_complex_format(view.format);
  PyBuffer_Release(&view);
  return complex;
}

}  // namespace

std::vector<float> parse_f32_vector(nb::handle value, const char* name) {
  PyObject* obj = value.ptr();
  const std::string message = std::string("'") + name + "' must be a sequence of floats";
  // Rejected up front because these types are sequences too. Bytes b"\x01\x02" would otherwise
  // become [1.0, 2.0], and a bytearray would take the same per-element path.
  if (PyUnicode_Check(obj) || PyBytes_Check(obj) || PyByteArray_Check(obj)) {
    raise(PyExc_TypeError, message);
  }
  // Fast path: a contiguous one-dimensional float32 buffer (NumPy and friends).
  if (PyObject_CheckBuffer(obj)) {
    Py_buffer view;
    // A non-contiguous buffer fails this request and falls through to the sequence path.
    if (PyObject_GetBuffer(obj, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) == 0) {
      // Only the "f", "<f" and "=f" formats are copied directly. A ">f" buffer or a float64 "d"
      // buffer is instead read element by element below.
      const bool is_f32 =
          view.itemsize == 4 && view.format != nullptr &&
          (std::strcmp(view.format, "f") == 0 || std::strcmp(view.format, "<f") == 0 ||
           std::strcmp(view.format, "=f") == 0);
      // A 3-element float32 array has len 12 and gives 3 floats. A 0-dimensional scalar has len 4
      // and gives 1 float.
      if (is_f32 && view.ndim <= 1) {
        std::vector<float> out(static_cast<std::size_t>(view.len / 4));
        if (!out.empty()) std::memcpy(out.data(), view.buf, out.size() * sizeof(float));
        PyBuffer_Release(&view);
        return out;
      }
      const bool complex = is_complex_format(view.format);
      PyBuffer_Release(&view);
      // A complex buffer of any shape is refused here rather than read as floats.
      if (complex) raise(PyExc_TypeError, message);
    } else {
      // The buffer export failed, so its error is dropped and the sequence protocol is tried
      // instead.
      PyErr_Clear();
    }
  }
  // PySequence_Fast returns a list or a tuple. Its empty message is never shown, because a failure
  // is replaced by the TypeError below.
  nb::object seq = nb::steal(PySequence_Fast(obj, ""));
  if (!seq.is_valid()) {
    PyErr_Clear();
    raise(PyExc_TypeError, message);
  }
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  std::vector<float> out(static_cast<std::size_t>(n));
  // Exact floats and ints convert without running Python code. Any other
  // element may run code (__float__, __index__) that changes a list, so the
  // rest is then read from a tuple of its own, never from the list's items.
  bool snapshot = !PyList_Check(seq.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_ITEMS(seq.ptr())[i];
    double v;
    if (PyFloat_CheckExact(item)) {
      v = PyFloat_AS_DOUBLE(item);
    } else if (PyUnicode_Check(item) || PyBytes_Check(item) || is_complex_number(item)) {
      raise(PyExc_TypeError, message);
    } else {
      if (!snapshot && !PyLong_CheckExact(item)) {
        // The tuple copies the list's current items. From index i on, reads come from that copy,
        // so later conversions that add or remove list elements cannot shift the walk.
        seq = nb::steal(PyList_AsTuple(seq.ptr()));
        if (!seq.is_valid()) throw nb::python_error();
        snapshot = true;
        item = PyTuple_GET_ITEM(seq.ptr(), i);
      }
      v = PyFloat_AsDouble(item);  // ints, NumPy scalars, __float__ / __index__
      // -1.0 is a legitimate value, so only a pending error marks failure. That error is replaced
      // by the uniform TypeError.
      if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        raise(PyExc_TypeError, message);
      }
    }
    out[static_cast<std::size_t>(i)] = static_cast<float>(v);
  }
  return out;
}

namespace {

const ExceptionClasses& classes() { return exception_classes(); }

[[noreturn]] void filter_error(const std::string& message) {
  raise(classes().filter_error, message);
}

std::string key_text(PyObject* key, const char* type_error) {
  if (!PyUnicode_Check(key)) raise(PyExc_TypeError, type_error);
  return utf8_of(key);
}

// A single filter is returned bare rather than wrapped in a one-element And; an empty vector would
// give an empty And.
Filter combine(std::vector<Filter> filters) {
  if (filters.size() == 1) return std::move(filters.front());
  return Filter::And{std::move(filters)};
}

Filter parse_filter_at(nb::handle where, int depth);

std::vector<Filter> parse_filter_list(nb::handle list, const std::string& key, int depth) {
  // Only a list (or list subclass) is accepted; a tuple of conditions is a FilterError.
  if (!PyList_Check(list.ptr())) filter_error(key + " must be a list");
  std::vector<Filter> out;
  // Index-based walk: the list may change while elements convert.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
    // The owned reference keeps the element alive even if its conversion removes it from the list.
    nb::object element = nb::borrow(PyList_GET_ITEM(list.ptr(), i));
    out.push_back(parse_filter_at(element, depth));
  }
  return out;
}

Filter parse_field(const std::string& field, nb::handle ops) {
  // Rejects an empty operator dict such as {"year": {}}.
  if (PyDict_Size(ops.ptr()) == 0) filter_error("field filter cannot be empty");
  std::vector<Filter> filters;
  std::optional<MetadataValue> gte, lte;
  // $gte and $lte are gathered over the whole dict and emitted as one Range after the loop. For
  // example, {"$gte": 1, "$lte": 5} gives Range(field, 1, 5), AND-ed with any other operators in
  // the dict.
  bool has_range = false;
  for_each_item(ops, [&](nb::handle k, nb::handle v) {
    const std::string op = key_text(k.ptr(), "filter operators must be strings");
    if (op == "$eq") {
      filters.push_back(Filter::Eq{field, parse_metadata_value(v)});
    } else if (op == "$ne") {
      filters.push_back(Filter::Ne{field, parse_metadata_value(v)});
    } else if (op == "$in") {
      if (!PyList_Check(v.ptr())) filter_error("$in value must be a list");
      std::vector<MetadataValue> values;
      // Walked by index with owned references, for the same reason as parse_filter_list.
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v.ptr()); ++i) {
        nb::object item = nb::borrow(PyList_GET_ITEM(v.ptr(), i));
        values.push_back(parse_metadata_value(item));
      }
      filters.push_back(Filter::In{field, std::move(values)});
    } else if (op == "$gte") {
      gte = parse_metadata_value(v);
      has_range = true;
    } else if (op == "$lte") {
      lte = parse_metadata_value(v);
      has_range = true;
    } else if (op == "$exists") {
      if (!PyBool_Check(v.ptr())) filter_error("$exists value must be a boolean");
      if (v.ptr() != Py_True)
        filter_error("$exists: false is not supported by Tallowbridge V1 filters");
      filters.push_back(Filter::Exists{field});
    } else {
      filter_error("unsupported filter operator '" + op + "'");
    }
  });
  if (has_range) filters.push_back(Filter::Range{field, std::move(gte), std::move(lte)});
  return combine(std::move(filters));
}

// A where dictionary nested `depth` levels deep (the top level is 1). The
// depth is capped so that parsing, evaluating and destroying a filter need a
// bounded native stack, whatever the thread's stack size and Python's
// recursion limit.
Filter parse_filter_at(nb::handle where, int depth) {
  // A non-dict is a TypeError rather than a FilterError; this covers the top level and every
  // $and/$or element.
  if (!PyDict_Check(where.ptr())) raise(PyExc_TypeError, "where must be a dictionary");
  if (PyDict_Size(where.ptr()) == 0) filter_error("where filter cannot be empty");
  // The top-level dict has depth 1, and each dict inside an $and or $or list adds one. The 128th
  // dict down a chain is therefore the deepest accepted.
  if (depth > kMaxFilterDepth) {
    filter_error("where filter nests more than " + std::to_string(kMaxFilterDepth) +
                 " levels of $and/$or");
  }
  std::vector<Filter> filters;
  for_each_item(where, [&](nb::handle k, nb::handle v) {
    const std::string name = key_text(k.ptr(), "filter keys must be strings");
    // Only $and and $or recurse; parse_field does not, so depth grows only through these lists.
    if (name == "$and") {
      filters.push_back(Filter::And{parse_filter_list(v, name, depth + 1)});
    } else if (name == "$or") {
      filters.push_back(Filter::Or{parse_filter_list(v, name, depth + 1)});
    } else if (PyDict_Check(v.ptr())) {
      filters.push_back(parse_field(name, v));
    } else {
      // A non-dict value is implicit equality: {"lang": "en"} gives Eq("lang", "en").
      filters.push_back(Filter::Eq{name, parse_metadata_value(v)});
    }
  });
  // The filters from several keys in one dict are AND-ed together.
  return combine(std::move(filters));
}

}  // namespace

Filter parse_filter(nb::handle where) { return parse_filter_at(where, 1); }

std::optional<Filter> parse_where(nb::handle where) {
  // A null handle is treated like None, so an absent argument also means no filter.
  if (!where.is_valid() || where.is_none()) return std::nullopt;
  return parse_filter(where);
}

VectorMetric parse_metric_name(const std::string& name) {
  auto metric = metric_from_python_name(name);
  if (!metric)
    raise(PyExc_ValueError,
          "unsupported metric '" + name + "'; expected 'cosine' or 'dot_product'");
  return *metric;
}

VectorEncoding parse_encoding_name(const std::string& name) {
  auto encoding = encoding_from_python_name(name);
  if (!encoding) {
    raise(PyExc_ValueError,
          "unsupported encoding '" + name + "'; expected 'f32', 'f16', 'bf16', 'i8', or 'binary'");
  }
  return *encoding;
}

std::string parse_path(nb::handle path) {
  // PyOS_FSPath accepts str, bytes or an object whose __fspath__ returns one of them; anything
  // else leaves a TypeError set.
  nb::object fs_path = nb::steal(PyOS_FSPath(path.ptr()));
  if (!fs_path.is_valid()) throw nb::python_error();
  std::string out;
  // Bytes pass through verbatim, while str is encoded with the interpreter's file-system encoding
  // and error handler.
  if (PyBytes_Check(fs_path.ptr())) {
    out.assign(PyBytes_AS_STRING(fs_path.ptr()), PyBytes_GET_SIZE(fs_path.ptr()));
  } else {
    nb::object encoded = nb::steal(PyUnicode_EncodeFSDefault(fs_path.ptr()));
    if (!encoded.is_valid()) throw nb::python_error();
    out.assign(PyBytes_AS_STRING(encoded.ptr()), PyBytes_GET_SIZE(encoded.ptr()));
  }
  // The operating system would see the path end at the first NUL.
  if (out.find('\0') != std::string::npos) raise(PyExc_ValueError, "embedded null byte");
  return out;
}

}  // namespace tallowbridge::python
