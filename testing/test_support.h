// Shared by the tests: a fresh temporary folder per test and small file helpers.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace tomeshift::testing {

std::filesystem::path ToFsPath(const std::u16string& path);
std::u16string FromFsPath(const std::filesystem::path& path);

// Writes the file and dates it an hour back, as a book finished long ago.
void WriteBytes(const std::filesystem::path& path, std::string_view bytes);
std::optional<std::string> ReadBytes(const std::filesystem::path& path);

// UTF-8 text of a UTF-16 literal, for building book fixtures.
std::string Utf8(std::u16string_view text);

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
