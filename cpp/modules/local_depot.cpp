// The local data stores of backtests: minute bars, ticks, algo-order windows, opening-auction volumes and
// futures trading parameters, read from (and for algo windows written to) HDF5 files.
//
// Minute-bar file, one per instrument ("<order_book_id>.h5", else "<order_book_id>-sample.h5", anywhere
// under the minute-bar root):
//   "index"  records (date, line_no)   one per trading day, ascending by date; line_no = first row in "data"
//   "data"   records (datetime, ...)   1-minute bars grouped by day in index order; datetime YYYYMMDDHHMMSS;
//                                      further numeric columns of the file's own types
//
// Tick file, one per instrument directly in the tick directory (same two names): one dataset per trading
// day named by its date number, compound records of the tick fields; prices stored times 10000, a missing
// field reads as 0.
//
// Algo window file "algo_<start_min>_<end_min>.h5" in the store directory, lock file "<that path>.lock":
// one dataset per instrument of packed records <u4 date, <f8 VWAP, <f8 TWAP, <u8 volume> (28 bytes), one
// per minute-bar day from the first, chunked, gzip 9, no shuffle, resizable.
//
// Row loops (record builds, tick scaling, window figures) are in core/depot_columns, the bulk reads and
// writes of algo windows (deflate chunks on worker threads, contiguous data read in pieces) in
// core/depot_chunks, the helper threads kept for short bulk loops in core/depot_workers; h5py, pandas,
// filelock, the engine and the data client are called as libraries, looked up in this module's namespace
// at call time.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "bind/fast_access.hpp"
#include "bind/pyclass.hpp"
#include "core/depot_chunks.hpp"
#include "core/depot_columns.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace py = pybind11;
namespace dp = bw::core::depot;

namespace {

constexpr const char *kSupportPhone = "[support telephone number]";
constexpr std::size_t kUnlockRows = 4096;  // below this the GIL is kept: the loop is shorter than a switch
constexpr int kChunkRecords = 256;         // algo day records per chunk (7 KB)

struct Field {
    bool found = false;
    std::optional<dp::Num> num;
    std::ptrdiff_t offset = 0;
};
struct Layout;
struct DatasetType;
struct BarType;

struct State {
    py::module_ module;
    std::vector<std::unique_ptr<Layout>> layouts;
    std::vector<std::unique_ptr<DatasetType>> types;
    py::object np;
    py::object dtype_map;    // DTYPE_MAP as it was at import
    py::object tick_dtype;   // the tick record array's record type
    py::object algo_dtype;   // packed algo day record
    py::tuple tick_fields;   // (name, type, scale) triples
    py::tuple field_names;   // the 28 tick field names; a tuple, so that no caller can change what is read
    std::vector<std::pair<std::string, std::optional<std::pair<dp::Num, std::size_t>>>> type_texts;
    py::object minbar_init_body;  // H5MinBarStore's constructor body, called by its __init__ object
    std::vector<std::unique_ptr<BarType>> bar_types = {};
};

State &st() { return bw::state<State>(); }

py::object g(py::handle name) { return bw::global(st().module, name); }
#define GLOBAL(text) g(BW_NAME(text))

[[noreturn]] void raise(PyObject *type, const py::str &text) {
    PyErr_SetObject(type, text.ptr());
    bw::throw_pending();
}
[[noreturn]] void raise(PyObject *type, const std::string &text) { raise(type, py::str(text)); }
[[noreturn]] void raise(PyObject *type, const char *text) { raise(type, py::str(text)); }

py::object add(py::handle a, py::handle b) {
    PyObject *v = PyNumber_Add(a.ptr(), b.ptr());
    if (!v) bw::throw_pending();
    return py::reinterpret_steal<py::object>(v);
}
py::object mul(py::handle a, long b) {
    py::int_ k(b);
    PyObject *v = PyNumber_Multiply(a.ptr(), k.ptr());
    if (!v) bw::throw_pending();
    return py::reinterpret_steal<py::object>(v);
}
py::object attr_of(py::handle o, py::handle name) {
    PyObject *v = PyObject_GetAttr(o.ptr(), name.ptr());
    if (!v) bw::throw_pending();
    return py::reinterpret_steal<py::object>(v);
}
bool contains(py::handle container, py::handle item) {
    const int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) bw::throw_pending();
    return r == 1;
}

// `with cm as value: body(value)`, the exception handed to __exit__ as the statement does.
template <class F>
py::object with_context(py::object cm, F &&body) {
    py::object value = cm.attr(BW_NAME("__enter__"))();
    py::object result;
    try {
        try {
            result = body(value);
        } catch (py::error_already_set &) {
            throw;
        } catch (...) {
            // an error of C++ reaches __exit__ as the Python error it becomes, so that the lock or file
            // the statement holds is let go of now
            bw::detail::set_python_error();
            bw::throw_pending();
        }
    } catch (py::error_already_set &e) {
        py::object trace = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::none();
        if (bw::truthy(cm.attr(BW_NAME("__exit__"))(e.type(), e.value(), trace))) return py::none();
        throw;
    }
    cm.attr(BW_NAME("__exit__"))(py::none(), py::none(), py::none());
    return result;
}

// ---- records in memory


// The fields of a record type, looked up once per dtype object and names: the stores meet the same few
// types again and again (the tick record type, the types of the files' datasets, kept by the type cache
// below). NumPy renames a dtype's fields in place by giving it a new names object.
struct Layout {
    py::object dtype, names;
    std::vector<std::pair<std::string, Field>> fields;
    bool plain = false;  // every field a plain little-endian number
    py::object native;   // the type with its fields in the machine's byte order, once asked for

    const Field *find(std::string_view name) const {
        for (const auto &[n, f] : fields)
            if (n == name) return &f;
        return nullptr;
    }
};

constexpr std::size_t kCached = 64;

Layout &layout_of(py::handle dtype) {
    auto &cache = st().layouts;
    py::object names = dtype.attr(BW_NAME("names"));
    for (const auto &l : cache)
        if (l->dtype.ptr() == dtype.ptr() && l->names.ptr() == names.ptr()) return *l;
    auto l = std::make_unique<Layout>();
    l->dtype = py::reinterpret_borrow<py::object>(dtype);
    l->names = names;
    if (!names.is_none()) {
        l->plain = true;
        py::object fields = dtype.attr(BW_NAME("fields"));
        for (py::handle name : names) {
            py::tuple entry = fields[name];
            py::dtype sub = entry[0];
            Field f;
            f.found = true;
            f.offset = entry[1].cast<std::ptrdiff_t>();
            f.num = dp::num_of(sub.byteorder(), sub.kind(), static_cast<int>(sub.itemsize()));
            l->plain = l->plain && f.num.has_value();
            l->fields.emplace_back(py::str(name).cast<std::string>(), f);
        }
    }
    if (cache.size() >= kCached) cache.erase(cache.begin());
    cache.push_back(std::move(l));
    return *cache.back();
}

Field field_of(py::handle dtype, py::handle name) {
    const Field *f = layout_of(dtype).find(bw::utf8_view(name));
    return f ? *f : Field{};
}

dp::Column column(const py::array &a, const Field &f) {
    return {static_cast<const char *>(a.data()) + f.offset, a.ndim() ? a.strides(0) : 0, *f.num};
}
dp::OutColumn out_column(py::array &a, const Field &f) {
    return {static_cast<char *>(a.mutable_data()) + f.offset, a.ndim() ? a.strides(0) : 0, *f.num};
}

// A whole-column view of a record array as an integer/float column, or NumPy's error for a missing field.
dp::Column require_column(const py::array &a, const char *name) {
    Field f = field_of(a.dtype(), py::str(name));
    if (!f.found || !f.num) a[py::str(name)];  // NumPy's own error for a missing field
    if (!f.num) raise(PyExc_TypeError, std::string("unsupported element type of field ") + name);
    return column(a, f);
}

// `a` with its fields in the machine's byte order: an index written big-endian by another tool is read
// as any other (a copy; the usual index is returned as it is). The copy's type is made once per type, so
// that the copies of every call share one entry of the layout cache.
py::array native_fields(const py::array &a) {
    Layout &l = layout_of(a.dtype());
    if (l.plain) return a;
    if (!l.native) l.native = a.dtype().attr(BW_NAME("newbyteorder"))("=");
    return a.attr(BW_NAME("astype"))(l.native);
}

// ---- datasets, through h5py's low-level objects

bool is_ieee_float(const py::object &h5t, const py::object &member) {
    for (const char *name : {"IEEE_F32LE", "IEEE_F32BE", "IEEE_F64LE", "IEEE_F64BE"})
        if (bw::equals(member, h5t.attr(name))) return true;
    return false;
}

// h5py builds a dataset's dtype member by member in Python each time a dataset is opened (0.6 ms for the
// 28 tick fields); numeric compound types are built here once and found again by H5Tequal.
py::object compound_dtype(py::handle file_type) {
    py::object h5t = GLOBAL("h5py").attr("h5t");
    if (!bw::equals(file_type.attr("get_class")(), h5t.attr("COMPOUND"))) return py::none();
    const py::object integer = h5t.attr("INTEGER"), floating = h5t.attr("FLOAT"), le = h5t.attr("ORDER_LE"),
                     unsigned_ = h5t.attr("SGN_NONE");
    const Py_ssize_t n = file_type.attr("get_nmembers")().cast<Py_ssize_t>();
    py::list names, formats, offsets;
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object member = file_type.attr("get_member_type")(i);
        py::object cls = member.attr("get_class")();
        const bool is_integer = bw::equals(cls, integer);
        if (!is_integer && !bw::equals(cls, floating)) return py::none();  // bool, text, enum...: h5py's dtype
        // read with the file's own type, a member is taken byte for byte: one whose bits are not laid out as
        // NumPy's are (fewer significant bits, an offset, another float format) is left to HDF5's conversion
        const auto number = [&](const char *name) { return member.attr(name)().cast<long long>(); };
        const bool as_numpy =
            is_integer ? number("get_precision") == 8 * number("get_size") && number("get_offset") == 0
                       : is_ieee_float(h5t, member);
        if (!as_numpy) return py::none();
        std::string format = bw::equals(member.attr("get_order")(), le) ? "<" : ">";
        if (is_integer)
            format += bw::equals(member.attr("get_sign")(), unsigned_) ? "u" : "i";
        else
            format += "f";
        format += std::to_string(member.attr("get_size")().cast<int>());
        names.append(file_type.attr("get_member_name")(i).attr("decode")("utf-8"));
        formats.append(format);
        offsets.append(file_type.attr("get_member_offset")(i));
    }
    py::dict layout;
    layout["names"] = names;
    layout["formats"] = formats;
    layout["offsets"] = offsets;
    layout["itemsize"] = file_type.attr("get_size")();
    return st().np.attr("dtype")(layout);
}

struct DatasetType {
    py::object file_type, dtype;
    bool plain = false;
};

const DatasetType &dataset_type(py::handle dsid) {
    py::object file_type = dsid.attr(BW_NAME("get_type"))();
    auto &cache = st().types;
    for (const auto &t : cache)
        if (bw::equals(t->file_type, file_type)) return *t;
    auto t = std::make_unique<DatasetType>();
    t->file_type = file_type.attr(BW_NAME("copy"))();  // a transient copy: a committed type lives only as long as its file
    t->dtype = compound_dtype(file_type);
    if (t->dtype.is_none()) {
        t->dtype = dsid.attr(BW_NAME("dtype"));
    } else {
        t->plain = layout_of(t->dtype).plain;
    }
    if (cache.size() >= kCached) cache.erase(cache.begin());
    cache.push_back(std::move(t));
    return *cache.back();
}

// The dataset `name` of an open h5py file, as h5py's low-level dataset (KeyError when it is missing).
py::object open_dataset(py::handle file, py::handle name) {
    return GLOBAL("h5py").attr(BW_NAME("h5d")).attr(BW_NAME("open"))(file.attr(BW_NAME("id")), py::str(name).attr(BW_NAME("encode"))("utf-8"));
}

Py_ssize_t dataset_len(py::handle dsid) { return dsid.attr(BW_NAME("shape"))[py::int_(0)].cast<Py_ssize_t>(); }

