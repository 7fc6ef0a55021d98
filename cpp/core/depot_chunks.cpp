/*
 * Moves chunked data between its stored and its plain form on several threads. ChunkInflater takes
 * jobs through add() into a queue; with worker threads they are inflated as they arrive, without
 * them they wait for finish(), which in both cases ends the work and gives one verdict for all
 * chunks. The mutex guards the queue, closed_ and ok_ while workers run, whereas the output needs
 * no lock because each index has its own slot. deflate_chunks goes the other way with a shared
 * counter instead of a queue, and read_range splits a file range into pieces with a result flag
 * each.
 */
#include "core/depot_chunks.hpp"

#include "core/depot_workers.hpp"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace bw::core::depot {

namespace {

// Enough threads to keep a few cores busy on a large read; small reads stay on the calling thread.
std::size_t worker_count(std::size_t chunks) {
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());  // 0 when unknown
    // Fewer than 8 chunks give at most 1 here, which the constructor treats as no workers; 512
    // chunks reach the cap of 8 if there are that many cores.
    return std::min({cores, std::size_t{8}, chunks / 4});
}

}  // namespace

ChunkInflater::ChunkInflater(unsigned char *out, std::size_t chunk_bytes, std::size_t chunks)
    : out_(out), chunk_bytes_(chunk_bytes) {
    const std::size_t n = worker_count(chunks);
    if (n < 2) return;
    workers_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) workers_.emplace_back([this] { work(); });
}

// Without an earlier finish(), queued chunks are still inflated here, so the output buffer and the
// chunk bytes must outlive this object. After one, the call finds nothing left to do.
ChunkInflater::~ChunkInflater() { finish(); }

void ChunkInflater::add(std::size_t index, const unsigned char *data, std::size_t size, bool filtered) {
    const Job job{index, data, size, filtered};
    if (workers_.empty()) {
        jobs_.push_back(job);  // inflated together at finish()
        return;
    }
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(job);
    }
    ready_.notify_one();
}

bool ChunkInflater::finish() {
    // workers_ is tested first, so jobs_ is read without the lock only when no worker shares it.
    if (workers_.empty() && !jobs_.empty()) {
        // One char per job rather than vector<bool>, whose packed bits could not be written from
        // several threads at once.
        std::vector<char> good(jobs_.size(), 1);
        run_parts(jobs_.size(), 3, [&](std::size_t i) { good[i] = run(jobs_[i]) ? 1 : 0; });
        ok_ = ok_ && std::all_of(good.begin(), good.end(), [](char c) { return c != 0; });
        jobs_.clear();
    }
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    ready_.notify_all();
    // Only after the joins can ok_ be read without the lock.
    for (std::thread &t : workers_) t.join();
    workers_.clear();
    return ok_;
}

void ChunkInflater::work() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [this] { return closed_ || !jobs_.empty(); });
            // closed_ alone does not end a worker: it leaves only once the queue is empty, so
            // chunks added before finish() are all handled.
            if (jobs_.empty()) return;
            job = jobs_.front();
            jobs_.pop_front();
        }
        // The job was copied out, so the slow part runs without the lock and other workers can
        // take jobs meanwhile.
        const bool good = run(job);
        if (!good) {
            std::lock_guard lock(mutex_);
            ok_ = false;
        }
    }
}

bool ChunkInflater::run(const Job &job) const {
    unsigned char *dst = out_ + job.index * chunk_bytes_;
    if (!job.filtered) {
        if (job.size != chunk_bytes_) return false;
        std::memcpy(dst, job.data, chunk_bytes_);
        return true;
    }
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return false;
    z.next_in = const_cast<unsigned char *>(job.data);
    z.avail_in = static_cast<uInt>(job.size);
    z.next_out = dst;
    z.avail_out = static_cast<uInt>(chunk_bytes_);
    // The output space is exactly one chunk, so a single Z_FINISH call is enough. A longer stream
    // does not reach Z_STREAM_END, and a shorter one fails the total_out test.
    const int r = inflate(&z, Z_FINISH);
    const bool good = r == Z_STREAM_END && z.total_out == chunk_bytes_;
    inflateEnd(&z);
    return good;
}

