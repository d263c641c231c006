// Off Windows the host default is windows-1251, whatever the locale says.
#include "platform/text.h"

#include <gtest/gtest.h>

#include "testing/test_support.h"

namespace tomeshift::text {
namespace {

TEST(TextPosixTest, HostDefaultIsWindows1251) {
  EXPECT_EQ(testing::Utf8(DecodeSingleByte("\xC0\xE9\xFF", CodePage::HostDefault)),
            testing::Utf8(u"Айя"));
  EXPECT_TRUE(HostDefaultIsWindows1251());
}

}  // namespace
}  // namespace tomeshift::text
