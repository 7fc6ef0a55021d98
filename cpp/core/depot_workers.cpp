#include "core/depot_workers.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>

namespace bw::core::depot {

namespace {

class Pool {
public:
    explicit Pool(std::size_t threads) : size_(threads) {}

    void start() {
        const std::size_t wanted = size_.load();
        std::size_t started = 0;
        try {
            for (; started < wanted; ++started) std::thread([this] { serve(); }).detach();
        } catch (const std::system_error &) {
            size_.store(started);  // the system refused more threads: the callers do the rest
        }
    }

    std::size_t size() const { return size_.load(std::memory_order_relaxed); }

    // false when another thread's job holds the helpers: the caller then runs its parts alone
    bool run(std::size_t parts, std::size_t helpers, const std::function<void(std::size_t)> &part) {
        std::unique_lock job(job_, std::try_to_lock);
        if (!job.owns_lock()) return false;
        {
            std::lock_guard lock(mutex_);
            part_ = &part;
            parts_ = parts;
            next_.store(0, std::memory_order_relaxed);
            seats_ = helpers;
            generation_.fetch_add(1, std::memory_order_relaxed);
        }
        if (helpers == 1)
            wake_.notify_one();
        else
            wake_.notify_all();
        claim();
        std::unique_lock lock(mutex_);
        seats_ = 0;  // a helper waking from now on finds nothing to join
        idle_.wait(lock, [this] { return busy_ == 0; });
        part_ = nullptr;
        return true;
    }

private:
    void claim() {
        for (std::size_t i; (i = next_.fetch_add(1, std::memory_order_relaxed)) < parts_;) (*part_)(i);
    }

    void serve() {
        std::uint64_t seen = 0;
        std::unique_lock lock(mutex_);
        for (;;) {
            if (generation_.load(std::memory_order_relaxed) == seen) {
                // jobs come in runs (one answer after another): a short watch catches the next one without
                // the tens of microseconds the system takes to wake a sleeping thread; it yields, so that on
                // a core it shares with the caller (more threads than free cores) the caller goes first
                lock.unlock();
                const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
                while (generation_.load(std::memory_order_relaxed) == seen && std::chrono::steady_clock::now() < until)
                    std::this_thread::yield();
                lock.lock();
            }
            wake_.wait(lock, [&] { return generation_.load(std::memory_order_relaxed) != seen; });
            seen = generation_.load(std::memory_order_relaxed);
            if (seats_ == 0) continue;  // the job has ended, or enough helpers joined it
            --seats_;
            ++busy_;
            lock.unlock();
            claim();
            lock.lock();
            if (--busy_ == 0) idle_.notify_one();
        }
    }

    std::mutex job_;  // one job at a time
    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    const std::function<void(std::size_t)> *part_ = nullptr;
    std::size_t parts_ = 0;
    std::atomic<std::size_t> next_{0};
    std::size_t seats_ = 0, busy_ = 0;
    std::atomic<std::size_t> size_;
    std::atomic<std::uint64_t> generation_{0};  // changed under mutex_, watched without it
};

// The cores this process may run on (a container or taskset may allow fewer than the machine has): helpers
// beyond them would only take turns with the caller.
std::size_t usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());  // 0 when unknown
}

// Never freed: helpers wait on it until the process ends. A forked child has none of the parent's threads
// (and maybe a lock held by one of them), so it forgets the parent's pool and starts its own.
std::atomic<Pool *> pool{nullptr};

Pool *get_pool() {
    Pool *p = pool.load(std::memory_order_acquire);
    if (p) return p;
    static const bool registered = [] {
        pthread_atfork(nullptr, nullptr, [] { pool.store(nullptr, std::memory_order_relaxed); });
        return true;
    }();
    (void)registered;
    const std::size_t threads = std::min<std::size_t>(usable_cores() - 1, 3);
    if (threads == 0) return nullptr;
    auto *fresh = new Pool(threads);
    if (!pool.compare_exchange_strong(p, fresh, std::memory_order_acq_rel)) {
        delete fresh;  // another thread's pool came first (no thread of ours was started)
        return p;
    }
    fresh->start();
    return fresh;
}

}  // namespace

void run_parts(std::size_t parts, std::size_t helpers, const std::function<void(std::size_t)> &part) {
    Pool *p = helpers > 0 && parts > 1 ? get_pool() : nullptr;
    if (p && p->run(parts, std::min({helpers, p->size(), parts - 1}), part)) return;
    for (std::size_t i = 0; i < parts; ++i) part(i);
}

}  // namespace bw::core::depot