// Rows [start, stop) of a one-dimensional dataset. Numeric records are read with the file's own type (no
// conversion pass); anything else is converted by HDF5 into h5py's dtype for it.
py::array read_rows(py::handle dsid, Py_ssize_t start, Py_ssize_t stop) {
    const DatasetType &type = dataset_type(dsid);
    // a slice of the dataset: bounds past its end are cut, as h5py's slicing cuts them
    const Py_ssize_t len = dataset_len(dsid);
    start = std::clamp<Py_ssize_t>(start, 0, len);
    stop = std::clamp<Py_ssize_t>(stop, start, len);
    const Py_ssize_t n = stop - start;
    py::array out = st().np.attr(BW_NAME("empty"))(n, type.dtype);
    if (n == 0) return out;
    py::object fspace = dsid.attr(BW_NAME("get_space"))();
    fspace.attr(BW_NAME("select_hyperslab"))(py::make_tuple(start), py::make_tuple(n));
    py::object mspace = GLOBAL("h5py").attr(BW_NAME("h5s")).attr(BW_NAME("create_simple"))(py::make_tuple(n));
    if (type.plain) {
        py::dict kw;
        kw["mtype"] = type.file_type;
        dsid.attr(BW_NAME("read"))(mspace, fspace, out, **kw);
    } else {
        dsid.attr(BW_NAME("read"))(mspace, fspace, out);
    }
    return out;
}

py::array read_all(py::handle dsid) { return read_rows(dsid, 0, dataset_len(dsid)); }

// How a one-dimensional dataset stored in chunks through the deflate filter alone is cut and compressed;
// none for any other storage (contiguous, other or further filters).
struct DeflateLayout {
    Py_ssize_t rows = 0;     // per chunk
    int level = -1;          // the filter's compression level; -1 when it names none
    bool zero_fill = false;  // no fill value of the user's: new chunks hold zero bytes past the data
};

std::optional<DeflateLayout> deflate_layout(py::handle dsid) {
    py::object h5py = GLOBAL("h5py");
    py::object dcpl = dsid.attr(BW_NAME("get_create_plist"))();
    if (!bw::equals(dcpl.attr(BW_NAME("get_layout"))(), h5py.attr(BW_NAME("h5d")).attr(BW_NAME("CHUNKED")))) return std::nullopt;
    if (dcpl.attr(BW_NAME("get_nfilters"))().cast<int>() != 1) return std::nullopt;
    py::tuple filter = dcpl.attr(BW_NAME("get_filter"))(0);
    if (!bw::equals(filter[0], h5py.attr(BW_NAME("h5z")).attr(BW_NAME("FILTER_DEFLATE")))) return std::nullopt;
    py::tuple chunk = dcpl.attr(BW_NAME("get_chunk"))();
    if (py::len(chunk) != 1) return std::nullopt;
    DeflateLayout layout;
    layout.rows = chunk[0].cast<Py_ssize_t>();
    if (layout.rows <= 0) return std::nullopt;
    py::tuple values = filter[2];
    if (py::len(values) == 1) layout.level = values[0].cast<int>();
    layout.zero_fill = !bw::equals(dcpl.attr(BW_NAME("fill_value_defined"))(), h5py.attr(BW_NAME("h5d")).attr(BW_NAME("FILL_VALUE_USER_DEFINED")));
    return layout;
}

// What a direct read of rows [start, stop) needs: the dataset's record type, which must be of plain numbers,
// and the rows clamped to its length; none when the records are not plain or no row is left.
struct PlainRows {
    const DatasetType *type;
    Py_ssize_t start, stop;
};

std::optional<PlainRows> plain_rows(py::handle dsid, Py_ssize_t start, Py_ssize_t stop) {
    const DatasetType &type = dataset_type(dsid);
    if (!type.plain) return std::nullopt;
    const Py_ssize_t len = dataset_len(dsid);
    start = std::clamp<Py_ssize_t>(start, 0, len);
    stop = std::clamp<Py_ssize_t>(stop, start, len);
    if (stop == start) return std::nullopt;
    return PlainRows{&type, start, stop};
}

// Rows [start, stop) of a deflate-compressed dataset of numeric records: the stored chunks are fetched as
// they are (HDF5's direct chunk read) and inflated on worker threads while the next ones are fetched.
// None when the dataset is stored otherwise or a chunk is missing or unexpected: HDF5 then reads it.
//
// Read from the first row, the array is exactly the rows; `last_chunk`, when given, receives the last
// chunk's bytes as stored (its part past the dataset's end included) and `layout` the dataset's layout.
std::optional<py::array> read_deflated_rows(py::handle dsid, Py_ssize_t start, Py_ssize_t stop,
                                            DeflateLayout *layout = nullptr, std::string *last_chunk = nullptr) {
    const std::optional<PlainRows> rows_read = plain_rows(dsid, start, stop);
    if (!rows_read) return std::nullopt;
    const DatasetType &type = *rows_read->type;
    start = rows_read->start;
    stop = rows_read->stop;
    const std::optional<DeflateLayout> found = deflate_layout(dsid);
    if (!found) return std::nullopt;
    const Py_ssize_t rows = found->rows;
    const Py_ssize_t first = start / rows, last = (stop - 1) / rows, chunks = last - first + 1;
    const auto itemsize = static_cast<std::size_t>(py::dtype(type.dtype).itemsize());
    const std::size_t chunk_bytes = static_cast<std::size_t>(rows) * itemsize;
    py::array all = st().np.attr(BW_NAME("empty"))(chunks * rows, type.dtype);
    std::vector<py::object> stored;  // the chunks' bytes, alive until the inflater has finished
    stored.reserve(static_cast<std::size_t>(chunks));
    bool ok = true;
    {
        dp::ChunkInflater inflater(static_cast<unsigned char *>(all.mutable_data()), chunk_bytes,
                                   static_cast<std::size_t>(chunks));
        try {
            py::object read_chunk = dsid.attr(BW_NAME("read_direct_chunk"));
            for (Py_ssize_t c = first; c <= last; ++c) {
                py::tuple answer = read_chunk(py::make_tuple(c * rows));
                const long mask = answer[0].cast<long>();
                py::object bytes = answer[1];
                if (!PyBytes_Check(bytes.ptr())) {
                    ok = false;
                    break;
                }
                stored.push_back(bytes);
                // bit 0 set: the deflate step was skipped for this chunk, stored as it is
                inflater.add(static_cast<std::size_t>(c - first),
                             reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(bytes.ptr())),
                             static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())), (mask & 1) == 0);
            }
        } catch (py::error_already_set &) {
            ok = false;  // a chunk never written (fill value) among them
        }
        py::gil_scoped_release unlocked;
        ok = inflater.finish() && ok;
    }
    if (!ok) return std::nullopt;
    if (layout) *layout = *found;
    if (last_chunk)
        last_chunk->assign(static_cast<const char *>(all.data()) + (chunks - 1) * chunk_bytes, chunk_bytes);
    const Py_ssize_t at = start - first * rows;
    if (at == 0) {
        // the array gives back the rest of the last chunk and owns exactly the rows, as a read of them would
        if (stop - start < chunks * rows) all.attr(BW_NAME("resize"))(py::make_tuple(stop - start), py::arg("refcheck") = false);
        return all;
    }
    return py::array(all[py::slice(at, at + (stop - start), 1)]);
}

// Rows [start, stop) of a contiguous dataset of numeric records in a file of HDF5's default driver, read
// straight from the file's descriptor in a few pieces side by side. None for any other storage, or when the
// read falls short: HDF5 then reads it.
std::optional<py::array> read_contiguous_rows(py::handle dsid, Py_ssize_t start, Py_ssize_t stop) {
    const std::optional<PlainRows> rows_read = plain_rows(dsid, start, stop);
    if (!rows_read) return std::nullopt;
    const DatasetType &type = *rows_read->type;
    start = rows_read->start;
    stop = rows_read->stop;
    py::object h5py = GLOBAL("h5py");
    py::object dcpl = dsid.attr(BW_NAME("get_create_plist"))();
    if (!bw::equals(dcpl.attr(BW_NAME("get_layout"))(), h5py.attr(BW_NAME("h5d")).attr(BW_NAME("CONTIGUOUS")))) return std::nullopt;
    if (dcpl.attr(BW_NAME("get_external_count"))().cast<int>() != 0) return std::nullopt;
    // the file that holds the dataset, which an external link puts elsewhere
    py::object fid = h5py.attr(BW_NAME("h5i")).attr(BW_NAME("get_file_id"))(dsid);
    // open for writing anywhere in this process, HDF5 may hold rows not yet on disk
    if (!bw::equals(fid.attr(BW_NAME("get_intent"))(), h5py.attr(BW_NAME("h5f")).attr(BW_NAME("ACC_RDONLY")))) return std::nullopt;
    if (!bw::equals(fid.attr(BW_NAME("get_access_plist"))().attr(BW_NAME("get_driver"))(), h5py.attr(BW_NAME("h5fd")).attr(BW_NAME("SEC2")))) return std::nullopt;
    // the data's offset counts from the file's start; a user block in front is left to HDF5
    if (fid.attr(BW_NAME("get_create_plist"))().attr(BW_NAME("get_userblock"))().cast<long long>() != 0) return std::nullopt;
    py::object offset = dsid.attr(BW_NAME("get_offset"))();
    if (offset.is_none()) return std::nullopt;  // storage never allocated
    const int fd = fid.attr(BW_NAME("get_vfd_handle"))().cast<int>();
    const auto itemsize = static_cast<std::size_t>(py::dtype(type.dtype).itemsize());
    const std::uint64_t at = offset.cast<std::uint64_t>() + static_cast<std::uint64_t>(start) * itemsize;
    const Py_ssize_t n = stop - start;
    py::array out = st().np.attr(BW_NAME("empty"))(n, type.dtype);
    auto *dst = static_cast<unsigned char *>(out.mutable_data());
    bool ok;
    {
        py::gil_scoped_release unlocked;
        ok = dp::read_range(fd, at, static_cast<std::size_t>(n) * itemsize, dst);
    }
    if (!ok) return std::nullopt;
    return out;
}

// Rows [start, stop) as stored: deflated or contiguous rows straight to memory (HDF5's own read costs about as
// much per chunk as inflating it), anything else read by HDF5.
py::array read_rows_direct(py::handle dsid, Py_ssize_t start, Py_ssize_t stop) {
    std::optional<py::array> direct = read_deflated_rows(dsid, start, stop);
    if (!direct) direct = read_contiguous_rows(dsid, start, stop);
    return direct ? *direct : read_rows(dsid, start, stop);
}

// Writes all records of a new chunked deflate dataset of `chunk_rows` rows per chunk at `level`: the chunks
// are compressed on worker threads and stored whole (HDF5's direct chunk write), as the filter would store
// them; false (nothing written) when zlib fails.
bool write_deflated(py::handle dsid, const py::array &records, Py_ssize_t chunk_rows, int level) {
    const auto itemsize = static_cast<std::size_t>(records.itemsize());
    const auto size = static_cast<std::size_t>(records.size()) * itemsize;
    const auto *data = static_cast<const unsigned char *>(records.data());
    std::vector<std::string> chunks;
    {
        py::gil_scoped_release unlocked;
        chunks = dp::deflate_chunks(data, size, static_cast<std::size_t>(chunk_rows) * itemsize, level);
    }
    if (chunks.empty() && size != 0) return false;
    py::object write_chunk = dsid.attr(BW_NAME("write_direct_chunk"));
    for (std::size_t i = 0; i < chunks.size(); ++i)
        write_chunk(py::make_tuple(static_cast<Py_ssize_t>(i) * chunk_rows), py::bytes(chunks[i]));
    return true;
}

std::optional<std::int64_t> as_int64(py::handle v) {
    if (!PyIndex_Check(v.ptr()) || PyBool_Check(v.ptr())) return std::nullopt;
    PyObject *i = PyNumber_Index(v.ptr());
    if (!i) bw::throw_pending();
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(i, &overflow);
    Py_DECREF(i);
    if (overflow || (x == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return std::nullopt;
    }
    return x;
}

// ---- date and time numbers

py::object date_to_number(py::handle dt) {
    py::object year = mul(attr_of(dt, BW_NAME("year")), 10000);
    py::object month = mul(attr_of(dt, BW_NAME("month")), 100);
    py::object n = add(year, month);
    return add(n, attr_of(dt, BW_NAME("day")));
}

py::object time_to_number(py::handle dt) {
    py::object n = mul(attr_of(dt, BW_NAME("hour")), 10000000);
    n = add(n, mul(attr_of(dt, BW_NAME("minute")), 100000));
    n = add(n, mul(attr_of(dt, BW_NAME("second")), 1000));
    py::int_ thousand(1000);
    PyObject *ms = PyNumber_TrueDivide(attr_of(dt, BW_NAME("microsecond")).ptr(), thousand.ptr());
    if (!ms) bw::throw_pending();
    return add(n, py::reinterpret_steal<py::object>(ms));
}

// ---- minute bars

py::object not_implemented(py::handle, py::handle, py::handle, py::handle) {
    PyErr_SetNone(PyExc_NotImplementedError);
    bw::throw_pending();
}
py::object not_implemented_2(py::handle, py::handle) {
    PyErr_SetNone(PyExc_NotImplementedError);
    bw::throw_pending();
}
py::object not_implemented_3(py::handle, py::handle, py::handle) {
    PyErr_SetNone(PyExc_NotImplementedError);
    bw::throw_pending();
}

void minbar_init(py::handle self, py::handle directory, py::handle dtypes_map) {
    self.attr("_directory") = directory;
    self.attr("_dtypes_map") = dtypes_map;
    py::dict file_map;
    self.attr("_file_map") = file_map;
    py::object os = GLOBAL("os");
    py::object join = os.attr("path").attr("join");
    for (py::handle entry : os.attr("walk")(directory)) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(entry);
        for (py::handle name : t[2]) file_map[name] = join(t[0], name);
    }
}

