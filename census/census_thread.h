// The census on a thread of its own: a library of a million files takes
// seconds to walk, and the window must answer meanwhile.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "census/census.h"

namespace tomeshift {

class CensusThread {
 public:
  // How often a library is counted again, for what other programs changed.
  static constexpr std::chrono::seconds kRecountEvery{300};
  // How often, between counts, the thread looks whether the library folder
  // is there: one that went away (a card pulled out) or came back is
  // counted at once.
  static constexpr std::chrono::seconds kLookEvery{2};

  // ready: called on the census's own thread each time a result waits to be
  // taken; it must only wake whoever takes it.
  explicit CensusThread(std::function<void()> ready,
                        std::chrono::milliseconds recountEvery = kRecountEvery,
                        std::chrono::milliseconds lookEvery = kLookEvery);
  // Stops the census under way and waits for the thread.
  ~CensusThread();
  CensusThread(const CensusThread&) = delete;
  CensusThread& operator=(const CensusThread&) = delete;

  enum class When { Now, Later };
  // Counts libraryRoot from now on: at once or after recountEvery, and
  // again every recountEvery after each count, or as soon as a look finds
  // the library folder come or gone since the last count (the first look at
  // once). A census under way, and a result not taken yet, are dropped:
  // they may predate what the caller knows of the library.
  void Start(const std::u16string& libraryRoot, When when);
  // No census until the next Start; as there, what is under way or not
  // taken is dropped. Returns at once, even while a folder listing blocks.
  void Stop();
  // The newest result since the last Start, once; false when none waits.
  bool Take(LibraryCensus& census);

 private:
  using Clock = std::chrono::steady_clock;
  void Run();
  // Drops what is under way; with the mutex held.
  void Renew();

  const std::function<void()> ready_;
  const std::chrono::milliseconds recountEvery_, lookEvery_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::u16string root_;
  bool wanted_ = false;
  bool quit_ = false;
  // Raised by every Start and Stop: a count of an older one is dropped.
  std::uint64_t generation_ = 0;
  Clock::time_point due_{};
  // When the library folder is looked at next, and whether it was there
  // when it was last counted (known once this root was counted).
  Clock::time_point look_{};
  bool counted_ = false, there_ = false;
  bool hasResult_ = false;
  LibraryCensus result_;
  // Set to end the walk under way.
  std::atomic<bool> drop_{false};
  std::thread thread_;
};

}  // namespace tomeshift
