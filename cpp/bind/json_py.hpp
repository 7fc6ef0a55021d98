// JSON documents to Python objects, natively: the decoder of the feed's records and payloads.
//
// API (include "bind/json_py.hpp"; everything is inline, call with the GIL held):
//
//   py::object bw::json_loads(std::string_view utf8);
//   py::object bw::json_loads(py::handle data);      // bytes, bytearray or str
//       One JSON document to dict / list / str / int / float / True / False / None.
//       The answer, or the exception raised, is exactly that of `json.loads(data.decode("utf-8"))`
//       (of `json.loads(data)` for a str):
//         - strict UTF-8: invalid bytes raise UnicodeDecodeError;
//         - invalid JSON raises json.JSONDecodeError (msg, doc, pos, lineno, colno as Python gives them);
//           both are ValueError subclasses;
//         - integers are exact at any size; beyond sys.get_int_max_str_digits() digits they raise ValueError;
//         - floats are correctly rounded; NaN, Infinity, -Infinity are accepted; 1e400 gives inf;
//         - escapes, surrogate pairs and lone surrogates as Python keeps them; duplicate keys keep the
//           last value (at the place of the first);
//         - nesting deeper than kJsonMaxDepth goes to Python's own reader, which decides (a result or
//           RecursionError); the C stack is never at risk.
//       Errors and rare inputs are handed to Python's `json.loads`, so messages match to the letter.
//
//   bw::JsonDecoder decoder;                         // for many documents in a row (a list reply)
//   py::object decoder.loads(std::string_view utf8);
//   py::object decoder.loads(py::handle data);
//       Same answers as json_loads; keeps its buffers between documents. One loads at a time per object:
//       Python code that runs during a decode (a __del__ during a collection) must not reuse the same
//       decoder (json_loads guards against that itself).
//
// Object keys of up to 32 ASCII bytes come from a process-wide cache of interned str objects (records of a
// feed repeat the same few keys), so equal keys of different documents are often the same object, and the
// same as the names in code; nothing else is shared: every container returned is new and belongs to the
// caller.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_parse.hpp"

namespace bw {

namespace py = pybind11;

// Deeper documents go to Python's reader, whose recursion limit (1000 by default) then applies.
inline constexpr std::size_t kJsonMaxDepth = 200;

namespace json_detail {

// The text of an ASCII str `s` of text.size() characters equals `text`.
inline bool same_text(PyObject *s, std::string_view text) {
    const char *data = static_cast<const char *>(PyUnicode_DATA(s));
    return text.size() < 16 ? core::json::detail::same_short(data, text.data(), text.size())
                            : std::memcmp(data, text.data(), text.size()) == 0;
}

// Short ASCII keys seen before, as ready str objects (hash already computed): a small set-associative cache,
// as the records of a feed repeat the same few keys.
class KeyTable {
  public:
    static constexpr std::size_t kMaxKeyLength = 32;

    // A new reference, or nullptr with a Python error set. `text` is ASCII.
    PyObject *get(std::string_view text) {
        PyObject **set = sets_[bucket(text)];
        for (std::size_t way = 0; way < kWays; ++way) {
            PyObject *s = set[way];
            if (s != nullptr && static_cast<std::size_t>(PyUnicode_GET_LENGTH(s)) == text.size() &&
                same_text(s, text))
                return Py_NewRef(s);
        }
        PyObject *s = PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127);
        if (s == nullptr) return nullptr;
        std::memcpy(PyUnicode_DATA(s), text.data(), text.size());
        // interned: lookups with the names of code (constants, attribute names) then match by identity
        PyUnicode_InternInPlace(&s);
        if (PyObject_Hash(s) == -1) {
            Py_DECREF(s);
            return nullptr;
        }
        // the newest key first; the oldest of the set leaves
        Py_XDECREF(set[kWays - 1]);
        std::memmove(set + 1, set, (kWays - 1) * sizeof(PyObject *));
        set[0] = Py_NewRef(s);
        return s;
    }

  private:
    // Sets of four: the thirty-odd keys of a feed's records would share some slot of a table of one key per
    // slot (two of the tick keys did), and each record would then make those keys anew.
    static constexpr int kSetBits = 8;
    static constexpr std::size_t kSets = std::size_t{1} << kSetBits, kWays = 4;