// The store's __init__. Its default is the table object, which a parameter text cannot hold (it takes
// literals), so __init__ is an object of its own: it binds as a method does, shows the signature a class
// statement gives (its __signature__) and hands the body the table when the caller gives none. The body's
// own "=None" only makes the parser's texts for a call that does not fit those of CPython; it is never used.
py::object minbar_init_call(py::handle, py::args args, py::kwargs kwargs) {
    if (args.size() < 3 && !kwargs.contains("dtypes_map")) kwargs["dtypes_map"] = st().dtype_map;
    return st().minbar_init_body(*args, **kwargs);
}

py::object bind_to_instance(py::handle self, py::handle instance, py::handle) {
    if (instance.is_none()) return py::reinterpret_borrow<py::object>(self);
    return bw::bind_first(self, instance);
}

py::object minbar_init_object(py::module_ m, py::object dtype_map, const char *doc) {
    st().minbar_init_body = bw::make_function<&minbar_init>(m, m.attr("__name__"), "__init__",
                                                            "(self, directory, dtypes_map=None)", doc,
                                                            "H5MinBarStore.__init__");
    const char *type_name = "MinBarStoreInit";
    py::object cls = bw::ClassBuilder(m, type_name, py::tuple(), "The constructor of H5MinBarStore.")
        .def<&minbar_init_call>("__call__", "(self, *args, **kwargs)", "Calls the constructor.")
        .def<&bind_to_instance>("__get__", "(self, instance, owner=None)", "The constructor bound to instance.")
        .finish();
    py::delattr(m, type_name);  // machinery, not part of the module
    py::object inspect = py::module_::import("inspect");
    py::object parameter = inspect.attr("Parameter");
    py::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");
    py::list params;
    params.append(parameter("self", kind));
    params.append(parameter("directory", kind));
    params.append(parameter("dtypes_map", kind, py::arg("default") = dtype_map));
    py::object init = cls();
    init.attr("__signature__") = inspect.attr("Signature")(params);
    init.attr("__name__") = py::str("__init__");
    init.attr("__qualname__") = py::str("H5MinBarStore.__init__");
    init.attr("__module__") = m.attr("__name__");
    init.attr("__doc__") = py::str(doc);
    return init;
}

py::object missing_data(py::handle order_book_id) {
    raise(PyExc_RuntimeError, py::str("Missing data for {}.").format(order_book_id));
}

py::object minbar_file_path(py::handle self, py::handle order_book_id) {
    py::object file_map = self.attr(BW_NAME("_file_map"));
    for (const char *suffix : {".h5", "-sample.h5"}) {
        py::object path = file_map.attr(BW_NAME("get"))(add(order_book_id, py::str(suffix)));
        if (bw::truthy(path)) return path;
    }
    return missing_data(order_book_id);
}

py::object minbar_index(py::handle self, py::handle order_book_id) {
    py::object path = self.attr(BW_NAME("_get_h5_file_path"))(order_book_id);
    return with_context(GLOBAL("h5_file")(path), [](py::object h5) -> py::object {
        return read_all(open_dataset(h5, py::str("index")));
    });
}

bool is_limit(const std::string &name) { return name == "limit_up" || name == "limit_down"; }

// The record type of an answer, made once per record type of the file and fields asked: a new type each call
// would be a new entry each call of the memos keyed by type (the layouts here, the resampler's plans). A type
// whose fields a caller renamed in place is made again.
struct BarType {
    py::object source, source_names, fields;  // the file's records and the fields asked (None: all of them)
    py::object dtype, names;
};

py::object bar_dtype(py::handle source, const py::object &key, const py::tuple &fields) {
    auto &cache = st().bar_types;
    py::object source_names = source.attr(BW_NAME("names"));
    for (const auto &t : cache)
        if (t->source.ptr() == source.ptr() && t->source_names.ptr() == source_names.ptr() &&
            t->dtype.attr(BW_NAME("names")).ptr() == t->names.ptr() && bw::equals(t->fields, key))
            return t->dtype;
    py::list layout;
    layout.append(py::make_tuple("limit_up", "<f8"));
    layout.append(py::make_tuple("limit_down", "<f8"));
    for (py::handle f : fields) {
        const std::string name = py::str(f);
        if (name == "datetime")
            layout.append(py::make_tuple(f, "<u8"));
        else if (name == "volume")
            layout.append(py::make_tuple(f, "<f8"));
        else if (!is_limit(name))
            layout.append(py::make_tuple(f, py::reinterpret_borrow<py::object>(source)[f]));  // KeyError for a column the file lacks
    }
    auto t = std::make_unique<BarType>();
    t->dtype = st().np.attr(BW_NAME("dtype"))(layout);
    t->names = t->dtype.attr(BW_NAME("names"));
    t->source = py::reinterpret_borrow<py::object>(source);
    t->source_names = source_names;
    t->fields = key;
    if (cache.size() >= kCached) cache.erase(cache.begin());
    cache.push_back(std::move(t));
    return cache.back()->dtype;
}

py::object build_bars(py::array bars, py::object fields) {
    const bool all = fields.is_none() || !bw::truthy(fields);
    const py::tuple asked(all ? bars.dtype().attr(BW_NAME("names")) : fields);
    std::vector<std::string> names;
    for (py::handle f : asked) names.push_back(py::str(f));
    py::array out = st().np.attr(BW_NAME("empty"))(py::len(bars), bar_dtype(bars.dtype(), all ? py::none() : py::object(asked), asked));
    const std::size_t n = static_cast<std::size_t>(py::len(bars));
    bool wrote_up = false, wrote_down = false;
    for (const std::string &name : names) {
        py::str key(name);
        Field src = field_of(bars.dtype(), key), dst = field_of(out.dtype(), key);
        if (src.found && src.num && dst.num) {
            dp::copy_convert(column(bars, src), out_column(out, dst), n);
        } else {
            out[key] = bars[key];  // NumPy converts, or reports the missing field
        }
        wrote_up |= name == "limit_up";
        wrote_down |= name == "limit_down";
    }
    // a limit that nobody asked for is unknown: NaN, never leftover memory
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (auto [name, wrote] : {std::pair{"limit_up", wrote_up}, std::pair{"limit_down", wrote_down}}) {
        if (wrote) continue;
        dp::OutColumn c = out_column(out, field_of(out.dtype(), py::str(name)));
        for (std::size_t i = 0; i < n; ++i) std::memcpy(c.base + static_cast<std::ptrdiff_t>(i) * c.stride, &nan, 8);
    }
    if (names.size() == 1) return out[py::str(names[0])];
    return out;
}

py::object get_minute_bar(py::handle self, py::handle order_book_id, py::handle date, py::handle fields) {
    py::array index;
    try {
        index = self.attr(BW_NAME("_get_index"))(order_book_id);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_RuntimeError)) return py::none();
        throw;
    }
    index = native_fields(index);
    const std::size_t n = static_cast<std::size_t>(py::len(index));
    dp::Column dates = require_column(index, "date"), lines = require_column(index, "line_no");
    std::size_t pos;
    std::optional<std::int64_t> key = as_int64(date);
    if (key) {
        pos = dp::lower_bound(dates, n, *key);
        if (pos == n || dp::int_at(dates, pos) != *key) return py::none();
    } else {
        py::object date_values = index[py::str("date")];
        pos = st().np.attr(BW_NAME("searchsorted"))(date_values, date).cast<std::size_t>();
        if (pos == n || !bw::equals(date_values[py::int_(pos)], date)) return py::none();
    }
    const Py_ssize_t start = dp::int_at(lines, pos);
    py::object path = self.attr(BW_NAME("_get_h5_file_path"))(order_book_id);
    py::object fields_obj = py::reinterpret_borrow<py::object>(fields);
    return with_context(GLOBAL("h5_file")(path), [&](py::object h5) -> py::object {
        py::object data = open_dataset(h5, py::str("data"));
        const Py_ssize_t end = pos + 1 < n ? static_cast<Py_ssize_t>(dp::int_at(lines, pos + 1)) : dataset_len(data);
        return build_bars(read_rows(data, start, end), fields_obj);
    });
}

py::object get_date_range(py::handle self, py::handle order_book_id) {
    try {
        py::object path = self.attr(BW_NAME("_get_h5_file_path"))(order_book_id);
        return with_context(GLOBAL("h5_file")(path), [](py::object h5) -> py::object {
            py::object stamps = h5[py::str("data")][py::str("datetime")];
            if (py::len(stamps) == 0) return py::make_tuple(19800101, 19800101);  // nothing stored yet
            py::int_ million(1000000);
            auto day = [&](py::object v) {
                PyObject *d = PyNumber_FloorDivide(py::int_(v).ptr(), million.ptr());
                if (!d) bw::throw_pending();
                return py::reinterpret_steal<py::object>(d);
            };
            return py::make_tuple(day(stamps[py::int_(0)]), day(stamps[py::int_(-1)]));
        });
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_RuntimeError)) return py::make_tuple(19800101, 19800101);
        throw;
    }
}

py::object get_empty(py::handle self, py::handle fields, py::handle instrument_type) {
    return self.attr(BW_NAME("_get_empty"))(py::tuple(py::reinterpret_borrow<py::object>(fields)), instrument_type);
}

py::object get_empty_memo(py::handle self, py::handle fields, py::handle instrument_type) {
    py::object entry = self.attr(BW_NAME("_dtypes_map"))[instrument_type];
    py::object np = st().np;
    py::object dtype;
    if (py::len(fields) == 0) {
        dtype = entry.attr(BW_NAME("dtype"));
    } else {
        py::list layout;
        for (py::handle f : fields) {
            const std::string name = py::str(f);
            if (name == "datetime") {
                layout.append(py::make_tuple(f, "<u8"));
            } else if (name == "volume" || is_limit(name)) {
                layout.append(py::make_tuple(f, "<f8"));
            } else {
                try {
                    py::object type = entry[f];
                    layout.append(py::make_tuple(f, type));
                } catch (py::error_already_set &e) {
                    if (e.matches(PyExc_KeyError)) return py::none();
                    throw;
                }
            }
        }
        dtype = np.attr(BW_NAME("dtype"))(layout);
    }
    return np.attr(BW_NAME("empty"))(0, dtype);
}

// ---- ticks

bool has_separator(py::handle order_book_id) {
    py::object os = GLOBAL("os");
    const std::vector<py::object> separators{os.attr(BW_NAME("sep")), os.attr(BW_NAME("altsep")), py::str(std::string(1, '\0'))};
    for (const py::object &sep : separators)
        if (!sep.is_none() && contains(order_book_id, sep)) return true;
    return false;
}

void ticks_init(py::handle self, py::handle path) { self.attr("_path") = path; }

py::object tick_file_path(py::handle self, py::handle order_book_id) {
    // an id must name a file inside the tick directory, not reach out of it
    if (PyUnicode_Check(order_book_id.ptr()) && has_separator(order_book_id)) return missing_data(order_book_id);
    py::object os = GLOBAL("os");
    for (const char *suffix : {".h5", "-sample.h5"}) {
        py::object path = os.attr(BW_NAME("path")).attr(BW_NAME("join"))(self.attr(BW_NAME("_path")), add(order_book_id, py::str(suffix)));
        if (bw::truthy(os.attr(BW_NAME("path")).attr(BW_NAME("exists"))(path))) return path;
    }
    return missing_data(order_book_id);
}

// Runs the record build of a tick answer: whole records written once each when the jobs tile the record
// (the tick record is packed: its fields do), else field by field into what is already there. A long one
// runs without the GIL.
void fill_ticks(const std::vector<dp::FieldJob> &jobs, std::size_t n, py::array &out, bool whole) {
    char *base = static_cast<char *>(out.mutable_data());
    const auto record = static_cast<std::size_t>(out.itemsize());
    auto fill = [&] {
        if (whole)
            dp::fill_records(jobs, n, base, record);
        else
            dp::convert_records(jobs, n);
    };
    if (n >= kUnlockRows) {
        py::gil_scoped_release unlocked;
        fill();
    } else {
        fill();
    }
}

