#include "testing/test_support.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>

#include "platform/fs.h"
#include "platform/utf8.h"

namespace tomeshift::testing {

namespace stdfs = std::filesystem;

stdfs::path ToFsPath(const std::u16string& path) { return stdfs::path(path); }
std::u16string FromFsPath(const stdfs::path& path) { return path.u16string(); }

void WriteBytes(const stdfs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) stdfs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  ASSERT_TRUE(out.good()) << path;
  // A file modified moments ago may still be being written, and filing
  // leaves it alone: what the tests make is finished long ago.
  std::error_code ignored;
  stdfs::last_write_time(path, stdfs::file_time_type::clock::now() - std::chrono::hours(1),
                         ignored);
}

std::optional<std::string> ReadBytes(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Utf8(std::u16string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (utf8::IsSurrogatePairAt(text, i)) {
      c = utf8::CodePointOfPair(text[i], text[i + 1]);
      ++i;
    }
    utf8::AppendUtf8(out, c);
  }
  return out;
}

void TempFolderTest::SetUp() {
  static std::atomic<unsigned> counter{0};
  std::random_device seed;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string("tomeshift-") + info->test_suite_name() + "-" +
                           std::to_string(seed()) + "-" + std::to_string(counter++);
  std::string clean;
  for (char c : name) clean += (std::isalnum(static_cast<unsigned char>(c)) || c == '-') ? c : '_';
  root_ = stdfs::temp_directory_path() / clean;
  stdfs::remove_all(root_);
  stdfs::create_directories(root_);
  // Resolve links (macOS-style /tmp links, wine's drive mappings) once.
  root_ = stdfs::canonical(root_);
}

void TempFolderTest::TearDown() {
  std::error_code ignored;
  // Read-only entries left by a test would stop the removal.
  for (auto it = stdfs::recursive_directory_iterator(root_, ignored);
       it != stdfs::recursive_directory_iterator(); it.increment(ignored)) {
    stdfs::permissions(it->path(), stdfs::perms::owner_all, stdfs::perm_options::add, ignored);
  }
  stdfs::remove_all(root_, ignored);
}

std::u16string TempFolderTest::Root() const { return fs::WithTrailingSeparator(FromFsPath(root_)); }

std::u16string TempFolderTest::PathOf(const std::u16string& relative) const {
  return Root() + relative;
}

}  // namespace tomeshift::testing