    // The length and the first and last bytes: what tells a feed's few keys apart, without a loop.
    static std::size_t bucket(std::string_view text) {
        const std::size_t n = text.size();
        std::uint64_t h = n;
        if (n >= 8) {
            std::uint64_t head, tail;
            std::memcpy(&head, text.data(), 8);
            std::memcpy(&tail, text.data() + n - 8, 8);
            h ^= head * 0x9E3779B97F4A7C15ull ^ tail;
        } else if (n >= 4) {
            std::uint32_t head, tail;
            std::memcpy(&head, text.data(), 4);
            std::memcpy(&tail, text.data() + n - 4, 4);
            h ^= (head | static_cast<std::uint64_t>(tail) << 32) * 0x9E3779B97F4A7C15ull;
        } else if (n > 0) {
            const auto byte = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(text[i])); };
            h ^= (byte(0) << 8 | byte(n / 2) << 16 | byte(n - 1) << 24) * 0x9E3779B97F4A7C15ull;
        }
        h *= 0x9E3779B97F4A7C15ull;
        return static_cast<std::size_t>(h >> (64 - kSetBits));
    }
    PyObject *sets_[kSets][kWays] = {};
};

inline KeyTable &key_table() {
    static KeyTable *table = new KeyTable();  // never destroyed: it holds Python objects
    return *table;
}

inline PyObject *make_str(std::string_view text, core::json::StringKind kind) {
    const auto n = static_cast<Py_ssize_t>(text.size());
    switch (kind) {
        case core::json::StringKind::ascii: {
            PyObject *s = PyUnicode_New(n, 127);
            if (s != nullptr) std::memcpy(PyUnicode_DATA(s), text.data(), text.size());
            return s;
        }
        case core::json::StringKind::utf8: return PyUnicode_DecodeUTF8(text.data(), n, nullptr);
        default: return PyUnicode_DecodeUTF8(text.data(), n, "surrogatepass");
    }
}

// The keys of the last object built, in order; once an object repeats them, a dict of them (values None) to
// copy. Records of a feed share their keys, and a copy of a dict of the right size with the keys in place is
// cheaper than inserting them one by one into a growing dict; the values are then replaced in place, so the
// order is that of the keys as read.
class Shape {
  public:
    Shape() = default;
    Shape(const Shape &) = delete;
    Shape &operator=(const Shape &) = delete;
    Shape(Shape &&other) noexcept : keys_(std::move(other.keys_)), dict_(std::exchange(other.dict_, nullptr)) {
        other.keys_.clear();
    }
    Shape &operator=(Shape &&other) noexcept {
        if (this != &other) {
            reset();
            keys_ = std::move(other.keys_);
            other.keys_.clear();
            dict_ = std::exchange(other.dict_, nullptr);
        }
        return *this;
    }
    ~Shape() { reset(); }

    // items: n (key, value) pairs
    bool matches(PyObject *const *items, std::size_t n) const {
        if (n != keys_.size()) return false;
        for (std::size_t i = 0; i < n; ++i)
            if (items[2 * i] != keys_[i]) return false;
        return true;
    }

    // The shape's key at `position` when it reads as `text` (ASCII), else nullptr: the keys of a record like
    // the last come in its order, so each is told by one comparison. Borrowed.
    PyObject *key_at(std::size_t position, std::string_view text) const {
        if (position >= keys_.size()) return nullptr;
        PyObject *k = keys_[position];
        if (!PyUnicode_IS_COMPACT_ASCII(k) || static_cast<std::size_t>(PyUnicode_GET_LENGTH(k)) != text.size() ||
            !same_text(k, text))
            return nullptr;
        return k;
    }

    // A new dict of the shape's keys, values None; nullptr with a Python error set.
    PyObject *copy() {
        if (dict_ == nullptr && !make_template()) return nullptr;
        return PyDict_Copy(dict_);
    }

    // Keys of distinct value only (a dict of them has n entries).
    void remember(PyObject *const *items, std::size_t n) {
        reset();
        keys_.reserve(n);
        for (std::size_t i = 0; i < n; ++i) keys_.push_back(Py_NewRef(items[2 * i]));
    }

    void reset() {
        for (PyObject *k : keys_) Py_DECREF(k);
        keys_.clear();
        Py_CLEAR(dict_);
    }

  private:
    // Readers add keys to some records (the four plural quote keys of ticks and snapshots), and a dict whose
    // table is full grows on the first: the template holds as many spare keys taken out again. A copy keeps
    // the template's table, so it has room for them; what it holds is only the shape's keys, in order.
    static constexpr int kSpareKeys = 4;