py::object scale_ticks(py::array stored) {
    const State &s = st();
    const std::size_t n = static_cast<std::size_t>(py::len(stored));
    std::vector<Field> sources;
    bool whole = true;  // every field a plain number of the file's: no field left at 0 or to NumPy
    for (py::handle triple : s.tick_fields) {
        sources.push_back(field_of(stored.dtype(), py::reinterpret_borrow<py::tuple>(triple)[0]));
        whole = whole && sources.back().found && sources.back().num;
    }
    py::array out = s.np.attr(whole ? BW_NAME("empty") : BW_NAME("zeros"))(n, s.tick_dtype);
    std::vector<dp::FieldJob> jobs;
    std::size_t k = 0;
    for (py::handle triple : s.tick_fields) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(triple);
        const Field &src = sources[k++];
        if (!src.found) continue;  // a field the file lacks stays 0
        Field dst = field_of(out.dtype(), t[0]);
        if (src.num) {
            jobs.push_back({column(stored, src), out_column(out, dst), t[2].cast<std::int64_t>()});
        } else {
            PyObject *q = PyNumber_TrueDivide(stored[t[0]].ptr(), t[2].ptr());
            if (!q) bw::throw_pending();
            out[t[0]] = py::reinterpret_steal<py::object>(q);
        }
    }
    fill_ticks(jobs, n, out, whole);
    return out;
}

py::object get_ticks_by_date(py::handle self, py::handle order_book_id, py::handle date) {
    py::object path = self.attr(BW_NAME("_get_h5_file_path"))(order_book_id);
    py::str name = py::str(date);
    return with_context(GLOBAL("h5_file")(path), [&](py::object h5) -> py::object {
        py::object ds;
        try {
            ds = open_dataset(h5, name);
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_KeyError)) return py::none();
            throw;
        }
        return scale_ticks(read_all(ds));
    });
}

// ---- ticks from the data service

void polmex_init(py::handle) { GLOBAL("system_log").attr("debug")("PolmexTicksLoader initiated"); }

py::object polmex_ticks_by_date(py::handle self, py::handle order_book_id, py::handle date) {
    try {
        return self.attr(BW_NAME("get_data_by_client"))(order_book_id, date);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;  // KeyboardInterrupt and SystemExit are no failure of the way
    }
    GLOBAL("system_log").attr(BW_NAME("info"))("The underlying layer of polmexc has changed and the data will be obtained through api");
    py::object by_api = self.attr(BW_NAME("get_ticks_by_api"));
    self.attr(BW_NAME("get_ticks_by_date")) = by_api;
    return by_api(order_book_id, date);
}

// One column of the raw answer: NumPy's np.frombuffer(*args), or the buffer read in place when args is a
// (buffer, type text) pair of a plain number type that holds whole elements (28 NumPy calls cost as much as
// filling the records). Anything else, errors included, is left to NumPy.
struct AnswerColumn {
    py::array array;  // NumPy's array, when the buffer is not read in place
    Py_buffer view{};
    bool held = false;
    dp::Num num = dp::Num::f8;
    std::size_t size = 0;

    AnswerColumn() = default;
    AnswerColumn(const AnswerColumn &) = delete;
    AnswerColumn &operator=(const AnswerColumn &) = delete;
    ~AnswerColumn() {
        if (held) PyBuffer_Release(&view);
    }
};

// The element type NumPy gives a type text, asked once per text.
std::optional<std::pair<dp::Num, std::size_t>> type_of_text(py::handle text) {
    auto &known = st().type_texts;
    Py_ssize_t len = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &len);
    if (!utf8) {
        PyErr_Clear();  // a text no UTF-8 can hold: NumPy's error
        return std::nullopt;
    }
    const std::string_view key(utf8, static_cast<std::size_t>(len));
    for (const auto &[t, type] : known)
        if (t == key) return type;
    std::optional<std::pair<dp::Num, std::size_t>> type;
    PyObject *d = PyObject_CallOneArg(st().np.attr(BW_NAME("dtype")).ptr(), text.ptr());
    if (!d) {
        PyErr_Clear();  // np.frombuffer reports it
    } else {
        py::dtype dt = py::reinterpret_steal<py::dtype>(d);
        auto num = dp::num_of(dt.byteorder(), dt.kind(), static_cast<int>(dt.itemsize()));
        if (num) type = std::pair{*num, static_cast<std::size_t>(dt.itemsize())};
    }
    if (known.size() >= kCached) known.erase(known.begin());
    known.emplace_back(std::string(key), type);
    return type;
}

void answer_column(py::handle args, AnswerColumn &c) {
    if (PyTuple_Check(args.ptr()) && PyTuple_GET_SIZE(args.ptr()) == 2 &&
        PyUnicode_Check(PyTuple_GET_ITEM(args.ptr(), 1))) {
        const auto type = type_of_text(PyTuple_GET_ITEM(args.ptr(), 1));
        if (type && PyObject_GetBuffer(PyTuple_GET_ITEM(args.ptr(), 0), &c.view, PyBUF_SIMPLE) == 0) {
            c.held = true;
            const auto bytes = static_cast<std::size_t>(c.view.len);
            if (bytes % type->second == 0) {
                c.num = type->first;
                c.size = bytes / type->second;
                return;
            }
            PyBuffer_Release(&c.view);
            c.held = false;
        }
        PyErr_Clear();
    }
    py::tuple call_args(py::reinterpret_borrow<py::object>(args));
    PyObject *a = PyObject_CallObject(st().np.attr(BW_NAME("frombuffer")).ptr(), call_args.ptr());
    if (!a) bw::throw_pending();
    c.array = py::reinterpret_steal<py::array>(a);
    c.size = static_cast<std::size_t>(c.array.ndim() ? c.array.shape(0) : 0);
}

// The tick record array of the answer's columns (one per field name, in order), cut to the shortest.
py::object zip_columns(AnswerColumn *cols, std::size_t count) {
    const State &s = st();
    std::size_t n = count == 0 ? 0 : SIZE_MAX;
    for (std::size_t k = 0; k < count; ++k) n = std::min(n, cols[k].size);
    py::array out = s.np.attr(BW_NAME("empty"))(n, s.tick_dtype);
    std::vector<dp::FieldJob> jobs;
    std::size_t k = 0;
    for (py::handle name : s.field_names) {
        AnswerColumn &c = cols[k++];
        Field dst = field_of(out.dtype(), name);
        if (c.held) {
            const auto stride = static_cast<std::ptrdiff_t>(dp::size_of(c.num));
            jobs.push_back({dp::Column{static_cast<const char *>(c.view.buf), stride, c.num}, out_column(out, dst), 0});
            continue;
        }
        const py::array &a = c.array;
        py::dtype dt = a.dtype();
        auto num = dp::num_of(dt.byteorder(), dt.kind(), static_cast<int>(dt.itemsize()));
        if (num && a.ndim() == 1) {
            jobs.push_back({dp::Column{static_cast<const char *>(a.data()), a.strides(0), *num}, out_column(out, dst), 0});
        } else {
            out[name] = a[py::slice(0, static_cast<Py_ssize_t>(n), 1)];
        }
    }
    // every field from a plain column (the tick record is packed: its fields tile it): whole records are
    // written once each, no field left to NumPy
    const bool whole = jobs.size() == static_cast<std::size_t>(py::len(s.field_names));
    fill_ticks(jobs, n, out, whole);
    return out;
}

// A new list of the names each call: the client may change the list it is handed.
py::list fresh_names() {
    PyObject *l = PySequence_List(st().field_names.ptr());
    if (!l) bw::throw_pending();
    return py::reinterpret_steal<py::list>(l);
}

py::object get_data_by_client(py::handle, py::handle order_book_id, py::handle date) {
    py::object client = GLOBAL("polmexc").attr(BW_NAME("client")).attr(BW_NAME("get_client"))();
    py::list fields = fresh_names();
    py::object answer = client.attr(BW_NAME("execute"))("get_tickbar", order_book_id, date, date, fields, "cn");
    if (py::len(answer) == 0) return py::none();
    py::object mapping = answer[py::int_(0)][py::int_(1)];
    const std::size_t count = static_cast<std::size_t>(py::len(st().field_names));
    std::unique_ptr<AnswerColumn[]> cols(new AnswerColumn[count]);
    std::size_t k = 0;
    for (py::handle name : st().field_names) {
        PyObject *args = PyObject_GetItem(mapping.ptr(), name.ptr());
        if (!args) bw::throw_pending();
        answer_column(py::reinterpret_steal<py::object>(args), cols[k++]);
    }
    return zip_columns(cols.get(), count);
}

py::object get_ticks_by_api(py::handle, py::handle order_book_id, py::handle date) {
    const State &s = st();
    py::object df = GLOBAL("polmexc").attr(BW_NAME("get_price"))(order_book_id, date, date, "tick");
    if (df.is_none()) return py::none();
    df = df.attr(BW_NAME("reset_index"))();
    py::object stamps = df[py::str("datetime")];
    py::object dtype = stamps.attr(BW_NAME("dtype"));
    const bool naive = py::isinstance(dtype, s.np.attr(BW_NAME("dtype"))) && py::str(dtype.attr(BW_NAME("kind"))).cast<std::string>() == "M";
    if (naive) {
        py::array values = stamps.attr(BW_NAME("to_numpy"))();
        const std::string unit = py::str(s.np.attr(BW_NAME("datetime_data"))(values.dtype())[py::int_(0)]);
        std::int64_t per_second = 0;
        if (unit == "s") per_second = 1;
        else if (unit == "ms") per_second = 1000;
        else if (unit == "us") per_second = 1000000;
        else if (unit == "ns") per_second = 1000000000;
        if (per_second != 0) {
            py::array ints = values.attr(BW_NAME("view"))("<i8");
            ints = s.np.attr(BW_NAME("ascontiguousarray"))(ints);
            const std::size_t n = static_cast<std::size_t>(ints.shape(0));
            py::array_t<std::uint32_t> dates(n);
            py::array_t<double> times(n);
            const auto *v = static_cast<const std::int64_t *>(ints.data());
            auto *d = dates.mutable_data();
            auto *t = times.mutable_data();
            if (n >= kUnlockRows) {
                py::gil_scoped_release unlocked;
                dp::date_time_numbers(v, n, per_second, d, t);
            } else {
                dp::date_time_numbers(v, n, per_second, d, t);
            }
            df[py::str("date")] = dates;
            df[py::str("time")] = times;
            goto columns_done;
        }
    }
    {
        py::object to_date = GLOBAL("date_to_number"), to_time = GLOBAL("time_to_number");
        py::list dates, times;
        for (py::handle v : stamps) {
            dates.append(to_date(v.attr(BW_NAME("date"))()));
            times.append(to_time(v.attr(BW_NAME("time"))()));
        }
        df[py::str("date")] = dates;
        df[py::str("time")] = times;
    }
columns_done:
    if (!contains(df.attr(BW_NAME("columns")), py::str("open_interest"))) df[py::str("open_interest")] = 0.0;
    py::object picked = df[py::list(s.field_names)];
    py::array out = s.np.attr(BW_NAME("empty"))(py::len(picked), s.tick_dtype);
    for (py::handle name : s.field_names) out[name] = picked[name].attr(BW_NAME("to_numpy"))();
    return out;
}

// ---- algo windows

py::object algo_file_path(py::handle self, py::handle start_min, py::handle end_min) {
    py::str name = py::str("algo_{}_{}.h5").attr(BW_NAME("format"))(start_min, end_min);
    py::object os = GLOBAL("os");
    const std::vector<py::object> separators{os.attr(BW_NAME("sep")), os.attr(BW_NAME("altsep"))};
    for (const py::object &sep : separators)
        if (!sep.is_none() && contains(name, sep))
            raise(PyExc_ValueError, py::str("an algo window file name must not hold a path separator: {!r}").format(name));
    return os.attr(BW_NAME("path")).attr(BW_NAME("join"))(self.attr(BW_NAME("_path")), name);
}

void algo_init(py::handle self, py::handle path, py::handle min_path) {
    self.attr("_path") = path;
    py::object os = GLOBAL("os");
    py::dict kw;
    kw["exist_ok"] = true;
    os.attr("makedirs")(path, **kw);
    py::dict file_map;
    py::dict rec;
    rec["recursive"] = true;
    // the root as it is named: brackets, stars or question marks in it are not a pattern
    py::object pattern = os.attr("path").attr("join")(GLOBAL("glob").attr("escape")(min_path), "**/*.h5");
    py::object basename = os.attr("path").attr("basename"), splitext = os.attr("path").attr("splitext");
    for (py::handle f : GLOBAL("glob").attr("glob")(pattern, **rec))
        file_map[splitext(basename(f))[py::int_(0)]] = f;
    self.attr("_file_map") = file_map;
}

py::object open_h5(py::handle path, const char *mode) { return GLOBAL("h5py").attr(BW_NAME("File"))(path, mode); }

