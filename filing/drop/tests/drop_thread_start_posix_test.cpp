// A drop whose threads do not all start: this program's own pthread_create
// stands in front of the system's and refuses the start it is told to.
#include <dlfcn.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "filing/drop/drop.h"
#include "platform/fs.h"
#include "testing/filing_fixture.h"
#include "testing/test_support.h"

namespace {

// Starts allowed before the one refused; below 0, none is refused.
std::atomic<int> startsBeforeRefusal{-1};

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*run)(void*), void* argument) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto system = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  // Refused a while after the call, as a system short of room may: the
  // threads started before it run meanwhile.
  if (startsBeforeRefusal.load() >= 0 && startsBeforeRefusal.fetch_sub(1) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return EAGAIN;
  }
  return system(thread, attributes, run, argument);
}

namespace tomeshift {
namespace {

using testing::Fb2;
using testing::Utf8;

class Lines : public DropSink {
 public:
  void Line(const DropLine& line) override { lines.push_back(line); }
  std::vector<DropLine> lines;
};

class DropThreadStartTest : public testing::FilingTest {};

// Whichever of the drop's four threads fails to start, the drop says so on
// one line and every book keeps its own name; nothing reaches the library.
TEST_F(DropThreadStartTest, AThreadThatDoesNotStartLeavesEveryBookAsItWas) {
  for (int refused = 0; refused < 4; ++refused) {
    SCOPED_TRACE("start refused: " + std::to_string(refused + 1));
    std::vector<std::u16string> dropped;
    for (int i = 0; i < 40; ++i)
      dropped.push_back(Drop(u"book " + testing::FromFsPath(std::to_string(i)) + u".fb2",
                             Fb2({.authors = {{.first = u"Ann", .last = u"Lee"}},
                                  .title = u"T" + testing::FromFsPath(std::to_string(i))})));
    const testing::Tree before = testing::ReadTree(RootPath());
    Lines sink;
    const std::atomic<bool> stop{false};
    DropTuning tuning;
    tuning.batch = 4;
    startsBeforeRefusal.store(refused);
    const DropSummary summary =
        FileDrop(dropped, Library(), {.deleteOriginal = true}, sink, stop, tuning);
    const int left = startsBeforeRefusal.exchange(-1);
    ASSERT_LT(left, 0) << "the drop started fewer threads than it was let";
    EXPECT_EQ(summary.filed, 0);
    EXPECT_EQ(summary.marked, 1);
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_TRUE(sink.lines[0].failed);
    EXPECT_NE(sink.lines[0].text.find(u"не удалось начать"), std::u16string::npos)
        << Utf8(sink.lines[0].text);
    EXPECT_EQ(testing::Differences(before, testing::ReadTree(RootPath())), "");
    for (const std::u16string& path : dropped) ASSERT_TRUE(fs::RemoveFile(path));
  }
}

}  // namespace
}  // namespace tomeshift
