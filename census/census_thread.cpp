#include "census/census_thread.h"

#include <system_error>
#include <utility>

namespace tomeshift {

CensusThread::CensusThread(std::function<void()> ready, std::chrono::milliseconds recountEvery)
    : ready_(std::move(ready)), recountEvery_(recountEvery) {
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    // Without its thread no census runs: the status keeps what the drops
    // told it.
  }
}

CensusThread::~CensusThread() {
  {
    const std::lock_guard lock(mutex_);
    quit_ = true;
    Renew();
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void CensusThread::Renew() {
  ++generation_;
  hasResult_ = false;
  drop_.store(true);
}

void CensusThread::Start(const std::u16string& libraryRoot, When when) {
  {
    const std::lock_guard lock(mutex_);
    Renew();
    root_ = libraryRoot;
    wanted_ = true;
    due_ = when == When::Now ? Clock::now() : Clock::now() + recountEvery_;
  }
  wake_.notify_all();
}

void CensusThread::Stop() {
  {
    const std::lock_guard lock(mutex_);
    Renew();
    wanted_ = false;
  }
  wake_.notify_all();
}

bool CensusThread::Take(LibraryCensus& census) {
  const std::lock_guard lock(mutex_);
  if (!hasResult_) return false;
  hasResult_ = false;
  census = result_;
  return true;
}

void CensusThread::Run() {
  std::unique_lock lock(mutex_);
  while (!quit_) {
    if (!wanted_) {
      wake_.wait(lock);
      continue;
    }
    if (Clock::now() < due_) {
      wake_.wait_until(lock, due_);
      continue;
    }
    const std::uint64_t generation = generation_;
    const std::u16string root = root_;
    drop_.store(false);
    lock.unlock();
    const std::optional<LibraryCensus> census = TakeCensus(root, drop_);
    lock.lock();
    if (generation != generation_) continue;
    due_ = Clock::now() + recountEvery_;
    if (!census) continue;
    result_ = *census;
    hasResult_ = true;
    lock.unlock();
    if (ready_) ready_();
    lock.lock();
  }
}

}  // namespace tomeshift