// h5py's low-level file id of `path`, opened with the access flag named `access` (an interned name). Called through the C API
// (bw::call): a file another process holds locked fails with an error of errno, which must reach the
// caller as the OSError it is (BlockingIOError).
py::object open_file_id(py::handle path, py::handle access) {
    py::object h5f = GLOBAL("h5py").attr(BW_NAME("h5f"));
    return bw::call(h5f.attr(BW_NAME("open")), GLOBAL("os").attr(BW_NAME("fsencode"))(path), h5f.attr(access));
}

// body(file) on a file opened for reading with h5py's low level (a third of the cost of h5py.File), closed
// when the body ends, also by an error. The body lets go of its datasets before it returns.
template <class F>
py::object with_read_only(py::handle path, F &&body) {
    py::object fid = open_file_id(path, BW_NAME("ACC_RDONLY"));
    py::object result;
    try {
        result = body(fid);
    } catch (...) {
        try {
            fid.attr(BW_NAME("close"))();
        } catch (py::error_already_set &) {
            // the body's error is the one to report
        }
        throw;
    }
    fid.attr(BW_NAME("close"))();
    return result;
}

py::object open_dataset_id(py::handle fid, py::handle name) {
    return GLOBAL("h5py").attr(BW_NAME("h5d")).attr(BW_NAME("open"))(fid, py::str(name).attr(BW_NAME("encode"))("utf-8"));
}

// Rows [start, stop) of an instrument's "data" as stored (stop -1: to the end), for the backtest source,
// which reads a run of days at once.
py::object minbar_read_rows(py::handle self, py::handle order_book_id, py::handle start, py::handle stop) {
    const auto from = start.cast<Py_ssize_t>(), to = stop.cast<Py_ssize_t>();
    py::object path = self.attr(BW_NAME("_get_h5_file_path"))(order_book_id);
    return with_read_only(path, [&](py::object f) -> py::object {
        py::object data = open_dataset_id(f, BW_NAME("data"));
        return read_rows_direct(data, from, to < 0 ? dataset_len(data) : to);
    });
}

// What one get_bars call has read under the window file's lock, handed from the start-date check to the
// update and to the answer, so that each file is opened and each dataset read once: the minute-bar file
// stays open with its index read, and the records the check read are the front of the answer. Only the
// store's own methods take part: an override that does not call them leaves the files to be read again.
struct Build {
    PyObject *self = nullptr;  // the store, the instrument's id and the window of the call
    py::object order_book_id, start_min, end_min;
    bool checked = false;
    py::object minute_path, minute_fid;  // the file open read-only, closed when the call ends
    py::array index;
    py::object stored = py::none();   // the window file's records read by the check; None when it has none
    bool appending = false;           // the update is inside its call of _append
    int appends = 0;                  // ... which wrote this many times,
    std::optional<py::array> appended;  // ... these records right after the stored ones
    std::optional<py::array> answer;  // the dataset's records as the file now holds them
    DeflateLayout layout;             // the stored dataset's chunks when the check read them itself,
    std::string tail;                 // ... its last chunk as stored
    py::object target;                // the dataset (low-level id) the update hands to _append
    // the chunks the new records fall in (and those records), compressed while the window file opens;
    // declared first, the bytes outlive the compression
    std::string prepared_chunks, prepared_records;
    std::optional<std::future<std::vector<std::string>>> prepared;
    Build *outer = nullptr;

    ~Build() {
        if (minute_fid && !minute_fid.is_none()) {
            try {
                minute_fid.attr(BW_NAME("close"))();
            } catch (py::error_already_set &) {
                // the call's own result or error stands
            }
        }
    }
};

thread_local Build *current_build = nullptr;

// The call's build when this store method runs inside it, for the same instrument and window.
Build *build_of(py::handle self, py::handle order_book_id, py::handle start_min, py::handle end_min) {
    Build *b = current_build;
    if (!b || b->self != self.ptr()) return nullptr;
    if (!bw::equals(b->order_book_id, order_book_id) || !bw::equals(b->start_min, start_min) ||
        !bw::equals(b->end_min, end_min))
        return nullptr;
    return b;
}

py::object update_start_date(py::handle self, py::handle order_book_id, py::handle start_min, py::handle end_min) {
    py::object minute_path = self.attr(BW_NAME("_file_map"))[order_book_id];
    py::object path = self.attr(BW_NAME("_get_algo_file_path"))(start_min, end_min);
    Build *build = build_of(self, order_book_id, start_min, end_min);
    if (build && build->checked) build = nullptr;  // a second check in one call reads for itself
    py::array index;
    if (build) {
        // kept open for the update
        build->minute_fid = open_file_id(minute_path, BW_NAME("ACC_RDONLY"));
        index = read_all(open_dataset_id(build->minute_fid, py::str("index")));
        build->minute_path = minute_path;
        build->index = index;
        build->checked = true;
    } else {
        index = with_read_only(minute_path, [](py::object f) -> py::object {
            return read_all(open_dataset_id(f, py::str("index")));
        });
    }
    index = native_fields(index);
    const std::size_t n = static_cast<std::size_t>(py::len(index));
    dp::Column minute = require_column(index, "date");
    if (n == 0) raise(PyExc_IndexError, "index 0 is out of bounds for axis 0 with size 0");
    py::int_ first(dp::int_at(minute, 0));
    if (!bw::truthy(GLOBAL("os").attr(BW_NAME("path")).attr(BW_NAME("exists"))(path))) return first;
    py::object stored_obj = with_read_only(path, [&](py::object f) -> py::object {
        py::object ds;
        try {
            ds = open_dataset_id(f, order_book_id);
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_KeyError)) return py::none();
            throw;
        }
        if (build) {
            // the stored chunks inflated side by side, the last one kept for an append into it
            auto direct = read_deflated_rows(ds, 0, dataset_len(ds), &build->layout, &build->tail);
            if (direct) return *direct;
            build->tail.clear();
        }
        return read_all(ds);
    });
    if (build) build->stored = stored_obj;
    if (stored_obj.is_none()) return first;
    py::array stored = stored_obj;
    const std::size_t m = static_cast<std::size_t>(py::len(stored));
    if (m == 0) return first;  // emptied by another writer: as absent
    const py::array stored_native = native_fields(stored);
    dp::Column dates = require_column(stored_native, "date");
    const std::int64_t last = dp::int_at(dates, m - 1);
    // the stored dates must be exactly the minute dates up to the last one, else rebuild from the start
    const std::size_t upto = dp::lower_bound(minute, n, last + 1);
    if (upto != m) return first;
    for (std::size_t i = 0; i < m; ++i)
        if (dp::int_at(dates, i) != dp::int_at(minute, i)) return first;
    if (last < dp::int_at(minute, n - 1)) return py::int_(dp::int_at(minute, dp::lower_bound(minute, n, last) + 1));
    if (build) build->answer = stored;  // complete: what was read is the answer
    return py::none();
}

dp::Column value_column(py::array &rows, const char *name, std::vector<py::array> &keep) {
    Field f = field_of(rows.dtype(), py::str(name));
    if (f.found && f.num) return column(rows, f);
    // unusual element types: NumPy converts them to float64 first
    py::array c = st().np.attr(BW_NAME("ascontiguousarray"))(rows[py::str(name)], "<f8");
    keep.push_back(c);
    return {static_cast<const char *>(c.data()), 8, dp::Num::f8};
}

// Whether the store's append may write the chunks of m records at row n itself: the dataset the check read
// (deflate chunks, its last one kept, no fill value of the user's), grown from its stored rows, by records of
// the stored type.
bool chunks_writable(const Build &b, Py_ssize_t n, const py::array &records) {
    if (b.tail.empty() || b.layout.level < 0 || !b.layout.zero_fill || b.stored.is_none()) return false;
    py::array stored = b.stored;
    return n == py::len(stored) && bw::equals(records.dtype(), stored.dtype()) &&
           static_cast<std::size_t>(records.itemsize() * b.layout.rows) == b.tail.size();
}

// The chunks that rows [n, n + m) fall in, as HDF5 stores them once these records are written there: the
// stored last chunk (when it is partial) with the records written into it, then new chunks holding the
// fill value 0 past the records.
std::string compose_chunks(const Build &b, Py_ssize_t n, const char *records, Py_ssize_t m, std::size_t itemsize) {
    const Py_ssize_t rows = b.layout.rows, c0 = n / rows, c1 = (n + m - 1) / rows;
    std::string out(static_cast<std::size_t>((c1 - c0 + 1) * rows) * itemsize, '\0');
    if (n % rows != 0) std::memcpy(out.data(), b.tail.data(), b.tail.size());
    std::memcpy(out.data() + static_cast<std::size_t>(n - c0 * rows) * itemsize, records,
                static_cast<std::size_t>(m) * itemsize);
    return out;
}

// Appends the new records to the dataset the check read, the file opened with HDF5's low level (a third
// of h5py.File's cost) and the dataset handed to _append as h5py's Dataset. When _append wrote just these
// records after the stored ones in the file's own record type, the answer is known without reading it.
void append_known(py::handle self, Build *build, py::handle path, py::handle order_book_id, const py::array &records) {
    py::object h5py = GLOBAL("h5py");
    {
        // gzip 9 of the last chunk costs as much as opening the file: it runs meanwhile
        py::array contiguous = st().np.attr(BW_NAME("ascontiguousarray"))(records);
        const Py_ssize_t n = py::len(build->stored), m = py::len(contiguous);
        if (m > 0 && chunks_writable(*build, n, contiguous)) {
            const auto itemsize = static_cast<std::size_t>(contiguous.itemsize());
            const char *data = static_cast<const char *>(contiguous.data());
            build->prepared_records.assign(data, static_cast<std::size_t>(m) * itemsize);
            build->prepared_chunks = compose_chunks(*build, n, data, m, itemsize);
            try {
                build->prepared = dp::deflate_chunks_later(
                    reinterpret_cast<const unsigned char *>(build->prepared_chunks.data()),
                    build->prepared_chunks.size(), static_cast<std::size_t>(build->layout.rows) * itemsize,
                    build->layout.level);
            } catch (const std::system_error &) {
                // no thread to spare: the append compresses them itself
            }
        }
    }
    // done with the minute-bar file: closed while the chunks are compressed
    if (build->minute_fid && !build->minute_fid.is_none()) {
        py::object fid = std::move(build->minute_fid);
        build->minute_fid = py::none();
        fid.attr(BW_NAME("close"))();
    }
    py::object fid = open_file_id(path, BW_NAME("ACC_RDWR"));
    build->appending = true;
    build->appends = 0;
    build->appended.reset();
    try {
        build->target = open_dataset_id(fid, order_book_id);
        py::object ds = h5py.attr(BW_NAME("Dataset"))(build->target);
        self.attr(BW_NAME("_append"))(ds, records);
    } catch (...) {
        build->appending = false;
        build->target = py::object();
        try {
            fid.attr(BW_NAME("close"))();
        } catch (py::error_already_set &) {
            // the append's error is the one to report
        }
        throw;
    }
    build->appending = false;
    build->target = py::object();
    fid.attr(BW_NAME("close"))();
    py::array stored = build->stored;
    if (build->appends == 1 && build->appended && bw::equals(build->appended->dtype(), stored.dtype())) {
        py::array both = st().np.attr(BW_NAME("concatenate"))(py::make_tuple(stored, *build->appended));
        build->answer = both;
    }
}

