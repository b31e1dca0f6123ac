/*
 * Exercises the generation directory helpers on real temporary directories: clean-up that keeps
 * one named entry, lease-aware removal of a single generation, exclusive and shared lock files,
 * creation of real directories, and manifest publishing through a temporary name and a rename.
 * Symbolic links are planted throughout to show that the helpers act on the link itself and never
 * on its target. Failures are checked through the error's step, errno and path fields. Each test
 * makes its own directory with temp_dir and removes it at the end.
 */
#include "core/storage/generation_directory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

using namespace tallowbridge;
namespace gd = tallowbridge::generation_directory;
namespace fs = std::filesystem;

namespace {

// mkdtemp rewrites the XXXXXX suffix in place, so the pattern string itself becomes the created
// path; a failure is only flagged.
fs::path temp_dir() {
  std::string pattern = ::testing::TempDir() + "tb_generations_XXXXXX";
  EXPECT_NE(mkdtemp(pattern.data()), nullptr);
  return pattern;
}

// The temporary stream is closed at the end of the statement, so the file is complete before the
// next line runs.
void write_text(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// Collects bare file names so that contents compare as sets, whatever the iteration order.
std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.insert(entry.path().filename());
  return out;
}

}  // namespace

// Clean-up removes links as links, never what they point at, and keeps a
// generation whose lease is held until it is released.
TEST(GenerationDirectory, CleanupIsLinkSafeAndLeaseAware) {
  const fs::path root = temp_dir();
  const fs::path outside = root / "outside";
  fs::create_directories(outside / "inner");
  write_text(outside / "inner" / "data", "kept");
  const fs::path generations = root / "generations";
  fs::create_directories(generations / "keep");
  fs::create_directories(generations / "old" / "nested");
  fs::create_directory_symlink(outside, generations / "old" / "nested" / "link");
  fs::create_directory_symlink(outside, generations / "linked");
  write_text(generations / "stray", "x");

  // Everything but keep goes: the old tree with its nested link, the top-level link and a stray
  // file, while the data reached through the links survives.
  gd::remove_entries_except(generations, "keep");
  EXPECT_EQ(names(generations), std::set<std::string>{"keep"});
  EXPECT_EQ(names(outside / "inner"), std::set<std::string>{"data"});

  // Through a link to it, a directory is never emptied.
  fs::create_directory_symlink(outside, root / "link-to-outside");
  // Called on a link rather than a directory: outside keeps inner, although no entry is named
  // none.
  gd::remove_entries_except(root / "link-to-outside", "none");
  EXPECT_EQ(names(outside), std::set<std::string>{"inner"});

  fs::create_directories(generations / "leased");
  {
    // While the lease is held, the generation and the lease file inside it stay; once the scope
    // releases the lease, the same call removes the directory.
    auto lease = GenerationLease::acquire(generations / "leased", ".lease");
    ASSERT_TRUE(lease);
    gd::remove_unleased_generation(generations, "leased", ".lease");
    EXPECT_TRUE(fs::exists(generations / "leased" / ".lease"));
  }
  gd::remove_unleased_generation(generations, "leased", ".lease");
  EXPECT_FALSE(fs::exists(generations / "leased"));
  // A link among the generations is not a generation: it is left alone.
  fs::create_directory_symlink(outside, generations / "linked");
  gd::remove_unleased_generation(generations, "linked", ".lease");
  EXPECT_TRUE(fs::is_symlink(generations / "linked"));
  // No lease file is created through the link in the directory it points at.
  EXPECT_FALSE(fs::exists(outside / ".lease"));
  fs::remove_all(root);
}

