#include "settings/library_settings.h"

#include "platform/fs.h"
#include "platform/settings_store.h"

namespace tomeshift {

std::u16string LoadLibraryRoot() {
  // A relative path (or the remains of a damaged store) would file books
  // wherever the program stands: it counts as no path at all.
  const auto usable = [](const std::u16string& path) { return fs::IsAbsolutePath(path); };
  std::u16string root = ReadSettingString(kSettingsKey, kPathValue);
  if (!usable(root)) {
    WriteSettingString(kSettingsKey, kPathValue, fs::DefaultLibraryRoot());
    root = ReadSettingString(kSettingsKey, kPathValue);
  }
  // A store that cannot keep the default must not leave the library unset.
  if (!usable(root)) root = fs::DefaultLibraryRoot();
  // A stored path another program wrote without the final separator would
  // otherwise have books land beside the library instead of inside it.
  return fs::WithTrailingSeparator(root);
}

std::u16string LibraryRootForPickedFolder(const std::u16string& picked) {
  if (picked.empty()) return picked;
  std::u16string root = fs::WithTrailingSeparator(picked);
  if (fs::IsVolumeRoot(root)) root += u"Shelvorn" + std::u16string(1, fs::Separator());
  return root;
}

void StoreLibraryRoot(const std::u16string& libraryRoot) {
  WriteSettingString(kSettingsKey, kPathValue, libraryRoot);
}

bool LoadDeleteOriginal() { return ReadSettingDword(kSettingsKey, kDeleteOriginValue) == 1; }

void StoreDeleteOriginal(bool checked) {
  WriteSettingDword(kSettingsKey, kDeleteOriginValue, checked ? 1 : 0);
}

}  // namespace tomeshift