void algo_update(py::handle self, py::handle instrument, py::handle start_min, py::handle end_min, py::handle start_date) {
    py::object order_book_id = instrument.attr(BW_NAME("order_book_id"));
    py::object minute_path = self.attr(BW_NAME("_file_map")).attr(BW_NAME("get"))(order_book_id);
    if (minute_path.is_none()) return;
    GLOBAL("user_system_log").attr(BW_NAME("info"))(py::str("正在计算算法单数据，请稍后（{}）.").format(order_book_id));
    const std::int64_t from = py::int_(py::reinterpret_borrow<py::object>(start_date)).cast<std::int64_t>();
    Build *build = build_of(self, order_book_id, start_min, end_min);
    if (build) {
        build->answer.reset();  // the file changes from here on
        if (!build->checked || !bw::equals(build->minute_path, minute_path)) build = nullptr;
    }
    dp::AlgoInput in;
    bool rebuild = false;
    std::vector<py::array> keep;
    py::array rows;
    auto read_minute = [&](py::handle f, py::array index) -> py::object {
        index = native_fields(index);
        const std::size_t n = static_cast<std::size_t>(py::len(index));
        dp::Column dates = require_column(index, "date"), lines = require_column(index, "line_no");
        const std::size_t k0 = dp::lower_bound(dates, n, from);
        rebuild = k0 == 0;
        for (std::size_t k = k0; k < n; ++k) {
            in.day_dates.push_back(dp::int_at(dates, k));
            in.day_lines.push_back(dp::int_at(lines, k));
        }
        if (in.day_dates.empty()) return py::none();
        in.first_row = in.day_lines.front();
        py::object data = open_dataset_id(f, py::str("data"));
        const auto from_row = static_cast<Py_ssize_t>(in.first_row), to_row = dataset_len(data);
        rows = read_rows_direct(data, from_row, to_row);
        return py::none();
    };
    if (build) {
        read_minute(build->minute_fid, build->index);  // the check's open file and its index
    } else {
        with_read_only(minute_path, [&](py::object f) -> py::object {
            return read_minute(f, read_all(open_dataset_id(f, py::str("index"))));
        });
    }
    if (in.day_dates.empty()) return;
    in.n_rows = static_cast<std::size_t>(py::len(rows));
    {
        Field dt = field_of(rows.dtype(), py::str("datetime"));
        if (!dt.found) rows[py::str("datetime")];
        if (dt.num) {
            in.datetime = column(rows, dt);
        } else {
            py::array c = st().np.attr(BW_NAME("ascontiguousarray"))(rows[py::str("datetime")], "<i8");
            keep.push_back(c);
            in.datetime = {static_cast<const char *>(c.data()), 8, dp::Num::i8};
        }
    }
    in.close = value_column(rows, "close", keep);
    in.volume = value_column(rows, "volume", keep);
    in.turnover = value_column(rows, "total_turnover", keep);
    in.high = value_column(rows, "high", keep);
    in.low = value_column(rows, "low", keep);
    in.start_min = py::int_(py::reinterpret_borrow<py::object>(start_min)).cast<std::int64_t>();
    in.end_min = py::int_(py::reinterpret_borrow<py::object>(end_min)).cast<std::int64_t>();
    std::vector<dp::DayFigures> days;
    if (in.n_rows >= kUnlockRows) {
        py::gil_scoped_release unlocked;
        days = dp::window_figures(in);
    } else {
        days = dp::window_figures(in);
    }
    bool any = false;
    for (const auto &d : days) any |= d.any;
    if (!any) return;

    py::object safe_div = GLOBAL("safe_div");
    py::object multiplier = instrument.attr(BW_NAME("contract_multiplier"));
    std::vector<double> vwap(days.size(), 0.0);
    for (std::size_t k = 0; k < days.size(); ++k) {
        const auto &d = days[k];
        if (!d.any) continue;
        if (d.flat) {
            vwap[k] = d.flat_price;
            continue;
        }
        py::object ratio = safe_div(py::float_(d.turnover), py::float_(d.volume));
        PyObject *q = PyNumber_TrueDivide(ratio.ptr(), multiplier.ptr());
        if (!q) bw::throw_pending();
        vwap[k] = py::reinterpret_steal<py::object>(q).cast<double>();
    }
    py::array records = st().np.attr(BW_NAME("empty"))(days.size(), st().algo_dtype);
    const std::ptrdiff_t bad = dp::pack_algo_records(in.day_dates, days, vwap,
                                                     static_cast<dp::AlgoRecord *>(records.mutable_data()));
    if (bad >= 0)
        raise(PyExc_ValueError, py::str("algo window volume of {} on {} cannot be stored as an unsigned integer: {!r}")
                                    .format(order_book_id, in.day_dates[bad], days[bad].volume));

    py::object path = self.attr(BW_NAME("_get_algo_file_path"))(start_min, end_min);
    if (build && !build->stored.is_none() && !rebuild) {
        // the check read the stored records under this lock: no need to read the last one again
        const py::array stored = native_fields(build->stored);
        const Py_ssize_t m = py::len(stored);
        if (m > 0 && dp::int_at(require_column(stored, "date"), static_cast<std::size_t>(m - 1)) < from) {
            append_known(self, build, path, order_book_id, records);
            return;
        }
    }
    with_context(open_h5(path, "a"), [&](py::object f) -> py::object {
        if (contains(f, order_book_id)) {
            py::object ds = f[order_book_id];
            const Py_ssize_t m = py::len(ds);
            // a rebuild replaces everything stored; an incremental start drops what overlaps it
            bool drop = rebuild || m == 0;
            if (!drop) {
                const py::array last = native_fields(read_rows(ds.attr(BW_NAME("id")), m - 1, m));
                drop = dp::int_at(require_column(last, "date"), 0) >= from;
            }
            if (drop) f.attr(BW_NAME("__delitem__"))(order_book_id);
        }
        if (contains(f, order_book_id)) {
            self.attr(BW_NAME("_append"))(f[order_book_id], records);
        } else {
            py::dict kw;
            kw["shape"] = py::make_tuple(py::len(records));
            kw["dtype"] = records.dtype();
            // h5py's guess is one record for a one-day start (a whole read then walks every day's chunk); an
            // append recompresses the last chunk at gzip 9: 7 KB takes 0.5 ms where 28 KB takes 5 ms
            kw["chunks"] = py::make_tuple(kChunkRecords);
            kw["compression"] = "gzip";
            kw["compression_opts"] = 9;
            kw["shuffle"] = false;
            kw["maxshape"] = py::make_tuple(py::none());
            py::object dsid = f.attr(BW_NAME("create_dataset"))(order_book_id, **kw).attr(BW_NAME("id"));
            // gzip 9 of five years' records is 3.5 ms on one core: the chunks are compressed side by side
            if (!write_deflated(dsid, records, kChunkRecords, 9)) {
                py::object all = GLOBAL("h5py").attr(BW_NAME("h5s")).attr(BW_NAME("ALL"));
                dsid.attr(BW_NAME("write"))(all, all, records);
            }
            if (build) build->answer = records;  // a new dataset of exactly these
        }
        return py::none();
    });
}

// Writes the chunks of the records at row n itself when the build knows them (see chunks_writable):
// HDF5 would read and inflate the stored last chunk again to write into it. False when it cannot.
bool write_chunks(Build &b, py::handle dsid, Py_ssize_t n, const py::array &written) {
    if (b.target.ptr() != dsid.ptr() || !chunks_writable(b, n, written)) return false;
    const auto itemsize = static_cast<std::size_t>(written.itemsize());
    const Py_ssize_t m = py::len(written);
    const char *data = static_cast<const char *>(written.data());
    std::vector<std::string> chunks;
    std::optional<std::future<std::vector<std::string>>> prepared = std::move(b.prepared);
    b.prepared.reset();
    if (prepared && b.prepared_records.size() == static_cast<std::size_t>(m) * itemsize &&
        std::memcmp(b.prepared_records.data(), data, b.prepared_records.size()) == 0) {
        py::gil_scoped_release unlocked;
        chunks = prepared->get();
    } else {
        if (prepared) {
            py::gil_scoped_release unlocked;
            prepared->wait();  // other records than those prepared: let go of them first
        }
        b.prepared_chunks = compose_chunks(b, n, data, m, itemsize);
        py::gil_scoped_release unlocked;
        chunks = dp::deflate_chunks(reinterpret_cast<const unsigned char *>(b.prepared_chunks.data()),
                                    b.prepared_chunks.size(), static_cast<std::size_t>(b.layout.rows) * itemsize,
                                    b.layout.level);
    }
    if (chunks.empty()) return false;
    py::object write_chunk = dsid.attr(BW_NAME("write_direct_chunk"));
    const Py_ssize_t first = n / b.layout.rows;
    for (std::size_t i = 0; i < chunks.size(); ++i)
        write_chunk(py::make_tuple((first + static_cast<Py_ssize_t>(i)) * b.layout.rows), py::bytes(chunks[i]));
    return true;
}

void algo_append(py::handle origin, py::handle records) {
    const Py_ssize_t n = py::len(origin.attr(BW_NAME("shape"))) ? origin.attr(BW_NAME("shape"))[py::int_(0)].cast<Py_ssize_t>() : 0;
    const Py_ssize_t m = py::len(records);
    origin.attr(BW_NAME("resize"))(py::make_tuple(n + m));
    if (m == 0) return;
    py::object dsid = origin.attr(BW_NAME("id"));
    py::array written = st().np.attr(BW_NAME("ascontiguousarray"))(records);
    Build *b = current_build;
    if (b && !b->appending) b = nullptr;
    if (!b || !write_chunks(*b, dsid, n, written)) {
        // positions n .. n + m - 1, written through the low level (h5py's slice assignment costs more than
        // the write)
        py::object fspace = dsid.attr(BW_NAME("get_space"))();
        fspace.attr(BW_NAME("select_hyperslab"))(py::make_tuple(n), py::make_tuple(m));
        py::object mspace = GLOBAL("h5py").attr(BW_NAME("h5s")).attr(BW_NAME("create_simple"))(py::make_tuple(m));
        dsid.attr(BW_NAME("write"))(mspace, fspace, written);
    }
    if (b) {
        ++b->appends;
        if (!b->stored.is_none() && n == py::len(b->stored)) b->appended = written;
    }
}

py::object calc_vwap(py::handle, py::handle df, py::handle contract_multiplier) {
    py::object high = df[py::str("high")], low = df[py::str("low")];
    if (bw::truthy(high.attr(BW_NAME("__eq__"))(low).attr(BW_NAME("all"))()) && bw::equals(high.attr(BW_NAME("nunique"))(), py::int_(1)))
        return high.attr(BW_NAME("iloc"))[py::int_(0)];
    py::object ratio = GLOBAL("safe_div")(df[py::str("total_turnover")].attr(BW_NAME("sum"))(), df[py::str("volume")].attr(BW_NAME("sum"))());
    PyObject *q = PyNumber_TrueDivide(ratio.ptr(), contract_multiplier.ptr());
    if (!q) bw::throw_pending();
    return py::reinterpret_steal<py::object>(q);
}

py::object get_bars(py::handle self, py::handle instrument, py::handle start_min, py::handle end_min) {
    py::object order_book_id = instrument.attr(BW_NAME("order_book_id"));
    py::object path = self.attr(BW_NAME("_get_algo_file_path"))(start_min, end_min);
    py::object minute_path = self.attr(BW_NAME("_file_map")).attr(BW_NAME("get"))(order_book_id);
    if (minute_path.is_none() || !bw::truthy(GLOBAL("os").attr(BW_NAME("path")).attr(BW_NAME("exists"))(minute_path)))
        raise(PyExc_RuntimeError,
              py::str("算法单异常：分钟线数据不存在，请更新数据 tovik update-data --minbar {}").format(order_book_id));
    try {
        return with_context(GLOBAL("FileLock")(add(path, py::str(".lock"))), [&](py::object) -> py::object {
            Build build;
            build.self = self.ptr();
            build.order_book_id = order_book_id;
            build.start_min = py::reinterpret_borrow<py::object>(start_min);
            build.end_min = py::reinterpret_borrow<py::object>(end_min);
            build.outer = current_build;
            current_build = &build;
            struct Restore {
                Build *outer;
                ~Restore() { current_build = outer; }
            } restore{build.outer};
            py::object start = self.attr(BW_NAME("_get_update_start_date"))(order_book_id, start_min, end_min);
            if (!start.is_none()) {
                build.answer.reset();  // only what the update itself knows stands
                self.attr(BW_NAME("_update"))(instrument, start_min, end_min, start);
            }
            if (build.answer) return py::object(*build.answer);
            py::dict kw;
            kw["mode"] = "r";
            return with_context(GLOBAL("h5_file")(path, **kw), [&](py::object f) -> py::object {
                return read_all(open_dataset(f, order_book_id));
            });
        });
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError) && !e.matches(GLOBAL("Timeout"))) throw;
        py::raise_from(e, PyExc_OSError,
                       (std::string("算法单文件更新失败，请检查文件是否被占用: ") + py::str(path).cast<std::string>()).c_str());
        bw::throw_pending();
    }
}

// ---- opening-auction volumes

void require(py::handle value, PyObject *type, const char *what, const char *type_name) {
    if (!PyObject_IsInstance(value.ptr(), type))
        raise(PyExc_TypeError, std::string(what) + " must be a " + type_name + ", not " + Py_TYPE(value.ptr())->tp_name);
}

bool permission_denied(const py::error_already_set &e) {
    return e.matches(GLOBAL("polmexc").attr("share").attr("errors").attr("PermissionDenied"));
}

