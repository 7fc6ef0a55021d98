#include "core/feed_columns.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/depot_workers.hpp"
#include "core/json_parse.hpp"

namespace bw::core::feed {

namespace {

enum class Kind : std::uint8_t { integer, floating, null, other };

struct Slot {
    std::uint64_t seen = 0;  // number of the record that set it; 0: never
    Kind kind = Kind::other;
    std::int64_t i = 0;
    double d = 0.0;
};

// Reads one record at a time; only keys of the top-level object are looked at, nested values are skipped.
class BarHandler {
  public:
    BarHandler(const BarQuery &q, BarRows &out) : q_(q), out_(out) {
        const std::size_t n = q.columns.size();
        trading_slot_ = n;
        for (std::size_t j = 0; j < n; ++j)
            if (q.columns[j] == "trading_date") trading_slot_ = j;
        slots_.resize(n + 1);
        row_.resize(n);
        for (const std::string &name : q.columns) names_.emplace_back(name);
        if (trading_slot_ == n) names_.emplace_back("trading_date");
        for (std::string_view name : names_) heads_.push_back(head(name));
        // a direct-mapped table of the names by head; a collision of two names leaves the table unused
        table_.fill(-1);
        for (std::size_t j = 0; j < names_.size() && use_table_; ++j) {
            std::int8_t &entry = table_[bucket(heads_[j])];
            if (entry >= 0 || j > 127) use_table_ = false;
            else entry = static_cast<std::int8_t>(j);
        }
        filter_slot_ = static_cast<int>(q.by_trading_date ? trading_slot_ : q.datetime_column);
        filter_name_ = names_[static_cast<std::size_t>(filter_slot_)];
    }

    bool begin_record() {
        ++record_;
        depth_ = 0;
        pending_ = -1;
        stale_ = false;
        return true;
    }

    // true: the record was read as usual (kept or not); false: the dict reader must decide.
    bool finish_record() {
        const Slot &dt = slots_[q_.datetime_column];
        const Slot &td = slots_[trading_slot_];
        bool keep;
        if (q_.by_trading_date) {
            if (!present(td) || td.kind != Kind::integer) return false;
            keep = td.i == q_.bound;
        } else {
            if (!present(dt) || dt.kind != Kind::integer) return false;
            keep = dt.i >= q_.bound;
        }
        if (!keep) return true;
        if (!present(dt) || dt.kind != Kind::integer || dt.i < 0) return false;
        if (!present(td) || td.kind != Kind::integer) return false;
        const std::size_t n = q_.columns.size();
        for (std::size_t j = 0; j < n; ++j) {
            const Slot &s = slots_[j];
            if (!present(s)) return false;
            if (j == q_.datetime_column) {
                row_[j] = static_cast<std::uint64_t>(s.i);
                continue;
            }
            double v;
            switch (s.kind) {
                case Kind::integer: v = static_cast<double>(s.i); break;
                case Kind::floating: v = s.d; break;
                case Kind::null: v = std::numeric_limits<double>::quiet_NaN(); break;
                default: return false;
            }
            std::memcpy(&row_[j], &v, sizeof v);
        }
        out_.cells.insert(out_.cells.end(), row_.begin(), row_.end());
        out_.dates.push_back(static_cast<std::uint64_t>(dt.i) / 1000000u);
        out_.trading_dates.push_back(td.i);
        return true;
    }

    // Only the values of the top level's wanted keys are read; the reader merely checks all others.
    bool wants_value() const { return depth_ == 1 && pending_ >= 0; }

    // Most records of a list are of other days: past the filter key the reader only checks the rest of
    // them, watching for that key alone (a repeat may change the day).
    bool checks_rest(std::string_view &key) const {
        if (depth_ != 1 || !stale_) return false;
        key = filter_name_;
        return true;
    }

    // SAX events
    bool null_value() { return scalar(Kind::null, 0, 0.0); }
    bool boolean(bool) { return scalar(Kind::other, 0, 0.0); }
    bool integer(std::int64_t v) { return scalar(Kind::integer, v, 0.0); }
    // json.loads may refuse it (the interpreter's digit limit): the dict reader decides
    bool big_integer(std::string_view) { return false; }
    bool floating(double v) { return scalar(Kind::floating, 0, v); }
    bool string(std::string_view, json::StringKind) { return scalar(Kind::other, 0, 0.0); }
    bool key(std::string_view text, json::StringKind) {
        // once a record is known to be of another day only its filter key matters (a repeated key may
        // still change that; columns missed then send the record to the dict reader)
        if (depth_ == 1) pending_ = stale_ ? (text == filter_name_ ? filter_slot_ : -1) : lookup(text);
        return true;
    }
    bool begin_array() {
        if (depth_ == 0) return false;  // a record must be an object
        container();
        return true;
    }
    bool end_array(std::size_t) {
        --depth_;
        return true;
    }
    bool begin_object() {
        if (depth_ > 0) container();
        else ++depth_;
        return true;
    }
    bool end_object(std::size_t) {
        --depth_;
        return true;
    }