    bool make_template() {
        py::object dict = py::reinterpret_steal<py::object>(PyDict_New());
        if (!dict) return false;
        for (PyObject *k : keys_)
            if (PyDict_SetItem(dict.ptr(), k, Py_None) < 0) return false;
        std::vector<py::object> spares;
        // PyDict_Copy clones the table only while at least two thirds of its entries are live; a small
        // shape with spares would be copied key by key instead, into a table without the room
        const std::size_t spare_keys = keys_.size() * 3 >= (keys_.size() + kSpareKeys) * 2 ? kSpareKeys : 0;
        for (int i = 1; spares.size() < spare_keys; ++i) {
            // texts no key of the shape has
            py::object spare = py::reinterpret_steal<py::object>(PyUnicode_FromFormat("\x01%d", i));
            if (!spare) return false;
            const int taken = PyDict_Contains(dict.ptr(), spare.ptr());
            if (taken < 0) return false;
            if (taken == 1) continue;
            if (PyDict_SetItem(dict.ptr(), spare.ptr(), Py_None) < 0) return false;
            spares.push_back(std::move(spare));
        }
        for (const py::object &spare : spares)
            if (PyDict_DelItem(dict.ptr(), spare.ptr()) < 0) return false;
        dict_ = dict.release().ptr();
        return true;
    }

    std::vector<PyObject *> keys_;
    PyObject *dict_ = nullptr;
};

// Builds the Python objects on a value stack: containers take their items from its top when they close.
class Builder {
  public:
    Builder(std::vector<PyObject *> &stack, Shape &shape) : stack_(stack), shape_(shape) {}
    ~Builder() { clear(); }
    Builder(const Builder &) = delete;
    Builder &operator=(const Builder &) = delete;

    void clear() {
        for (PyObject *o : stack_) Py_DECREF(o);
        stack_.clear();
    }

    // The one value left after a successful parse.
    PyObject *take() {
        PyObject *o = stack_.back();
        stack_.pop_back();
        return o;
    }

    bool push(PyObject *o) {
        if (o == nullptr) return false;
        stack_.push_back(o);
        return true;
    }

    bool null_value() { return push(Py_NewRef(Py_None)); }
    bool boolean(bool b) { return push(Py_NewRef(b ? Py_True : Py_False)); }
    bool integer(std::int64_t v) { return push(PyLong_FromLongLong(v)); }
    bool big_integer(std::string_view text) {
        std::string z(text);  // PyLong_FromString wants a terminated text; json.loads uses the same call
        return push(PyLong_FromString(z.c_str(), nullptr, 10));
    }
    bool floating(double v) { return push(PyFloat_FromDouble(v)); }
    bool string(std::string_view text, core::json::StringKind kind) { return push(make_str(text, kind)); }
    bool key(std::string_view text, core::json::StringKind kind) {
        if (kind == core::json::StringKind::ascii) {
            if (depth_ == 1) {
                if (PyObject *k = shape_.key_at(next_key_++, text)) return push(Py_NewRef(k));
            }
            if (text.size() <= KeyTable::kMaxKeyLength) return push(key_table().get(text));
        } else if (depth_ == 1) {
            ++next_key_;
        }
        return push(make_str(text, kind));
    }
    bool begin_array() {
        ++depth_;
        return true;
    }
    bool end_array(std::size_t n) {
        --depth_;
        PyObject *list = PyList_New(static_cast<Py_ssize_t>(n));
        if (list == nullptr) return false;
        PyObject **items = stack_.data() + (stack_.size() - n);
        for (std::size_t i = 0; i < n; ++i) PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), items[i]);
        stack_.resize(stack_.size() - n);
        stack_.push_back(list);
        return true;
    }
    bool begin_object() {
        if (++depth_ == 1) next_key_ = 0;
        return true;
    }
    bool end_object(std::size_t n) {
        --depth_;
        PyObject **items = stack_.data() + (stack_.size() - 2 * n);
        // objects of a few keys are cheap to build anyway
        const bool shaped = n >= kShapedKeys;
        const bool repeated = shaped && shape_.matches(items, n);
        PyObject *dict = repeated ? shape_.copy() : PyDict_New();
        if (dict == nullptr) return false;
        for (std::size_t i = 0; i < n; ++i) {
            if (PyDict_SetItem(dict, items[2 * i], items[2 * i + 1]) < 0) {
                Py_DECREF(dict);
                return false;
            }
        }
        if (shaped && !repeated && static_cast<std::size_t>(PyDict_GET_SIZE(dict)) == n) shape_.remember(items, n);
        for (std::size_t i = 0; i < 2 * n; ++i) Py_DECREF(items[i]);
        stack_.resize(stack_.size() - 2 * n);
        stack_.push_back(dict);
        return true;
    }

  private:
    static constexpr std::size_t kShapedKeys = 6;

    std::vector<PyObject *> &stack_;
    Shape &shape_;
    std::size_t depth_ = 0;     // containers open
    std::size_t next_key_ = 0;  // position of the next key of the outermost object
};