void auction_init(py::handle self, py::handle path, py::handle end_date) {
    require(path, reinterpret_cast<PyObject *>(&PyUnicode_Type), "auto_update_bundle_path", "str");
    py::object env = GLOBAL("Environment").attr("get_instance")();
    if (!bw::truthy(env.attr("polmexc_init"))) {
        self.attr("init") = false;
        return;
    }
    try {
        py::object today = GLOBAL("datetime").attr("date").attr("today");
        GLOBAL("polmexc").attr("get_open_auction_info")("000001.XSHE", today(), today());
        self.attr("init") = true;
        py::dict kw;
        kw["path"] = path;
        kw["filename"] = "open_auction_volume.h5";
        kw["api"] = self.attr("get_open_auction_info");
        py::list fields;
        fields.append("volume");
        kw["fields"] = fields;
        kw["end_date"] = end_date;
        self.attr("_auto_update_bundle_module") = GLOBAL("AutomaticUpdateBundle")(**kw);
    } catch (py::error_already_set &e) {
        if (!permission_denied(e)) throw;
        GLOBAL("user_system_log").attr("warn")(GLOBAL("_")(
            "Polmexc does not have permission to obtain open auction info data, daily bundle will be used for calculation."));
        self.attr("init") = false;
    }
}

py::object get_open_auction_volume(py::handle self, py::handle instrument, py::handle dt) {
    py::object data = self.attr(BW_NAME("_auto_update_bundle_module")).attr(BW_NAME("get_data"))(instrument, dt);
    if (data.is_none() || py::len(data) == 0) return py::int_(0);
    return data[py::str("volume")];
}

py::object get_open_auction_info(py::handle, py::handle order_book_id, py::handle start_date, py::handle end_date,
                                 py::handle fields) {
    require(order_book_id, reinterpret_cast<PyObject *>(&PyUnicode_Type), "order_book_id", "str");
    require(fields, reinterpret_cast<PyObject *>(&PyList_Type), "fields", "list");
    py::object df = GLOBAL("polmexc").attr("get_open_auction_info")(order_book_id, start_date, end_date, fields);
    if (df.is_none() || bw::truthy(df.attr("empty"))) return py::none();
    py::object env = GLOBAL("Environment").attr("get_instance")();
    py::object instrument = env.attr("get_instrument")(order_book_id);
    py::object source = env.attr("data_proxy").attr("_data_source");
    py::object trading_dt = source.attr("batch_get_trading_date")(df.attr("loc")[order_book_id].attr("index"));
    py::object trading_dates = source.attr("get_trading_dates")(start_date, end_date);
    if (py::len(trading_dt) == py::len(trading_dates)) return df;
    py::object missing = py::set(trading_dates).attr("difference")(py::set(trading_dt));
    py::object pd = GLOBAL("pd"), np = st().np;
    py::dict hours;
    hours["hours"] = 9;
    py::object completion_dt = add(pd.attr("DatetimeIndex")(py::list(missing)), pd.attr("Timedelta")(**hours));
    py::object arr = df.attr("to_records")();
    py::object arr_zero = np.attr("zeros")(py::len(completion_dt), arr.attr("dtype"));
    arr_zero[py::str("datetime")] = completion_dt;
    arr_zero[py::str("order_book_id")] = instrument.attr("order_book_id");
    py::object all = np.attr("concatenate")(py::make_tuple(arr, arr_zero));
    all.attr("sort")();
    py::list keys;
    keys.append("order_book_id");
    keys.append("datetime");
    return pd.attr("DataFrame")(all).attr("set_index")(keys);
}

// ---- futures trading parameters

std::vector<long> version_parts(const std::string &text) {
    std::vector<long> parts;
    std::size_t i = 0;
    while (i <= text.size()) {
        std::size_t j = text.find('.', i);
        if (j == std::string::npos) j = text.size();
        long v = 0;
        // a number past the range of long is only compared with small ones: it stays at the largest long
        for (std::size_t k = i; k < j && text[k] >= '0' && text[k] <= '9'; ++k)
            v = v > (LONG_MAX - 9) / 10 ? LONG_MAX : v * 10 + (text[k] - '0');
        parts.push_back(v);
        i = j + 1;
    }
    return parts;
}

bool older_than(const std::string &version, std::vector<long> wanted) {
    std::vector<long> have = version_parts(version);
    const std::size_t n = std::max(have.size(), wanted.size());
    have.resize(n, 0);
    wanted.resize(n, 0);
    return have < wanted;
}

void ftp_init(py::handle self, py::handle path, py::handle end_date, py::handle custom_future_info) {
    require(path, reinterpret_cast<PyObject *>(&PyUnicode_Type), "auto_update_bundle_path", "str");
    require(custom_future_info, reinterpret_cast<PyObject *>(&PyDict_Type), "custom_future_info", "dict");
    py::object env = GLOBAL("Environment").attr("get_instance")();
    self.attr("_env") = env;
    if (!bw::truthy(env.attr("polmexc_init"))) {
        self.attr("init") = false;
        return;
    }
    py::object polmexc = GLOBAL("polmexc");
    py::object translate = GLOBAL("_");
    if (older_than(py::str(polmexc.attr("__version__")), {2, 11, 12}))
        GLOBAL("user_system_log").attr("warning")(translate(
            "Orvanta already supports backtesting using futures historical margins and rates, please upgrade "
            "Polmexc to version 2.11.12 and above to use it"));
    try {
        polmexc.attr("futures").attr("get_trading_parameters")("A2401");
        self.attr("init") = true;
        py::dict kw;
        kw["path"] = path;
        kw["filename"] = "futures_trading_parameters.h5";
        kw["api"] = self.attr("get_trading_parameters");
        kw["fields"] = GLOBAL("FUTURES_TRADING_PARAMETERS_FIELDS");
        kw["end_date"] = end_date;
        kw["start_date"] = 20100401;
        self.attr("_auto_update_bundle_module") = GLOBAL("AutomaticUpdateBundle")(**kw);
        self.attr("_custom_data") = custom_future_info;
    } catch (py::error_already_set &e) {
        if (!permission_denied(e)) throw;
        GLOBAL("user_system_log").attr("warning")(translate(
            "Polmexc does not have permission to obtain futures histrical trading parameters, "
            "\"config.base.futures_time_series_trading_parameters\" will be disabled."));
        self.attr("init") = false;
    }
}

py::object get_futures_trading_parameters(py::handle self, py::handle instrument, py::handle dt) {
    py::object data = self.attr(BW_NAME("_auto_update_bundle_module")).attr(BW_NAME("get_data"))(instrument, dt);
    py::object order_book_id = instrument.attr(BW_NAME("order_book_id"));
    if (data.is_none()) {
        py::str text = py::str(std::string("{}'s trading parameters are abnormal on {}, the lastst parameters will be "
                                           "used for calculations.\nPlease contract Bellwarth to repair: ") +
                               kSupportPhone)
                           .format(order_book_id, dt);
        GLOBAL("user_system_log").attr(BW_NAME("warn"))(GLOBAL("_")(text));
        return py::none();
    }
    py::object custom = self.attr(BW_NAME("_custom_data"));
    if (bw::truthy(custom)) {
        py::object entry = custom.attr(BW_NAME("get"))(order_book_id);
        if (!bw::truthy(entry)) entry = custom.attr(BW_NAME("get"))(instrument.attr(BW_NAME("underlying_symbol")));
        // the bundle may hand out its stored record: overrides go into a copy
        if (bw::truthy(entry)) data = self.attr(BW_NAME("_set_custom_info"))(GLOBAL("copy").attr(BW_NAME("copy"))(data), entry);
    }
    return self.attr(BW_NAME("_to_namedtuple"))(data);
}

py::object set_custom_info(py::handle, py::handle data, py::handle custom_info) {
    require(custom_info, reinterpret_cast<PyObject *>(&PyDict_Type), "custom_info", "dict");
    py::object fields = GLOBAL("FUTURES_TRADING_PARAMETERS_FIELDS");
    py::object by_money = GLOBAL("COMMISSION_TYPE").attr(BW_NAME("BY_MONEY"));
    for (auto item : py::reinterpret_borrow<py::dict>(custom_info)) {
        // keys of other readers of the custom futures info are not parameters
        if (!contains(fields, item.first)) continue;
        if (bw::equals(item.first, py::str("commission_type")))
            data[item.first] = bw::equals(item.second, by_money) ? 0 : 1;
        else
            data[item.first] = item.second;
    }
    return py::reinterpret_borrow<py::object>(data);
}

py::object to_namedtuple(py::handle self, py::handle arr) {
    py::dict d;
    for (py::handle name : arr.attr(BW_NAME("dtype")).attr(BW_NAME("names"))) d[name] = arr[name];
    d.attr(BW_NAME("pop"))("trading_dt");
    d["commission_type"] = self.attr(BW_NAME("COMMISSION_TYPE_MAP"))[d["commission_type"]];
    return GLOBAL("FuturesTradingParameters")(**d);
}

py::list parameter_fields() {
    py::list f;
    for (const char *n : {"long_margin_ratio", "short_margin_ratio", "commission_type", "open_commission",
                          "close_commission", "close_commission_today"})
        f.append(n);
    return f;
}

py::object get_trading_parameters(py::handle self, py::handle order_book_id, py::handle start_date, py::handle end_date,
                                  py::handle) {
    require(order_book_id, reinterpret_cast<PyObject *>(&PyUnicode_Type), "order_book_id", "str");
    py::object df;
    if (contains(order_book_id, py::str("88"))) {
        df = self.attr("_get_trading_parameters_of_continuous")(order_book_id, start_date, end_date);
    } else {
        py::dict kw;
        kw["fields"] = parameter_fields();
        df = GLOBAL("polmexc").attr("futures").attr("get_trading_parameters")(order_book_id, start_date, end_date, **kw);
    }
    if (df.is_none() || py::len(df) == 0) return py::none();
    py::object pd = GLOBAL("pd"), np = st().np;
    df = df.attr("reset_index")();
    py::dict hours;
    hours["hours"] = 15;
    df[py::str("trading_date")] = add(df[py::str("trading_date")], pd.attr("Timedelta")(**hours));
    py::list keys;
    keys.append("order_book_id");
    keys.append("trading_date");
    py::object records = df.attr("set_index")(keys).attr("to_records")();
    py::object arr = np.attr("zeros")(py::len(records), self.attr("futures_trading_parameters_dtype"));
    arr[py::str("order_book_id")] = order_book_id;
    const char *pairs[][2] = {{"trading_date", "trading_date"},
                              {"long_margin_ratio", "long_margin_ratio"},
                              {"short_margin_ratio", "short_margin_ratio"},
                              {"open_commission_ratio", "open_commission"},
                              {"close_commission_ratio", "close_commission"},
                              {"close_commission_today_ratio", "close_commission_today"}};
    for (auto &p : pairs) arr[py::str(p[0])] = records[py::str(p[1])];
    py::object by_volume = records[py::str("commission_type")].attr("__eq__")("by_volume");
    py::object ct = arr[py::str("commission_type")];
    np.attr("add")(ct, by_volume, py::arg("out") = ct, py::arg("casting") = "unsafe");
    return pd.attr("DataFrame")(arr).attr("set_index")(keys);
}

py::object trading_parameters_of_continuous(py::handle self, py::handle order_book_id, py::handle start_date,
                                            py::handle end_date) {
    py::object underlying = self.attr("_env").attr("get_instrument")(order_book_id).attr("underlying_symbol");
    py::object polmexc = GLOBAL("polmexc");
    py::object dominant = polmexc.attr("futures").attr("get_dominant")(underlying, start_date, end_date);
    py::object pd = GLOBAL("pd");
    if (dominant.is_none() || py::len(dominant) == 0) return py::none();
    py::list days(dominant.attr("index"));
    py::list contracts(dominant.attr("tolist")());
    struct Run {
        py::object contract, start, end;
    };
    std::vector<Run> runs;
    Run cur{contracts[0], days[0], days[0]};
    const std::size_t n = static_cast<std::size_t>(py::len(days));
    for (std::size_t i = 0; i < n; ++i) {
        py::object day = days[i], contract = contracts[i];
        if (!bw::equals(contract, cur.contract)) {
            runs.push_back(cur);
            cur = Run{contract, day, day};
        }
        cur.end = day;
        if (i + 1 == n) runs.push_back(cur);
    }
    py::list frames;
    py::object get = polmexc.attr("futures").attr("get_trading_parameters");
    for (const Run &r : runs) {
        py::dict kw;
        kw["fields"] = parameter_fields();
        py::object part = get(r.contract, r.start, r.end, **kw);
        if (!part.is_none()) frames.append(part);
    }
    // one concat of what came back: pandas warns when an empty frame takes part
    if (py::len(frames) == 0) return pd.attr("DataFrame")();
    if (py::len(frames) == 1) return frames[0];
    return pd.attr("concat")(frames);
}