  private:
    bool present(const Slot &s) const { return s.seen == record_; }

    // The length and (up to) the first 8 bytes: of two keys of the same length and at most 8 bytes, it tells
    // them apart alone (the length shares its byte with the key's last one: lengths are compared apart).
    static std::uint64_t head(std::string_view text) {
        const char *p = text.data();
        const std::size_t n = text.size();
        std::uint64_t h = 0;
        if (n >= 8) {
            std::memcpy(&h, p, 8);
        } else if (n >= 4) {  // two 4-byte loads that overlap; with the length they fix every byte
            std::uint32_t lo, hi;
            std::memcpy(&lo, p, 4);
            std::memcpy(&hi, p + n - 4, 4);
            h = lo | (static_cast<std::uint64_t>(hi) << 32);
        } else if (n > 0) {
            h = static_cast<unsigned char>(p[0]) | (static_cast<unsigned>(static_cast<unsigned char>(p[n / 2])) << 8) |
                (static_cast<unsigned>(static_cast<unsigned char>(p[n - 1])) << 16);
        }
        return h ^ (static_cast<std::uint64_t>(n) << 56);
    }

    bool is_name(std::size_t j, std::string_view text, std::uint64_t h) const {
        return heads_[j] == h && names_[j].size() == text.size() && (text.size() <= 8 || names_[j] == text);
    }

    static std::size_t bucket(std::uint64_t h) {
        return static_cast<std::size_t>((h * 0x9E3779B97F4A7C15ull) >> 58);
    }

    [[gnu::noinline]] int lookup(std::string_view text) const {
        const std::uint64_t h = head(text);
        if (use_table_) {
            const int j = table_[bucket(h)];
            return j >= 0 && is_name(static_cast<std::size_t>(j), text, h) ? j : -1;
        }
        for (std::size_t j = 0; j < heads_.size(); ++j)
            if (is_name(j, text, h)) return static_cast<int>(j);
        return -1;
    }

    void set(int slot, Kind kind, std::int64_t i, double d) {
        Slot &s = slots_[static_cast<std::size_t>(slot)];
        s.seen = record_;
        s.kind = kind;
        s.i = i;
        s.d = d;
    }

    bool scalar(Kind kind, std::int64_t i, double d) {
        if (depth_ == 0) return false;  // a record must be an object
        if (depth_ == 1 && pending_ >= 0) {
            set(pending_, kind, i, d);
            if (pending_ == filter_slot_ && kind == Kind::integer) {
                const bool stale = q_.by_trading_date ? i != q_.bound : i < q_.bound;
                // back to this day: the columns repeated while only the filter key was watched were not read
                if (stale_ && !stale) return false;
                stale_ = stale;
            }
        }
        pending_ = -1;
        return true;
    }

    void container() {
        if (depth_ == 1 && pending_ >= 0) set(pending_, Kind::other, 0, 0.0);
        pending_ = -1;
        ++depth_;
    }

