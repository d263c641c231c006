// Shared by the tests: a fresh temporary folder per test and small file helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tomeshift::testing {

std::filesystem::path ToFsPath(const std::u16string& path);
std::u16string FromFsPath(const std::filesystem::path& path);

// Writes the file and dates it an hour back, as a book finished long ago.
void WriteBytes(const std::filesystem::path& path, std::string_view bytes);
// The whole file; nullopt when it cannot be read.
std::optional<std::string> ReadBytes(const std::filesystem::path& path);

// UTF-8 text of a UTF-16 literal, for building book fixtures.
std::string Utf8(std::u16string_view text);

// The seed of a randomised test: TOMESHIFT_TEST_SEED when set, else a fixed
// one, so every run draws the same unless asked. Printed, and recorded as the
// test's "seed" property, so a failure can be replayed.
std::uint32_t TestSeed();
// What to set to replay a run from the seed.
std::string ReplayHint(std::uint32_t seed);

// A parameterised case's name from its description: each run of characters
// other than [A-Za-z0-9] becomes one '_'. Googletest refuses duplicates.
std::string CaseName(std::string_view description);
struct NamedByWhat {
  template <class Param>
  std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
    return CaseName(info.param.what);
  }
};

// A new folder on a volume other than the one `beside` lies on (Linux: a
// tmpfs such as /dev/shm), for the caller to remove; empty where this host
// has none at hand.
std::filesystem::path OtherVolumeFolder(const std::filesystem::path& beside);

class TempFolderTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The folder, with a trailing separator, as the core sees paths.
  std::u16string Root() const;
  std::filesystem::path RootPath() const { return root_; }
  // A path below the folder, as the core sees it.
  std::u16string PathOf(const std::u16string& relative) const;

 private:
  std::filesystem::path root_;
};

}  // namespace tomeshift::testing
