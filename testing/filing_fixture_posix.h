// The filing world with its folders as bytes, as faults made with POSIX
// calls name them.
#pragma once

#include <filesystem>
#include <string>

#include "platform/linux/utf8_path.h"
#include "testing/filing_fixture.h"

namespace tomeshift::testing {

class PosixFilingTest : public FilingTest {
 protected:
  void SetUp() override {
    FilingTest::SetUp();
    root_ = RootPath().string();
    sourceBytes_ = posix::PathToBytes(source_);
    libraryBytes_ = posix::PathToBytes(library_);
    std::filesystem::create_directories(libraryBytes_);
  }

  // The temporary folder, and the drop folder and library with a "/" at the end.
  std::string root_, sourceBytes_, libraryBytes_;
};

}  // namespace tomeshift::testing