TEST(GenerationDirectory, LockFilesAndRealDirectories) {
  const fs::path root = temp_dir();
  const fs::path lock = root / "lock";
  {
    // Two handles on one lock file: the second try_exclusive fails at the Lock step with
    // EWOULDBLOCK while the first is held, and a new lock succeeds once that scope ends.
    auto held = gd::FileLock::try_exclusive(*gd::open_exclusive_lock_file(lock, false), lock);
    ASSERT_TRUE(held);
    auto second = gd::FileLock::try_exclusive(*gd::open_exclusive_lock_file(lock, false), lock);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().step, gd::Step::Lock);
    EXPECT_EQ(second.error().error_number, EWOULDBLOCK);
  }
  EXPECT_TRUE(gd::FileLock::try_exclusive(*gd::open_exclusive_lock_file(lock, false), lock));

  // A dangling link is refused by the lock files that do not follow links,
  // and its target is not created.
  const fs::path dangling = root / "dangling";
  // The link points at a target that does not exist yet.
  fs::create_symlink(root / "target", dangling);
  const auto refused = [](const gd::Expected<FileDescriptor>& opened) {
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().step, gd::Step::OpenLockFile);
    EXPECT_EQ(opened.error().error_number, ELOOP);
  };
  refused(gd::open_exclusive_lock_file(dangling, false));
  refused(gd::open_shared_lock_file(dangling));
  EXPECT_FALSE(fs::exists(root / "target"));
  // With true, the exclusive open follows the link and creates the target.
  EXPECT_TRUE(gd::open_exclusive_lock_file(dangling, true));
  EXPECT_TRUE(fs::exists(root / "target"));

  // make_real_directory: made, kept, or refused for a link or a file.
  EXPECT_TRUE(gd::make_real_directory(root / "made"));
  // A second call on an existing real directory also succeeds.
  EXPECT_TRUE(gd::make_real_directory(root / "made"));
  fs::create_directory_symlink(root / "made", root / "linked");
  write_text(root / "file", "");
  for (const char* name : {"linked", "file", "dangling"}) {
    auto made = gd::make_real_directory(root / name);
    ASSERT_FALSE(made) << name;
    EXPECT_EQ(made.error().step, gd::Step::NotRealDirectory) << name;
  }
  // Only the last level is created: a missing parent fails at MakeDirectory with ENOENT.
  auto missing_parent = gd::make_real_directory(root / "no" / "such");
  ASSERT_FALSE(missing_parent);
  EXPECT_EQ(missing_parent.error().step, gd::Step::MakeDirectory);
  EXPECT_EQ(missing_parent.error().error_number, ENOENT);
  fs::remove_all(root);
}

TEST(GenerationDirectory, PublishManifestReplacesAndLeavesNoTemporary) {
  const fs::path root = temp_dir();
  // Publishing twice shows that an existing manifest is replaced and that only manifest.json
  // remains each time.
  for (const std::string text : {"first", "second"}) {
    ASSERT_TRUE(gd::publish_manifest(root, gd::temporary_manifest_name("id"), "manifest.json",
                                     text));
    std::ifstream in(root / "manifest.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
    EXPECT_EQ(names(root), std::set<std::string>{"manifest.json"});
  }
  // A rename that fails names the published path and removes the temporary.
  fs::create_directories(root / "blocked" / "manifest.json" / "occupied");
  auto blocked =
      gd::publish_manifest(root / "blocked", gd::temporary_manifest_name("id"), "manifest.json", "x");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().step, gd::Step::Rename);
  EXPECT_EQ(blocked.error().path, (root / "blocked" / "manifest.json").string());
  EXPECT_EQ(names(root / "blocked"), std::set<std::string>{"manifest.json"});

  // remove_temporary_manifests must remove manifest.a.tmp, manifest.tmp and the non-empty
  // manifest.dir.tmp directory, but keep other.tmp.
  for (const char* name : {"manifest.a.tmp", "manifest.tmp", "other.tmp"}) {
    write_text(root / "blocked" / name, "");
  }
  fs::create_directories(root / "blocked" / "manifest.dir.tmp" / "inner");
  gd::remove_temporary_manifests(root / "blocked");
  EXPECT_EQ(names(root / "blocked"), (std::set<std::string>{"manifest.json", "other.tmp"}));
  fs::remove_all(root);
}
