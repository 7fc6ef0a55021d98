// Resampling of one trading day of 1-minute bars into N-minute bars, and the two per-element loops of the
// clock-based grouping (minute offsets, runs of equal values).
//
// Everything here works on raw record buffers: a column is a base pointer and a byte stride, so a field of a
// packed record array is read in place, unaligned or not. Groups are given by their bounds: the first bar
// of each group (ascending) followed by the number of bars kept, so group k runs from bounds[k] up to
// bounds[k + 1].
//
// Reductions reproduce NumPy's `reduceat` bit for bit: a group is its first value combined with a reduction
// of the others. Sums follow NumPy's pairwise summation order, which decides their rounding; which NaN a
// NaN sum carries is up to the order of operands in NumPy's compiled loops, so a group whose NaNs differ
// (sign or payload), or whose NaN can meet the NaN of infinities of both signs, is NumPy's to answer. A
// floating maximum or minimum has one answer whatever the order, except when that answer is a zero of a
// group holding zeros of both signs (the sign of a tie), or a NaN of a group holding NaNs other than NumPy's
// canonical one (which NaN comes out). Only those groups are handed back to the caller, which asks NumPy
// itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace bw::core {

// An allocator whose resize leaves new elements uninitialised: every group bound and minute offset is
// written before it is read, so a day's worth costs no clearing.
template <typename T>
struct UninitAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitAllocator<U>;
    };
    UninitAllocator() = default;
    template <typename U>
    UninitAllocator(const UninitAllocator<U> &) noexcept {}
    template <typename U>
    void construct(U *p) noexcept {
        ::new (static_cast<void *>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U *p, Args &&...args) {
        ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
    }
};

using Int64s = std::vector<std::int64_t, UninitAllocator<std::int64_t>>;

// ---- minute and run kernels --------------------------------------------------------------------------

// Minute offset of each datetime number from the first one, by clock minute, wrapping past midnight.
// Writes n values into `out`.
void to_minutes(const char *data, std::ptrdiff_t stride, std::size_t n, std::int64_t *out);

// One value per run of equal neighbours of a signed 64-bit column (appended to `out`).
void unique_sorted(const char *data, std::ptrdiff_t stride, std::size_t n, std::vector<std::int64_t> &out);

// ---- groups --------------------------------------------------------------------------------------------

// Count-based groups of r bars over n bars; false `include_last` drops a short last group.
void count_groups(std::size_t n, std::int64_t r, bool include_last, Int64s &bounds);

// Clock-based windows of r minutes over the bars' datetime numbers (n >= 1), by their minute offsets as
// to_minutes gives them: a group per non-empty window. The offsets must ascend (bars in time order): window
// starts are searched for, not every bar looked at. False `include_last` drops a last window that does not
// end on the last bar's minute.
void clock_groups(const char *stamps, std::ptrdiff_t stride, std::size_t n, std::int64_t r, bool include_last,
                  Int64s &bounds);

// ---- aggregation -------------------------------------------------------------------------------------

enum class Num : std::uint8_t { f64, f32, i8, i16, i32, i64, u8, u16, u32, u64, other };
enum class Agg : std::uint8_t { first, last, maximum, minimum, add };

// Result slots (the field in a result record) of groups whose floating reduction NumPy must give.
using Slots = std::vector<char *>;

struct FieldJob {
    Agg agg;
    Num num;                // `other` is allowed for first/last only (bytes are copied)
    std::size_t itemsize;   // bytes of the field
    const char *src;        // the field in bar 0
    std::ptrdiff_t src_stride;
    char *dst;              // the field in result record 0
    std::ptrdiff_t dst_stride;
    Slots *redo = nullptr;  // required for floating reductions: slots left to the caller (appended)
};

// Fills one result column: record k from group k (`bounds` holds groups + 1 entries).
void aggregate(const FieldJob &job, const std::int64_t *bounds, std::size_t groups);

// All result columns of one set of groups, run by run of groups, so that each stretch of records is
// read from memory once for all fields. `uniform`: every group but the last is known to be as long as the
// first (groups by count), which spares looking.
void aggregate_all(const std::vector<FieldJob> &jobs, const std::int64_t *bounds, std::size_t groups,
                   bool uniform = false);

}  // namespace bw::core
