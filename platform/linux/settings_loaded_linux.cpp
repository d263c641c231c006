// The settings store of the command-line tool: the QSettings store, loaded
// from its module beside the program (or where it is installed) at the first
// call.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/linux/settings_module.h"
#include "platform/settings_store.h"

namespace tomeshift {

namespace {

std::string ProgramFolder() {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return {};
  path.resize(static_cast<std::size_t>(n));
  return path.substr(0, path.rfind('/') + 1);
}

const SettingsStoreCalls& Calls() {
  static const SettingsStoreCalls* const calls = [] {
    const std::string folder = ProgramFolder();
    std::string why = "the program's folder is unknown";
    for (const char* place : {"tomeshift-settings.so", TOMESHIFT_SETTINGS_MODULE}) {
      if (folder.empty()) break;
      const std::string path = folder + place;
      void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!module) {
        why = ::dlerror();
        continue;
      }
      if (const auto entry =
              reinterpret_cast<SettingsStoreEntry>(::dlsym(module, kSettingsStoreEntry)))
        return entry();
      why = path + ": not the settings module";
    }
    // Without its store the program cannot know which library is meant, and
    // nothing has been done yet: it stops before doing anything.
    std::fprintf(stderr, "tomeshift-file: the settings cannot be read (%s); give --library\n",
                 why.c_str());
    std::exit(1);
  }();
  return *calls;
}

}  // namespace

std::int32_t ReadSettingDword(const std::u16string& keyPath, const std::u16string& valueName) {
  return Calls().readDword(keyPath, valueName);
}

std::u16string ReadSettingString(const std::u16string& keyPath, const std::u16string& valueName) {
  return Calls().readString(keyPath, valueName);
}

void WriteSettingDword(const std::u16string& keyPath, const std::u16string& valueName,
                       std::int32_t value) {
  Calls().writeDword(keyPath, valueName, value);
}

void WriteSettingString(const std::u16string& keyPath, const std::u16string& valueName,
                        const std::u16string& text) {
  Calls().writeString(keyPath, valueName, text);
}

}  // namespace tomeshift
