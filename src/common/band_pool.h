#pragma once
// A small pool that runs the bands of one frame in parallel and waits for all of them.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tw {

class BandPool {
  public:
    using Job = std::function<void(int index, int slot)>;

    explicit BandPool(int threads);
    ~BandPool();
    BandPool(const BandPool&) = delete;
    BandPool& operator=(const BandPool&) = delete;

    int threads() const { return static_cast<int>(threads_.size()); }

    // Runs job(i, slot) for i in 0..count-1 and returns when all have run. With `caller_works`
    // the calling thread claims bands too as slot 0 and pool thread k is slot k + 1; otherwise
    // pool thread k is slot k. An error in one band lets the others finish; then the first
    // error's text is thrown as std::runtime_error.
    void run(int count, const Job& job, bool caller_works);
    void stop();

  private:
    void worker(int slot);
    // Claims and runs bands of the current round until none is left; with the lock held.
    void drain(std::unique_lock<std::mutex>& lock, int slot);

    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable work_, done_;
    const Job* job_ = nullptr;
    int total_ = 0, next_ = 0, remaining_ = 0;
    unsigned long long generation_ = 0;
    int slot_offset_ = 0;  // 1 while the caller works as slot 0
    bool stopping_ = false;
    bool failed_ = false;
    std::string error_;
};

}  // namespace tw
