// The QSettings store, handed to the command-line tool that loaded it.
#include "platform/linux/settings_module.h"
#include "platform/settings_store.h"

extern "C" __attribute__((visibility("default"))) const tomeshift::SettingsStoreCalls*
tomeshift_settings_store_calls() {
  static const tomeshift::SettingsStoreCalls calls{
      &tomeshift::ReadSettingDword, &tomeshift::ReadSettingString, &tomeshift::WriteSettingDword,
      &tomeshift::WriteSettingString};
  return &calls;
}