inline PyObject *import_json_loads() {
    py::object f = py::module_::import("json").attr("loads");
    return f.release().ptr();  // kept for the life of the process
}

// Python's own answer for a document the native reader did not take: the result, or its exception.
inline py::object python_loads(py::handle data) {
    static PyObject *loads = nullptr;
    if (loads == nullptr) loads = import_json_loads();
    py::object text = py::reinterpret_borrow<py::object>(data);
    if (!PyUnicode_Check(data.ptr())) {
        // bytes-like: strict UTF-8 first, as the decoder promises (json.loads alone would sniff UTF-16
        // and allow encoded surrogates)
        text = py::reinterpret_steal<py::object>(
            PyUnicode_FromEncodedObject(data.ptr(), "utf-8", "strict"));
        if (!text) throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(loads)(text);
}

}  // namespace json_detail

class JsonDecoder {
  public:
    JsonDecoder() { stack_.reserve(64); }

    py::object loads(std::string_view utf8) {
        json_detail::Builder builder(stack_, shape_);
        const core::json::Result r = core::json::parse(utf8, builder, scratch_, kJsonMaxDepth);
        if (r.status == core::json::Status::ok) return py::reinterpret_steal<py::object>(builder.take());
        builder.clear();
        if (PyErr_Occurred()) PyErr_Clear();  // Python's reader raises the error it finds itself
        py::bytes raw(utf8.data(), utf8.size());
        return json_detail::python_loads(raw);
    }

    py::object loads(py::handle data) {
        PyObject *o = data.ptr();
        if (PyBytes_Check(o)) return loads_view(data, std::string_view(PyBytes_AS_STRING(o), PyBytes_GET_SIZE(o)));
        if (PyByteArray_Check(o)) {
            // a copy: Python code run while decoding (a __del__) could resize the bytearray under the reader
            py::bytes copy(PyByteArray_AS_STRING(o), static_cast<std::size_t>(PyByteArray_GET_SIZE(o)));
            return loads_view(data, std::string_view(PyBytes_AS_STRING(copy.ptr()), PyBytes_GET_SIZE(copy.ptr())));
        }
        if (PyUnicode_Check(o)) {
            Py_ssize_t n = 0;
            const char *utf8 = PyUnicode_AsUTF8AndSize(o, &n);
            if (utf8 == nullptr) {  // lone surrogates have no UTF-8 form; Python's reader takes them
                PyErr_Clear();
                return json_detail::python_loads(data);
            }
            return loads_view(data, std::string_view(utf8, static_cast<std::size_t>(n)));
        }
        PyErr_Format(PyExc_TypeError, "the JSON object must be str, bytes or bytearray, not %.100s",
                     Py_TYPE(o)->tp_name);
        throw py::error_already_set();
    }

  private:
    // Like loads(utf8), but a rejected document goes to Python's reader as the original object.
    py::object loads_view(py::handle original, std::string_view utf8) {
        json_detail::Builder builder(stack_, shape_);
        const core::json::Result r = core::json::parse(utf8, builder, scratch_, kJsonMaxDepth);
        if (r.status == core::json::Status::ok) return py::reinterpret_steal<py::object>(builder.take());
        builder.clear();
        if (PyErr_Occurred()) PyErr_Clear();
        return json_detail::python_loads(original);
    }

    std::vector<PyObject *> stack_;
    std::string scratch_;
    json_detail::Shape shape_;
};

namespace json_detail {

// One decoder kept for single documents, so that its buffers are not made anew each call. A decode can
// run Python code (a collection may call __del__ methods), which may decode in turn: such a nested call
// gets a decoder of its own.
template <class Data>
py::object loads_with_shared_decoder(Data data) {
    static JsonDecoder *shared = new JsonDecoder();
    static bool busy = false;
    if (busy) {
        JsonDecoder local;
        return local.loads(data);
    }
    busy = true;
    struct Done {
        ~Done() { busy = false; }
    } done;
    return shared->loads(data);
}

}  // namespace json_detail

inline py::object json_loads(std::string_view utf8) { return json_detail::loads_with_shared_decoder(utf8); }

inline py::object json_loads(py::handle data) { return json_detail::loads_with_shared_decoder(data); }

}  // namespace bw
