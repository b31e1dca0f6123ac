/*
 * Tests the raw file read and write helpers and the compressed payload helpers, each test working
 * in a fresh temporary directory. The first test round-trips bytes, checks that rewriting
 * truncates, and passes a compressed payload through write_file and read_payload_file. The second
 * checks that a missing file, a directory and a missing parent each come back as Persistence
 * errors carrying their operation and system text.
 */
#include "core/storage/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "core/storage/payload_files.h"

using namespace tallowbridge;

namespace {
std::string temp_dir() {
  std::string pattern = ::testing::TempDir() + "tb_file_io_XXXXXX";
  // mkdtemp replaces the XXXXXX suffix in place and creates the directory, so pattern becomes the
  // new path. On failure the test is marked failed, but the unchanged pattern is still returned.
  char* made = mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr);
  return pattern;
}
}  // namespace

TEST(FileIo, WriteReadAndPayloads) {
  const std::string dir = temp_dir();
  const std::string path = dir + "/data.bin";
  std::vector<std::uint8_t> bytes(300000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(write_file(path, bytes));
  auto back = read_file(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, bytes);
  // Rewriting truncates.
  ASSERT_TRUE(write_file(path, std::span(bytes).first(3)));
  EXPECT_EQ(read_file(path)->size(), 3u);

  auto packed = compress_payload(path, bytes, true);
  ASSERT_TRUE(packed);
  ASSERT_TRUE(write_file(path, *packed));
  // The expected size must equal the decompressed length; asking for one byte more is reported as
  // InvalidIndexFormat, not as Persistence.
  auto payload = read_payload_file(path, true, bytes.size());
  ASSERT_TRUE(payload);
  EXPECT_EQ(*payload, bytes);
  auto wrong = read_payload_file(path, true, bytes.size() + 1);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), ErrorKind::InvalidIndexFormat);
}

TEST(FileIo, FileSystemFailuresArePersistenceErrors) {
  const std::string dir = temp_dir();
  auto missing = read_file(dir + "/absent.bin");
  ASSERT_FALSE(missing);
  // The system text is the one POSIX gives for a missing file, followed by the fixed advice
  // sentence.
  EXPECT_EQ(missing.error().message(),
            "persistence read failed for '" + dir +
                "/absent.bin': No such file or directory. Check that the index path exists and is "
                "readable when loading, or that its parent directory is writable when saving");
  // Reading the directory itself fails at the file-system level, so the error is Persistence even
  // though no payload format is involved.
  auto directory = read_payload_file(dir, false, 0);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().kind(), ErrorKind::Persistence);
  const std::uint8_t one = 1;
  auto no_parent = write_file(dir + "/no/such/dir.bin", std::span(&one, 1));
  ASSERT_FALSE(no_parent);
  // as returns a pointer to the Persistence details, or null for any other kind, which gives
  // access to the recorded operation.
  const auto* p = no_parent.error().as<errors::Persistence>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->operation, "open for writing");
}
