// Links made the host's own way, for the tests that need them.
#pragma once

#include <string>

namespace tomeshift::testing {

// False where the host or its file system cannot make one.
bool MakeHardLink(const std::u16string& target, const std::u16string& link);
bool MakeFolderLink(const std::u16string& target, const std::u16string& link);
// Removes the link, never what it points to.
void RemoveFolderLink(const std::u16string& link);

// A folder link that goes again when the test ends, before the clean-up walk
// could follow it round a cycle.
class ScopedFolderLink {
 public:
  ScopedFolderLink(const std::u16string& target, const std::u16string& link)
      : link_(link), made_(MakeFolderLink(target, link)) {}
  ~ScopedFolderLink() {
    if (made_) RemoveFolderLink(link_);
  }
  ScopedFolderLink(const ScopedFolderLink&) = delete;
  ScopedFolderLink& operator=(const ScopedFolderLink&) = delete;
  bool Made() const { return made_; }

 private:
  std::u16string link_;
  bool made_;
};

}  // namespace tomeshift::testing
