#include "shell/app.h"

#include <gtest/gtest.h>

namespace tomeshift {
namespace {

TEST(PathLabelTextTest, DropsTheLastCharacter) {
  EXPECT_EQ(PathLabelText(u"C:\\Shelvorn\\"), u"Путь к блиотеке: C:\\Shelvorn");
  EXPECT_EQ(PathLabelText(u""), u"Путь к блиотеке: ");
}

}  // namespace
}  // namespace tomeshift