py::list tick_dtypes(bool with_scale) {
    py::list out;
    auto add_field = [&](const std::string &name, const char *type, int scale) {
        if (with_scale)
            out.append(py::make_tuple(name, type, scale));
        else
            out.append(py::make_tuple(name, type));
    };
    for (const char *f : {"date", "time"}) add_field(f, "<u4", 1);
    for (const char *f : {"last", "high", "low"}) add_field(f, "<f8", 10000);
    for (const char *f : {"volume", "open_interest", "total_turnover"}) add_field(f, "<f8", 1);
    for (int i = 1; i <= 5; ++i)
        for (const char *side : {"a", "b"}) add_field(side + std::to_string(i), "<f8", 10000);
    for (int i = 1; i <= 5; ++i)
        for (const char *side : {"a", "b"}) add_field(side + std::to_string(i) + "_v", "<f8", 1);
    return out;
}

}  // namespace

BW_MODULE(local_depot, m) {
    m.doc() = "Local data stores of backtests: minute bars, ticks, algo windows, opening-auction volumes and "
              "futures trading parameters.";
    py::module_::import("hdf5plugin");  // registers its compression filters with HDF5
    py::object np = py::module_::import("numpy");
    py::object dtype_map = bw::from_import("orvanta_mod_bellwarth_data.data_sources.utils", "DTYPE_MAP");

    // names looked up at call time: tests and callers may replace them here
    m.attr("os") = py::module_::import("os");
    m.attr("glob") = py::module_::import("glob");
    m.attr("copy") = py::module_::import("copy");
    m.attr("datetime") = py::module_::import("datetime");
    m.attr("np") = np;
    m.attr("pd") = py::module_::import("pandas");
    m.attr("h5py") = py::module_::import("h5py");
    m.attr("polmexc") = py::module_::import("polmexc");
    m.attr("FileLock") = bw::import_name("filelock", "FileLock");
    m.attr("Timeout") = bw::import_name("filelock", "Timeout");
    m.attr("Environment") = bw::import_name("orvanta.environment", "Environment");
    m.attr("ALGO") = bw::import_name("orvanta.const", "ALGO");
    m.attr("COMMISSION_TYPE") = bw::import_name("orvanta.const", "COMMISSION_TYPE");
    m.attr("h5_file") = bw::import_name("orvanta.data.storages", "h5_file");
    m.attr("AutomaticUpdateBundle") = bw::import_name("orvanta.data.storages", "AutomaticUpdateBundle");
    m.attr("FuturesTradingParameters") = bw::import_name("orvanta.data.storages", "FuturesTradingParameters");
    m.attr("safe_div") = bw::import_name("orvanta.utils", "safe_div");
    m.attr("_") = bw::import_name("orvanta.utils.i18n", "gettext");
    m.attr("system_log") = bw::import_name("orvanta.utils.logger", "system_log");
    m.attr("user_system_log") = bw::import_name("orvanta.utils.logger", "user_system_log");
    py::object lru = bw::import_name("orvanta.utils.functools", "lru_cache");
    m.attr("DTYPE_MAP") = dtype_map;
    m.attr("SUPPORT_TELEPHONE") = py::str(kSupportPhone);

    py::list ftp_fields;
    for (const char *n : {"long_margin_ratio", "short_margin_ratio", "commission_type", "open_commission_ratio",
                          "close_commission_ratio", "close_commission_today_ratio"})
        ftp_fields.append(n);
    m.attr("FUTURES_TRADING_PARAMETERS_FIELDS") = ftp_fields;

    py::list tick_fields = tick_dtypes(true), tick_pairs = tick_dtypes(false);
    py::list names;
    for (py::handle t : tick_pairs) names.append(t[py::int_(0)]);
    py::tuple field_names(names);
    py::dict algo_spec;
    algo_spec["names"] = py::make_tuple("date", "VWAP", "TWAP", "volume");
    algo_spec["formats"] = py::make_tuple("<u4", "<f8", "<f8", "<u8");
    algo_spec["offsets"] = py::make_tuple(0, 4, 12, 20);
    algo_spec["itemsize"] = 28;
    bw::init_state<State>(State{m, {}, {}, np, dtype_map, np.attr("dtype")(tick_pairs), np.attr("dtype")(algo_spec),
                                py::tuple(tick_fields), field_names, {}, py::object()});

    m.attr("lru_cache") = lru;
    m.attr("date_to_number") = lru(1024)(bw::function<&date_to_number>(
        m, "date_to_number", "(dt)", "The date number YYYYMMDD of a date or date-time (its date part), an int."));
    m.attr("time_to_number") = lru(1024)(bw::function<&time_to_number>(
        m, "time_to_number", "(dt)",
        "The time number HHMMSSmmm of a time or date-time (its time of day), a float: the microseconds add\n"
        "microsecond / 1000."));

    py::object abstract = bw::ClassBuilder(m, "AbstractMinBarStore", py::tuple(), "The operations of a minute-bar store.")
        .def<&not_implemented>("get_minute_bar", "(self, order_book_id, date, fields)", "One trading day's 1-minute bars.")
        .def<&not_implemented_2>("get_date_range", "(self, order_book_id)", "The first and last date number of the bars.")
        .def<&not_implemented_3>("get_empty", "(self, fields, instrument_type)", "An empty bar array of the fields.")
        .finish();

    bw::ClassBuilder(m, "H5MinBarStore", py::make_tuple(abstract),
                     "Minute bars of the per-instrument HDF5 files anywhere under a directory tree.")
        .attr("__init__", minbar_init_object(m, dtype_map,
                                             "Walks the tree once and maps every file name to its path (the deepest, "
                                             "last listed wins).\n\n"
                                             "dtypes_map defaults to DTYPE_MAP, the package's table as it was at import."))
        .def_memo<&minbar_file_path>("_get_h5_file_path", py::int_(1024), "(self, order_book_id)",
                                     "The path of \"<id>.h5\", else \"<id>-sample.h5\"; RuntimeError when neither exists.")
        .def_memo<&minbar_index>("_get_index", py::none(), "(self, order_book_id)", "The whole \"index\" dataset.")
        .def_memo<&get_empty_memo>("_get_empty", py::none(), "(self, fields, instrument_type)",
                                   "get_empty with the fields as a tuple.")
        .def<&get_minute_bar>(
            "get_minute_bar", "(self, order_book_id, date, fields)",
            "The bars of one trading day (a date number): limit_up and limit_down first (NaN unless read),\n"
            "then the fields asked for (all columns for None or empty); the plain array of a single field;\n"
            "None without a file or without that day.")
        .def<&minbar_read_rows>("_read_rows", "(self, order_book_id, start, stop)",
                                "Rows [start, stop) of the instrument's \"data\" as stored; stop -1 reads to the end.")
        .def<&get_date_range>("get_date_range", "(self, order_book_id)",
                              "(first, last) date number of the bars; (19800101, 19800101) without a file.")
        .def<&get_empty>("get_empty", "(self, fields, instrument_type)",
                         "A zero-length array of exactly the fields asked for; None when the type lacks one.")
        .finish();

    bw::ClassBuilder(m, "H5TicksLoader", py::tuple(), "One trading day of ticks from the per-instrument HDF5 tick files.")
        .attr("DISH_COUNT", py::int_(5))
        .attr("FIELDS", tick_fields)
        .attr("DTYPES", tick_pairs)
        .attr("COLUMNS", fresh_names())
        .init<&ticks_init>("(self, h5_tick_path)", "Keeps the tick directory.")
        .def_memo<&tick_file_path>("_get_h5_file_path", py::int_(1024), "(self, order_book_id)",
                                   "The path of \"<id>.h5\", else \"<id>-sample.h5\" in the tick directory; RuntimeError\n"
                                   "when neither exists (or the id is no plain file name).")
        .def_memo<&get_ticks_by_date>("get_ticks_by_date", py::int_(1024), "(self, order_book_id, date)",
                                      "The tick record array of a day, prices unscaled; None when the file lacks the day.")
        .finish();

    bw::ClassBuilder(m, "PolmexTicksLoader", py::tuple(), "One trading day of ticks from the data service.")
        .attr("DISH_COUNT", py::int_(5))
        .attr("DTYPES", tick_dtypes(false))
        .attr("FIELD_NAMES", fresh_names())
        .init<&polmex_init>("(self)", "Starts on the raw request.")
        .def<&polmex_ticks_by_date>("get_ticks_by_date", "(self, order_book_id, date)",
                                    "The day's tick record array or None; after the raw request's first failure this\n"
                                    "loader asks get_ticks_by_api for good.")
        .def<&get_data_by_client>("get_data_by_client", "(self, order_book_id, date)",
                                  "The day's ticks from the raw \"get_tickbar\" request; None for an empty answer.")
        .def<&get_ticks_by_api>("get_ticks_by_api", "(self, order_book_id, date)",
                                "The day's ticks from polmexc.get_price(..., \"tick\"); None when it answers None.")
        .finish();

    py::dict algo_types;
    algo_types["date"] = "<u4";
    algo_types["VWAP"] = "<f8";
    algo_types["TWAP"] = "<f8";
    algo_types["volume"] = "<u8";
    bw::ClassBuilder(m, "AlgoStore", py::tuple(),
                     "Per-day VWAP, TWAP and volume of intraday windows, kept in one HDF5 file per window.")
        .attr("DTYPES", algo_types)
        .init<&algo_init>("(self, path, min_path)",
                          "Creates the store directory and maps every minute-bar file under min_path by its id.")
        .def_memo<&get_bars>("get_bars", py::int_(1024), "(self, instrument, start_min, end_min)",
                             "The instrument's algo day records of the window (HHMM to HHMM), brought up to date under\n"
                             "the window file's lock.")
        .def<&algo_file_path>("_get_algo_file_path", "(self, start_min, end_min)", "The window's algo file path.")
        .def<&update_start_date>("_get_update_start_date", "(self, order_book_id, start_min, end_min)",
                                 "The date number to compute from, or None when the records are complete.")
        .def<&algo_update>("_update", "(self, instrument, start_min, end_min, update_start_date)",
                           "Computes the records from update_start_date on and stores them.")
        .def_static<&algo_append>("_append", "(origin, new)", "Appends records to a resizable dataset.")
        .def<&calc_vwap>("_calc_vwap", "(self, df, contract_multiplier)", "The VWAP of one day's window bars.")
        .finish();

    bw::ClassBuilder(m, "OpenAuctionVolumeStore", py::tuple(),
                     "Opening-auction volumes from the bundle \"open_auction_volume.h5\".")
        .init<&auction_init>("(self, auto_update_bundle_path, end_date)",
                             "Probes the data service; init tells whether the store can be used.")
        .def<&get_open_auction_volume>("get_open_auction_volume", "(self, instrument, dt)",
                                       "The opening-auction volume of the day; 0 when the bundle has none.")
        .def<&get_open_auction_info>("get_open_auction_info", "(self, order_book_id, start_date, end_date, fields)",
                                     "The service's opening-auction rows, completed with zero rows at 09:00 of missing\n"
                                     "trading days; None when the service has none.")
        .finish();

    py::dict commission_map;
    commission_map[py::int_(0)] = m.attr("COMMISSION_TYPE").attr("BY_MONEY");
    commission_map[py::int_(1)] = m.attr("COMMISSION_TYPE").attr("BY_VOLUME");
    py::list ftp_dtype;
    ftp_dtype.append(py::make_tuple("order_book_id", "O"));
    ftp_dtype.append(py::make_tuple("trading_date", "datetime64[ns]"));
    for (const char *n : {"long_margin_ratio", "short_margin_ratio", "commission_type", "open_commission_ratio",
                          "close_commission_ratio", "close_commission_today_ratio"})
        ftp_dtype.append(py::make_tuple(n, "<f8"));
    bw::ClassBuilder(m, "FuturesTradingParametersStore", py::tuple(),
                     "Futures margins and commissions by day from the bundle \"futures_trading_parameters.h5\".")
        .attr("COMMISSION_TYPE_MAP", commission_map)
        .attr("futures_trading_parameters_dtype", np.attr("dtype")(ftp_dtype))
        .init<&ftp_init>("(self, auto_update_bundle_path, end_date, custom_future_info)",
                         "Probes the data service; init tells whether the store can be used.")
        .def_memo<&get_futures_trading_parameters>("get_futures_trading_parameters", py::int_(128), "(self, instrument, dt)",
                                                   "The parameters of the day with the user's overrides; None (and a\n"
                                                   "warning) when the bundle has none.")
        .def<&set_custom_info>("_set_custom_info", "(self, data, custom_info)", "Writes overrides into the record.")
        .def<&to_namedtuple>("_to_namedtuple", "(self, arr)", "The record as FuturesTradingParameters.")
        .def<&get_trading_parameters>("get_trading_parameters", "(self, order_book_id, start_date, end_date, fields=None)",
                                      "The bundle's rows of the span, or None.")
        .def<&trading_parameters_of_continuous>("_get_trading_parameters_of_continuous",
                                                "(self, order_book_id, start_date, end_date)",
                                                "The dominant contracts' parameters of the span, joined; None without any.")
        .finish();
}
