// The host default on Windows is the system ANSI code page.
#include "platform/text.h"

#include <gtest/gtest.h>

#include "platform/win32/win32.h"
#include "testing/test_support.h"

namespace tomeshift::text {
namespace {

TEST(TextWin32Test, HostDefaultFollowsAnsiCodePage) {
  // Letters where windows-1251 and windows-1252 differ.
  const std::string_view bytes = "\xC0\xE9\xFF";
  CodePage same;
  switch (::GetACP()) {
    case 1251: same = CodePage::Windows1251; break;
    case 1252: same = CodePage::Windows1252; break;
    default: GTEST_SKIP() << "ANSI code page " << ::GetACP();
  }
  EXPECT_EQ(testing::Utf8(DecodeSingleByte(bytes, CodePage::HostDefault)),
            testing::Utf8(DecodeSingleByte(bytes, same)));
}

TEST(TextWin32Test, HostDefaultIsWindows1251WhereTheAnsiCodePageIs) {
  EXPECT_EQ(HostDefaultIsWindows1251(), ::GetACP() == 1251);
}

}  // namespace
}  // namespace tomeshift::text