std::vector<std::string> deflate_chunks(const unsigned char *data, std::size_t size, std::size_t chunk_bytes,
                                        int level) {
    // Rounds up: 10 bytes in chunks of 4 give 3 chunks. A chunk size of 0 gives none instead of
    // dividing by zero.
    const std::size_t chunks = chunk_bytes ? (size + chunk_bytes - 1) / chunk_bytes : 0;
    std::vector<std::string> out(chunks);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> ok{true};
    auto work = [&] {
        std::string whole;
        // fetch_add gives each index to one thread, so each out[i] has a single writer.
        for (std::size_t i; (i = next.fetch_add(1)) < chunks;) {
            const unsigned char *src = data + i * chunk_bytes;
            const std::size_t have = std::min(chunk_bytes, size - i * chunk_bytes);
            if (have < chunk_bytes) {
                whole.assign(reinterpret_cast<const char *>(src), have);
                whole.resize(chunk_bytes, '\0');
                src = reinterpret_cast<const unsigned char *>(whole.data());
            }
            // what HDF5's deflate filter writes: compress2 at the dataset's level
            uLongf len = compressBound(static_cast<uLong>(chunk_bytes));
            std::string &z = out[i];
            z.resize(len);
            if (compress2(reinterpret_cast<Bytef *>(z.data()), &len, src, static_cast<uLong>(chunk_bytes), level) != Z_OK) {
                ok = false;
                return;
            }
            // compress2 has set len to the real stream length; this cuts off the unused part of
            // the bound.
            z.resize(len);
        }
    };
    const std::size_t n = std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), 8);
    std::vector<std::thread> workers;
    // Starts at 1 because the calling thread also works: 3 chunks on 8 cores use two new threads.
    for (std::size_t i = 1; i < std::min(n, chunks); ++i) workers.emplace_back(work);
    work();
    for (std::thread &t : workers) t.join();
    if (!ok) out.clear();
    return out;
}

std::future<std::vector<std::string>> deflate_chunks_later(const unsigned char *data, std::size_t size,
                                                           std::size_t chunk_bytes, int level) {
    // The lambda copies the pointer, not the bytes. Destroying the returned future unread still
    // waits for the thread, as futures from std::async do.
    return std::async(std::launch::async, [=] { return deflate_chunks(data, size, chunk_bytes, level); });
}

bool read_range(int fd, std::uint64_t offset, std::size_t size, unsigned char *dst) {
    auto piece = [fd](std::uint64_t at, std::size_t len, unsigned char *out) {
        while (len > 0) {
            // pread takes its own offset and leaves the file position alone, so pieces can share
            // fd. It may return less than asked, hence the loop.
            const ssize_t got = ::pread(fd, out, len, static_cast<off_t>(at));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;  // an error, or the file ends before the range
            at += static_cast<std::uint64_t>(got);
            out += got;
            len -= static_cast<std::size_t>(got);
        }
        return true;
    };
    constexpr std::size_t min_piece = std::size_t{4} << 20;
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    // 10 MiB gives 2 pieces and 20 MiB gives 4, given enough cores; below 8 MiB, size 0 included,
    // one piece is read on the calling thread.
    const std::size_t pieces = std::min({cores, std::size_t{4}, std::max<std::size_t>(1, size / min_piece)});
    if (pieces < 2) return piece(offset, size, dst);
    const std::size_t step = size / pieces;
    std::vector<char> ok(pieces, 0);
    std::vector<std::thread> workers;
    for (std::size_t i = 1; i < pieces; ++i) {
        // The last piece also takes the remainder of the division.
        const std::size_t from = i * step, len = i + 1 == pieces ? size - from : step;
        workers.emplace_back([&, i, from, len] { ok[i] = piece(offset + from, len, dst + from); });
    }
    ok[0] = piece(offset, step, dst);
    for (std::thread &t : workers) t.join();
    return std::all_of(ok.begin(), ok.end(), [](char c) { return c != 0; });
}

}  // namespace bw::core::depot
