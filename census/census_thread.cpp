/*
 * Runs the library census on one background thread and keeps its newest result until Take collects
 * it. Start and Stop change the request under the mutex, raise the generation and wake Run, which
 * otherwise sleeps until a count or a look at the folder is due. Run does its disk work with the
 * mutex released, then compares generations and discards what an earlier request asked for. A
 * result is stored first and announced through the callback afterwards.
 */
#include "census/census_thread.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "platform/fs.h"

namespace tomeshift {

namespace {

bool IsFolder(const std::u16string& libraryRoot) {
  return !libraryRoot.empty() &&
         fs::KindOf(fs::WithoutTrailingSeparator(libraryRoot)) == fs::EntryKind::Folder;
}

}  // namespace

CensusThread::CensusThread(std::function<void()> ready, std::chrono::milliseconds recountEvery,
                           std::chrono::milliseconds lookEvery)
    : ready_(std::move(ready)), recountEvery_(recountEvery), lookEvery_(lookEvery) {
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
    // there_ belongs to the root counted last, so a new root gets no looks until its own first
    // count has set it.
    if (libraryRoot != root_) counted_ = false;
    root_ = libraryRoot;
    wanted_ = true;
    due_ = when == When::Now ? Clock::now() : Clock::now() + recountEvery_;
    look_ = Clock::now();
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
      if (!counted_) {
        wake_.wait_until(lock, due_);
        continue;
      }
      if (Clock::now() < look_) {
        wake_.wait_until(lock, std::min(due_, look_));
        continue;
      }
      // Looked at off the lock: a folder on a slow volume may take a while.
      const std::uint64_t generation = generation_;
      const std::u16string root = root_;
      lock.unlock();
      const bool there = IsFolder(root);
      lock.lock();
      if (generation != generation_) continue;
      look_ = Clock::now() + lookEvery_;
      // Only moves the due time: the next pass of the loop does the count and updates there_.
      if (there != there_) due_ = Clock::now();
      continue;
    }
    const std::uint64_t generation = generation_;
    const std::u16string root = root_;
    // Cleared before the mutex is released: any later, it could wipe out the signal of a Start or
    // Stop that came in between, and an outdated walk would run to its end.
    drop_.store(false);
    lock.unlock();
    const bool there = IsFolder(root);
    const std::optional<LibraryCensus> census = TakeCensus(root, drop_);
    lock.lock();
    if (generation != generation_) continue;
    counted_ = true;
    there_ = there;
    due_ = Clock::now() + recountEvery_;
    look_ = Clock::now() + lookEvery_;
    if (!census) continue;
    result_ = *census;
    hasResult_ = true;
    // Released because the callback may call Take, which locks this same non-recursive mutex.
    lock.unlock();
    if (ready_) ready_();
    lock.lock();
  }
}

}  // namespace tomeshift
