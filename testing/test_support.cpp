/*
 * Gives each test a temporary folder of its own, along with whole-file reading and writing,
 * replayable seeds and names for parameterised cases. TempFolderTest::SetUp makes the folder and
 * settles root_, which Root and PathOf build on and TearDown removes. TestSeed prints its seed
 * through ReplayHint, in the form that sets the variable it reads.
 */
#include "testing/test_support.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>

#include "platform/fs.h"
#include "testing/books.h"

namespace tomeshift::testing {

namespace stdfs = std::filesystem;

stdfs::path ToFsPath(const std::u16string& path) { return stdfs::path(path); }
std::u16string FromFsPath(const stdfs::path& path) { return path.u16string(); }

void WriteBytes(const stdfs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) stdfs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so the check below also catches a write that fails only then.
  out.close();
  // A failure here leaves only this function; the calling test runs on unless it checks for it.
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
  std::string bytes;
  char buffer[64 * 1024];
  // The last, partial block makes read fail yet still counts in gcount. A file of 100000 bytes
  // comes as 65536 and then 34464, and the break follows. An empty file gives an empty string, not
  // nullopt.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (!in) break;
  }
  // A read that failed part way is no content at all, not a shorter one.
  if (in.bad()) return std::nullopt;
  return bytes;
}

std::string Utf8(std::u16string_view text) { return Encoded(text, Encoding::Utf8); }

std::uint32_t TestSeed() {
  constexpr std::uint32_t kFixedSeed = 20261223;
  const char* given = std::getenv("TOMESHIFT_TEST_SEED");
  // A variable set to nothing counts as unset, while text that does not start with a number gives
  // seed 0.
  const std::uint32_t seed =
      given && *given ? static_cast<std::uint32_t>(std::strtoul(given, nullptr, 10)) : kFixedSeed;
  std::cout << "seed " << seed << " (" << ReplayHint(seed) << ")" << std::endl;
  ::testing::Test::RecordProperty("seed", std::to_string(seed));
  return seed;
}

std::filesystem::path OtherVolumeFolder(const std::filesystem::path& beside) {
  static std::atomic<int> made{0};
  fs::FileStamp here, there;
  // Without a stamp for beside there is no volume to compare with.
  if (!fs::StampOf(FromFsPath(beside), here)) return {};
  for (const char* candidate : {"/dev/shm", "/run/shm"}) {
    std::error_code error;
    // Wine: the drive that maps the root, as a full path.
    const std::filesystem::path root = std::filesystem::absolute(candidate, error);
    if (error) continue;
    if (!std::filesystem::is_directory(root, error) || !fs::StampOf(FromFsPath(root), there) ||
        there.volume == here.volume)
      continue;
    const std::filesystem::path folder =
        root /
        ("tomeshift-test-" + std::to_string(std::random_device{}()) + "-" + std::to_string(made++));
    // True only when the folder is newly made, so a folder that already exists is never handed
    // out.
    if (std::filesystem::create_directories(folder, error)) return folder;
  }
  return {};
}

std::string ReplayHint(std::uint32_t seed) {
  return "replay: TOMESHIFT_TEST_SEED=" + std::to_string(seed);
}

// " a--b c!" becomes "a_b_c": leading and trailing runs leave nothing. Descriptions that differ
// only in punctuation, such as "a-b" and "a b", get the same name, and one without ASCII letters
// or digits gives an empty name.
std::string CaseName(std::string_view description) {
  std::string name;
  for (char c : description) {
    // ASCII only: a Cyrillic description's bytes would depend on the locale.
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
      name += c;
    else if (!name.empty() && name.back() != '_')
      name += '_';
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  return name;
}

void TempFolderTest::SetUp() {
  static std::atomic<unsigned> counter{0};
  std::random_device seed;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // The random number keeps processes running at the same time apart, the counter the tests within
  // one process.
  const std::string name = std::string("tomeshift-") + info->test_suite_name() + "-" +
                           std::to_string(seed()) + "-" + std::to_string(counter++);
  std::string clean;
  // The suite name of a parameterised test can hold a "/", which would otherwise split the name
  // into two folders. The cast is needed because isalnum is undefined for negative char values.
  for (char c : name) clean += (std::isalnum(static_cast<unsigned char>(c)) || c == '-') ? c : '_';
  root_ = stdfs::temp_directory_path() / clean;
  stdfs::remove_all(root_);
  // Has to come before canonical, which fails on a path that does not exist.
  stdfs::create_directories(root_);
  // Resolve links (macOS-style /tmp links, wine's drive mappings) once.
  root_ = stdfs::canonical(root_);
}

void TempFolderTest::TearDown() {
  // Errors are dropped throughout, so a failed clean-up does not fail the test.
  std::error_code ignored;
  // Read-only entries left by a test would stop the removal.
  for (auto it = stdfs::recursive_directory_iterator(root_, ignored);
       it != stdfs::recursive_directory_iterator(); it.increment(ignored)) {
    // The walk reaches a folder before it opens it, so the rights added here also let the next
    // increment go inside.
    stdfs::permissions(it->path(), stdfs::perms::owner_all, stdfs::perm_options::add, ignored);
  }
  stdfs::remove_all(root_, ignored);
}

std::u16string TempFolderTest::Root() const { return fs::WithTrailingSeparator(FromFsPath(root_)); }

std::u16string TempFolderTest::PathOf(const std::u16string& relative) const {
  // Root ends in a separator, so relative must not begin with one.
  return Root() + relative;
}

}  // namespace tomeshift::testing
