// Chunks of deflate-compressed HDF5 datasets, inflated and deflated on worker threads: a 5-year minute-bar
// file holds 16.8 MB in 512 chunks, 86 ms of inflate on one core. The caller moves the stored chunk bytes
// in and out of the file (HDF5's direct chunk reads and writes); the bytes are exactly what HDF5's deflate
// filter stores (a zlib stream of one whole chunk), so files stay as the library writes them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bw::core::depot {

// Inflates chunks into one buffer while more are being read: chunk i goes to out + i * chunk_bytes.
// add() hands over a chunk (its bytes must stay alive and unchanged until finish()); finish() waits for
// all of them and tells whether every chunk inflated to exactly chunk_bytes. A few chunks are inflated
// together at finish(), shared with the kept helper threads.
class ChunkInflater {
public:
    ChunkInflater(unsigned char *out, std::size_t chunk_bytes, std::size_t chunks);
    ~ChunkInflater();
    ChunkInflater(const ChunkInflater &) = delete;
    ChunkInflater &operator=(const ChunkInflater &) = delete;

    // `filtered` false: the chunk was stored without the deflate step (HDF5 skips an optional filter that
    // fails) and is copied as it is.
    void add(std::size_t index, const unsigned char *data, std::size_t size, bool filtered);
    bool finish();

private:
    struct Job {
        std::size_t index;
        const unsigned char *data;
        std::size_t size;
        bool filtered;
    };
    void work();
    bool run(const Job &job) const;

    unsigned char *out_;
    std::size_t chunk_bytes_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Job> jobs_;
    bool closed_ = false;
    bool ok_ = true;
    std::vector<std::thread> workers_;
};

// The zlib streams (compression level `level`) of the consecutive chunks of `data`, each chunk_bytes long;
// the last one is padded with zero bytes to a whole chunk, as HDF5 pads an edge chunk with the fill value 0.
// Empty on a zlib failure.
std::vector<std::string> deflate_chunks(const unsigned char *data, std::size_t size, std::size_t chunk_bytes,
                                        int level);

// deflate_chunks on a thread of its own, for a caller with other work meanwhile (data must stay alive and
// unchanged until the result is taken).
std::future<std::vector<std::string>> deflate_chunks_later(const unsigned char *data, std::size_t size,
                                                           std::size_t chunk_bytes, int level);

// Reads `size` bytes at `offset` of an open file descriptor into dst, a large range in a few pieces side by
// side (copying 16.8 MB out of the page cache is 4 ms on one core). False on a read error or a short file.
bool read_range(int fd, std::uint64_t offset, std::size_t size, unsigned char *dst);

}  // namespace bw::core::depot