    const BarQuery &q_;
    BarRows &out_;
    std::vector<Slot> slots_;
    std::vector<std::string_view> names_;  // slot names: the columns, then "trading_date" when not one of them
    std::vector<std::uint64_t> heads_;
    std::array<std::int8_t, 64> table_;  // slot by bucket of the head
    bool use_table_ = true;
    std::vector<std::uint64_t> row_;
    std::size_t trading_slot_ = 0;
    int filter_slot_ = 0;  // the slot the day filter reads
    std::string_view filter_name_;
    bool stale_ = false;   // the record is of another day, as far as read
    std::uint64_t record_ = 0;
    std::size_t depth_ = 0;
    int pending_ = -1;
};

// Nesting the dict reader takes and this reader does not (deeper records are handed back).
constexpr std::size_t kMaxDepth = 64;

// Records [first, last) into `out` (cleared first).
ReadStatus read_records(const std::vector<std::string_view> &records, std::size_t first, std::size_t last,
                        const BarQuery &query, BarRows &out) {
    out.clear();
    out.ncols = query.columns.size();
    BarHandler handler(query, out);
    std::string scratch;
    for (std::size_t i = first; i < last; ++i) {
        handler.begin_record();
        const json::Result r = json::parse(records[i], handler, scratch, kMaxDepth);
        if (r.status != json::Status::ok || !handler.finish_record()) {
            out.clear();
            return ReadStatus::unusual;
        }
    }
    return ReadStatus::ok;
}

// A list of a day and more is read in parts side by side: records are independent, and their check is most
// of a paper-trading bar query's time. Fewer records than this go in one part.
constexpr std::size_t kRecordsPerPart = 250, kMaxParts = 4;

}  // namespace

ReadStatus read_bar_records(const std::vector<std::string_view> &records, const BarQuery &query, BarRows &out) {
    const std::size_t n = records.size();
    const std::size_t parts = std::clamp<std::size_t>(n / kRecordsPerPart, 1, kMaxParts);
    if (parts == 1) return read_records(records, 0, n, query, out);
    std::vector<BarRows> rows(parts);
    std::vector<ReadStatus> status(parts, ReadStatus::unusual);
    depot::run_parts(parts, parts - 1, [&](std::size_t i) {
        try {
            status[i] = read_records(records, n * i / parts, n * (i + 1) / parts, query, rows[i]);
        } catch (...) {  // out of memory: the dict reader then meets it in Python
            status[i] = ReadStatus::unusual;
        }
    });
    out.clear();
    out.ncols = query.columns.size();
    for (ReadStatus s : status)
        if (s != ReadStatus::ok) return ReadStatus::unusual;
    for (const BarRows &r : rows) {
        out.cells.insert(out.cells.end(), r.cells.begin(), r.cells.end());
        out.dates.insert(out.dates.end(), r.dates.begin(), r.dates.end());
        out.trading_dates.insert(out.trading_dates.end(), r.trading_dates.begin(), r.trading_dates.end());
    }
    return ReadStatus::ok;
}

std::vector<std::uint64_t> distinct(const std::vector<std::uint64_t> &values) {
    std::vector<std::uint64_t> out;
    // rows of one day come in runs: skip repeats before sorting
    for (std::uint64_t v : values)
        if (out.empty() || out.back() != v) out.push_back(v);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

void drop_dates(BarRows &rows, const std::vector<std::uint64_t> &dropped) {
    if (dropped.empty()) return;
    // rows whose cells are not read yet (the dict read fills them later) have dates only
    const std::size_t n = rows.rows(), w = rows.cells.empty() ? 0 : rows.ncols;
    const bool has_trading = rows.trading_dates.size() == n;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::binary_search(dropped.begin(), dropped.end(), rows.dates[i])) continue;
        if (kept != i) {
            std::copy_n(rows.cells.begin() + static_cast<std::ptrdiff_t>(i * w), w,
                        rows.cells.begin() + static_cast<std::ptrdiff_t>(kept * w));
            rows.dates[kept] = rows.dates[i];
            if (has_trading) rows.trading_dates[kept] = rows.trading_dates[i];
        }
        ++kept;
    }
    rows.cells.resize(kept * w);
    rows.dates.resize(kept);
    if (has_trading) rows.trading_dates.resize(kept);
}

void copy_columns(const std::byte *src, std::size_t src_itemsize, std::size_t first, std::size_t n,
                  const std::vector<ColumnCopy> &columns, std::byte *dst, std::size_t dst_itemsize) {
    const std::byte *row = src + first * src_itemsize;
    for (std::size_t i = 0; i < n; ++i, row += src_itemsize, dst += dst_itemsize)
        for (const ColumnCopy &c : columns) std::memcpy(dst + c.dst_offset, row + c.src_offset, c.size);
}

KeyIndex index_keys(const std::uint64_t *values, std::size_t n, std::uint64_t divisor) {
    KeyIndex out;
    std::vector<std::uint64_t> keys(n);
    for (std::size_t i = 0; i < n; ++i) keys[i] = values[i] / divisor;
    out.keys = distinct(keys);
    out.index.resize(n);
    std::size_t last = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (out.keys[last] != keys[i])
            last = static_cast<std::size_t>(std::lower_bound(out.keys.begin(), out.keys.end(), keys[i]) -
                                            out.keys.begin());
        out.index[i] = static_cast<std::uint32_t>(last);
    }
    return out;
}


void fill_limit_records(const LimitInputs &in, std::size_t n, const std::uint32_t *key_index,
                        const double *limit_up, const double *limit_down, std::byte *out) {
    for (std::size_t i = 0; i < n; ++i, out += 64) {
        const std::uint32_t k = key_index[i];
        const double cells[7] = {in.low[i], in.open[i], in.high[i], in.volume[i], in.close[i], limit_up[k],
                                 limit_down[k]};
        std::memcpy(out, &in.datetime[i], 8);
        std::memcpy(out + 8, cells, sizeof cells);
    }
}

}  // namespace bw::core::feed
