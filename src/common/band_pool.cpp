#include "common/band_pool.h"

#include <algorithm>
#include <stdexcept>

namespace tw {

BandPool::BandPool(int threads) {
    // When a later worker can't start, the ones already running are stopped and joined before
    // the error goes on: the destructor doesn't run for a pool that was never made, and a thread
    // left joinable would end the process.
    try {
        threads_.reserve(static_cast<std::size_t>(std::max(threads, 0)));
        for (int i = 0; i < threads; ++i)
            threads_.emplace_back([this, i] { worker(i); });
    } catch (...) {
        stop();
        throw;
    }
}

BandPool::~BandPool() {
    stop();
}

void BandPool::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_)
        if (t.joinable()) t.join();
}

void BandPool::drain(std::unique_lock<std::mutex>& lock, int slot) {
    while (job_ && next_ < total_) {
        int index = next_++;
        const Job* job = job_;
        lock.unlock();
        std::string error;
        bool threw = false;
        try {
            (*job)(index, slot);
        } catch (const std::exception& e) {
            threw = true;
            error = e.what();
        } catch (...) {
            threw = true;
            error = "unknown error";
        }
        lock.lock();
        if (threw && !failed_) {
            failed_ = true;
            error_ = error;
        }
        if (--remaining_ == 0) done_.notify_all();
    }
}

void BandPool::worker(int slot) {
    unsigned long long seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
        drain(lock, slot + slot_offset_);
    }
}

void BandPool::run(int count, const Job& job, bool caller_works) {
    if (count <= 0) return;
    std::unique_lock<std::mutex> lock(mutex_);
    job_ = &job;
    total_ = remaining_ = count;
    next_ = 0;
    failed_ = false;
    error_.clear();
    slot_offset_ = caller_works ? 1 : 0;
    ++generation_;
    work_.notify_all();
    if (caller_works) drain(lock, 0);
    done_.wait(lock, [&] { return remaining_ == 0; });
    job_ = nullptr;
    if (failed_) throw std::runtime_error(error_);
}

}  // namespace tw
