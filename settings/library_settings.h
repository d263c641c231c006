// The two stored settings as the program uses them.
#pragma once

#include <string>

namespace tomeshift {

inline const std::u16string kSettingsKey = u"Software\\Marrowdale\\Shelvorn";
inline const std::u16string kPathValue = u"Path";
inline const std::u16string kDeleteOriginValue = u"Delete Origin";
// Where the window was left: its frame's corner, its size in 96-DPI units,
// and 1 when it was maximized.
inline const std::u16string kWindowXValue = u"Window X";
inline const std::u16string kWindowYValue = u"Window Y";
inline const std::u16string kWindowWidthValue = u"Window Width";
inline const std::u16string kWindowHeightValue = u"Window Height";
inline const std::u16string kWindowMaximizedValue = u"Window Maximized";

// Reads "Path"; stores the default first when it reads empty. Never empty.
std::u16string LoadLibraryRoot();
// The library folder for a folder the user picked: a drive or volume root
// gets "Shelvorn" below it. Empty stays empty.
std::u16string LibraryRootForPickedFolder(const std::u16string& picked);
void StoreLibraryRoot(const std::u16string& libraryRoot);
bool LoadDeleteOriginal();
void StoreDeleteOriginal(bool checked);

}  // namespace tomeshift
