// The file-system steps of a sharded index save, for the Python package: the
// save lock, the generations directory, generation names, directory syncs,
// publishing the manifest and clean-up. Failures of the system raise OSError
// (its subclass for the error number) naming the path; refusals of the
// directory raise PersistenceError.
#include <Python.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/storage/generation_directory.h"
#include "core/storage/snapshot_files.h"
#include "python/borrow.h"
#include "python/conveniences.h"
#include "python/convert.h"
#include "python/exceptions.h"
#include "python/module.h"

namespace nb = nanobind;

namespace tallowbridge::python {
namespace {

namespace gd = generation_directory;

constexpr std::string_view kSaveLockName = ".save.lock";
constexpr std::string_view kGenerationsName = ".generations";
constexpr std::string_view kManifestName = "manifest.json";

// Raises the OSError of `error_number` on `path`, as the os module would.
[[noreturn]] void raise_os_error(int error_number, const std::string& path) {
  errno = error_number;
  PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
  throw nb::python_error();
}

// OSError's text for an error number without a file name: "[Errno N] text".
std::string os_error_text(int error_number) {
  return "[Errno " + std::to_string(error_number) + "] " + std::strerror(error_number);
}

void check(const gd::Status& status) {
  if (!status) raise_os_error(status.error().error_number, status.error().path);
}

// The exclusive save lock of a sharded index directory, held until released.
class ShardedSaveLock {
 public:
  explicit ShardedSaveLock(const std::string& root) {
    const std::string path = join_path(root, kSaveLockName);
    auto lock = without_gil([&]() -> gd::Expected<gd::FileLock> {
      TB_TRY(gd::make_directories(root));
      return gd::try_lock_exclusive(path, true);
    });
    if (!lock) {
      if (lock.error().step == gd::Step::Lock) {
        raise(exception_classes().persistence_error,
              "cannot save '" + root + "': another save of this sharded index is running (" +
                  os_error_text(lock.error().error_number) + ")");
      }
      raise_os_error(lock.error().error_number, lock.error().path);
    }
    lock_.emplace(std::move(*lock));
  }
  void release() { lock_.reset(); }

 private:
  std::optional<gd::FileLock> lock_;
};

std::string generations_directory(nb::handle path) {
  const std::string root = parse_path(path);
  const std::string generations = join_path(root, kGenerationsName);
  const gd::Status made = without_gil([&] { return gd::make_real_directory(generations); });
  if (!made && made.error().step == gd::Step::NotRealDirectory) {
    raise(exception_classes().persistence_error, "cannot save '" + root +
                                                     "': generations directory '" + generations +
                                                     "' is not a real directory");
  }
  check(made);
  return generations;
}

std::size_t publish_manifest(nb::handle path, nb::bytes data, const std::string& tag) {
  const std::string root = parse_path(path);
  const std::string_view bytes(data.c_str(), data.size());
  check(without_gil([&] {
    return gd::publish_manifest(root, gd::temporary_manifest_name(tag), std::string(kManifestName),
                                bytes);
  }));
  return bytes.size();
}

void remove_old_generations(nb::handle path, const std::string& keep) {
  const std::string root = parse_path(path);
  without_gil([&] {
    gd::remove_entries_except(join_path(root, kGenerationsName), keep);
    gd::remove_temporary_manifests(root);
  });
}

void release_lock(ShardedSaveLock& lock) { lock.release(); }

}  // namespace

void register_sharded_directory(nb::module_& m) {
  nb::class_<ShardedSaveLock>(m, "_ShardedSaveLock")
      .def(
          "__init__",
          [](ShardedSaveLock* self, nb::handle path) {
            new (self) ShardedSaveLock(parse_path(path));
          },
          nb::arg("root"))
      .def("release", &ShardedSaveLock::release)
      .def(ClosingContext<ShardedSaveLock, release_lock>());
  m.def("_sharded_generations_directory", &generations_directory, nb::arg("root"));
  m.def("_sharded_generation_name", [] {
    return gd::sequenced_id(gd::clock_nanoseconds());
  });
  m.def(
      "_sync_directory",
      [](nb::handle path) {
        const std::string directory = parse_path(path);
        check(without_gil([&] { return gd::sync_directory(directory); }));
      },
      nb::arg("path"));
  m.def("_publish_sharded_manifest", &publish_manifest, nb::arg("root"), nb::arg("data"),
        nb::arg("tag"));
  m.def("_remove_old_sharded_generations", &remove_old_generations, nb::arg("root"),
        nb::arg("keep"));
}

}  // namespace tallowbridge::python
