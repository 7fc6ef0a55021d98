// Functions and methods the way CPython's own types have them.
//
// Every function and method of the package is a METH_FASTCALL|METH_KEYWORDS entry driven by a C++ body:
// methods become method descriptors of their class (called by the interpreter without a bound-method
// object, as cheap as a Python method), other callables become builtin functions. The parameter text of
// an entry ("(self, order_book_id, bar_count=None)") is written once and serves both sides: it is the
// `__text_signature__` that `inspect.signature` and `help()` read, and the argument parser follows it, with
// CPython's error texts. pybind11's own function objects are not used for public callables: their names,
// qualified names and signatures are not what a class statement gives.
//
// A body is a free function or a captureless lambda taking one `py::handle` or `py::object` per Python
// parameter (a method's first is `self`), `py::args` for `*args` and `py::kwargs` for `**kwargs`; it
// returns `py::object` (or a subclass), `void`, `bool` or `double`. It reports errors by throwing
// `py::error_already_set` or one of pybind11's exception types.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace bw {

namespace py = pybind11;

// An interned name, made once per call site; used for attribute access on hot paths.
#define BW_NAME(text)                                                             \
    ([]() -> ::pybind11::handle {                                                 \
        static PyObject *interned_ = PyUnicode_InternFromString(text);            \
        return interned_;                                                         \
    }())

namespace detail {

enum class ParamKind { positional, keyword_only, var_positional, var_keyword };

struct Param {
    PyObject *name = nullptr;      // interned
    ParamKind kind = ParamKind::positional;
    PyObject *fallback = nullptr;  // the default, or nullptr when required
};

// A parsed parameter text. Entries live as long as the process (the interpreter keeps extension modules
// until it exits), so they are made once and never freed.
struct Signature {
    std::vector<Param> params;
    Py_ssize_t n_positional = 0;  // positional-or-keyword parameters
    Py_ssize_t n_required_positional = 0;
    int var_positional = -1;
    int var_keyword = -1;
    std::string qualname;  // for error texts: "RedisStore.history"
};

inline std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\n')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

// The default of a parameter text: None, True, False, a number or a quoted text.
inline PyObject *parse_literal(std::string_view text) {
    text = trim(text);
    if (text == "None") return Py_NewRef(Py_None);
    if (text == "True") return Py_NewRef(Py_True);
    if (text == "False") return Py_NewRef(Py_False);
    if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front())
        return PyUnicode_FromStringAndSize(text.data() + 1, static_cast<Py_ssize_t>(text.size() - 2));
    std::string s(text);
    const bool is_float = s.find_first_of(".eE") != std::string::npos;
    char *end = nullptr;
    if (is_float) {
        const double v = std::strtod(s.c_str(), &end);
        if (end == s.c_str() + s.size()) return PyFloat_FromDouble(v);
    } else {
        const long long v = std::strtoll(s.c_str(), &end, 10);
        if (!s.empty() && end == s.c_str() + s.size()) return PyLong_FromLongLong(v);
    }
    throw std::logic_error("unsupported default in a parameter text: " + s);
}

// Splits "(a, b=None, *args, c=1, **kw)" at its top-level commas.
inline Signature parse_signature(std::string_view text) {
    text = trim(text);
    if (text.size() < 2 || text.front() != '(' || text.back() != ')')
        throw std::logic_error("a parameter text is written in parentheses: " + std::string(text));
    text = text.substr(1, text.size() - 2);
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    char quote = 0;
    int depth = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        const char c = i < text.size() ? text[i] : ',';
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            --depth;
        } else if (c == ',' && depth == 0) {
            std::string_view part = trim(text.substr(start, i - start));
            if (!part.empty()) parts.push_back(part);
            start = i + 1;
        }
    }
    Signature sig;
    bool keyword_only = false;
    for (std::string_view part : parts) {
        Param p;
        if (part == "*") {
            keyword_only = true;
            continue;
        }
        if (part.substr(0, 2) == "**") {
            p.kind = ParamKind::var_keyword;
            part.remove_prefix(2);
            sig.var_keyword = static_cast<int>(sig.params.size());
        } else if (part.front() == '*') {
            p.kind = ParamKind::var_positional;
            part.remove_prefix(1);
            sig.var_positional = static_cast<int>(sig.params.size());
            keyword_only = true;
        } else {
            p.kind = keyword_only ? ParamKind::keyword_only : ParamKind::positional;
            const auto eq = part.find('=');
            if (eq != std::string_view::npos) {
                p.fallback = parse_literal(part.substr(eq + 1));
                part = trim(part.substr(0, eq));
            }
            if (p.kind == ParamKind::positional) {
                ++sig.n_positional;
                if (!p.fallback) sig.n_required_positional = sig.n_positional;
            }
        }
        if (!part.empty() && part.front() == '$') part.remove_prefix(1);
        p.name = PyUnicode_InternFromString(std::string(part).c_str());
        sig.params.push_back(p);
    }
    return sig;
}

// CPython's texts for a call that does not fit the parameters.
[[noreturn]] inline void raise_type_error(const std::string &text) {
    PyErr_SetString(PyExc_TypeError, text.c_str());
    throw py::error_already_set();
}

inline std::string quoted_list(const std::vector<std::string> &names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() > 2 ? ", " : " ";
        if (i > 0 && i + 1 == names.size()) out += "and ";
        out += "'" + names[i] + "'";
    }
    return out;
}

[[noreturn]] inline void raise_missing(const Signature &sig, PyObject *const *slots, ParamKind kind) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < sig.params.size(); ++i) {
        const Param &p = sig.params[i];
        if (p.kind == kind && slots[i] == nullptr) names.emplace_back(PyUnicode_AsUTF8(p.name));
    }
    const char *what = kind == ParamKind::positional ? "positional" : "keyword-only";
    raise_type_error(sig.qualname + "() missing " + std::to_string(names.size()) + " required " + what +
                     (names.size() == 1 ? " argument: " : " arguments: ") + quoted_list(names));
}

[[noreturn]] inline void raise_too_many(const Signature &sig, Py_ssize_t given) {
    std::string takes;
    if (sig.n_required_positional == sig.n_positional)
        takes = std::to_string(sig.n_positional);
    else
        takes = "from " + std::to_string(sig.n_required_positional) + " to " + std::to_string(sig.n_positional);
    raise_type_error(sig.qualname + "() takes " + takes + " positional argument" +
                     (sig.n_positional == 1 && sig.n_required_positional == 1 ? "" : "s") + " but " +
                     std::to_string(given) + (given == 1 ? " was" : " were") + " given");
}

// The arguments of one call, placed in the slots of the parameters; owns what it made (*args, **kwargs).
template <std::size_t N>
struct Bound {
    PyObject *slots[N > 0 ? N : 1] = {};
    PyObject *owned[2] = {nullptr, nullptr};
    ~Bound() {
        Py_XDECREF(owned[0]);
        Py_XDECREF(owned[1]);
    }
};

// `first` is the argument that precedes args (a method's self), or nullptr.
template <std::size_t N>
void bind_arguments(const Signature &sig, PyObject *first, PyObject *const *args, Py_ssize_t nargs,
                    PyObject *kwnames, Bound<N> &b) {
    PyObject **slots = b.slots;
    Py_ssize_t given = nargs + (first ? 1 : 0);
    const Py_ssize_t n_pos = sig.n_positional;
    auto positional_arg = [&](Py_ssize_t i) { return first ? (i == 0 ? first : args[i - 1]) : args[i]; };
    const Py_ssize_t n_direct = given < n_pos ? given : n_pos;
    for (Py_ssize_t i = 0; i < n_direct; ++i) slots[i] = positional_arg(i);
    if (given > n_pos) {
        if (sig.var_positional < 0) raise_too_many(sig, given);
        PyObject *rest = PyTuple_New(given - n_pos);
        if (!rest) throw py::error_already_set();
        for (Py_ssize_t i = n_pos; i < given; ++i) PyTuple_SET_ITEM(rest, i - n_pos, Py_NewRef(positional_arg(i)));
        b.owned[0] = rest;
        slots[sig.var_positional] = rest;
    }
    if (kwnames) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            PyObject *value = args[nargs + k];
            int found = -1;
            for (std::size_t i = 0; i < sig.params.size(); ++i) {
                const Param &p = sig.params[i];
                if (p.kind != ParamKind::positional && p.kind != ParamKind::keyword_only) continue;
                if (p.name == key) {
                    found = static_cast<int>(i);
                    break;
                }
            }
            if (found < 0) {
                for (std::size_t i = 0; i < sig.params.size(); ++i) {
                    const Param &p = sig.params[i];
                    if (p.kind != ParamKind::positional && p.kind != ParamKind::keyword_only) continue;
                    const int eq = PyUnicode_Compare(p.name, key);
                    if (eq == 0) {
                        found = static_cast<int>(i);
                        break;
                    }
                    if (eq == -1 && PyErr_Occurred()) throw py::error_already_set();
                }
            }
            if (found < 0) {
                if (sig.var_keyword < 0)
                    raise_type_error(sig.qualname + "() got an unexpected keyword argument '" +
                                     PyUnicode_AsUTF8(key) + "'");
                if (!b.owned[1]) {
                    b.owned[1] = PyDict_New();
                    if (!b.owned[1]) throw py::error_already_set();
                }
                if (PyDict_SetItem(b.owned[1], key, value) < 0) throw py::error_already_set();
                continue;
            }
            if (slots[found] != nullptr)
                raise_type_error(sig.qualname + "() got multiple values for argument '" +
                                 PyUnicode_AsUTF8(key) + "'");
            slots[found] = value;
        }
    }
    bool missing_positional = false, missing_keyword = false;
    for (std::size_t i = 0; i < sig.params.size(); ++i) {
        if (slots[i] != nullptr) continue;
        const Param &p = sig.params[i];
        switch (p.kind) {
            case ParamKind::positional:
            case ParamKind::keyword_only:
                if (p.fallback) {
                    slots[i] = p.fallback;
                } else {
                    (p.kind == ParamKind::positional ? missing_positional : missing_keyword) = true;
                }
                break;
            case ParamKind::var_positional:
                slots[i] = b.owned[0] = PyTuple_New(0);
                if (!slots[i]) throw py::error_already_set();
                break;
            case ParamKind::var_keyword:
                if (!b.owned[1]) {
                    b.owned[1] = PyDict_New();
                    if (!b.owned[1]) throw py::error_already_set();
                }
                slots[i] = b.owned[1];
                break;
        }
    }
    if (missing_positional) raise_missing(sig, slots, ParamKind::positional);
    if (missing_keyword) raise_missing(sig, slots, ParamKind::keyword_only);
}

template <class T>
T from_slot(PyObject *p) {
    using U = std::decay_t<T>;
    if constexpr (std::is_same_v<U, py::handle>)
        return py::handle(p);
    else
        return py::reinterpret_borrow<U>(p);
}

template <class R>
PyObject *to_python(R &&r) {
    using U = std::decay_t<R>;
    if constexpr (std::is_same_v<U, bool>)
        return Py_NewRef(r ? Py_True : Py_False);
    else if constexpr (std::is_same_v<U, double>)
        return PyFloat_FromDouble(r);
    else
        return py::object(std::forward<R>(r)).release().ptr();
}

// Sets the Python error of a C++ exception that escaped a body.
inline void set_python_error() {
    try {
        throw;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

template <class T>
struct body_traits : body_traits<decltype(&T::operator())> {};
template <class R, class... A>
struct body_traits<R (*)(A...)> {
    using result = R;
    using args = std::tuple<A...>;
    static constexpr std::size_t arity = sizeof...(A);
};
template <class C, class R, class... A>
struct body_traits<R (C::*)(A...) const> : body_traits<R (*)(A...)> {};

// One entry point per body. `method`: the C-level self is the first Python parameter (a method
// descriptor's instance); otherwise it is the function's owner (module or class) and is not passed on.
template <auto F, bool method>
struct Entry {
    using traits = body_traits<std::decay_t<decltype(F)>>;
    static constexpr std::size_t N = traits::arity;
    static inline Signature *sig = nullptr;
    // the text has exactly N plain parameters (no *args, **kwargs or keyword-only ones)
    static inline bool plain = false;

    template <std::size_t... I>
    static PyObject *invoke(PyObject *const *slots, std::index_sequence<I...>) {
        using R = typename traits::result;
        if constexpr (std::is_void_v<R>) {
            F(from_slot<std::tuple_element_t<I, typename traits::args>>(slots[I])...);
            return Py_NewRef(Py_None);
        } else {
            return to_python(F(from_slot<std::tuple_element_t<I, typename traits::args>>(slots[I])...));
        }
    }

    static PyObject *call(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
        try {
            PyObject *first = method ? self : nullptr;
            // the common call: every parameter given by position and nothing else in the text
            if (!kwnames && plain && static_cast<std::size_t>(nargs + (method ? 1 : 0)) == N) {
                if constexpr (method) {
                    PyObject *slots[N > 0 ? N : 1];
                    slots[0] = self;
                    for (std::size_t i = 1; i < N; ++i) slots[i] = args[i - 1];
                    return invoke(slots, std::make_index_sequence<N>());
                } else {
                    return invoke(args, std::make_index_sequence<N>());
                }
            }
            Bound<N> b;
            bind_arguments(*sig, first, args, nargs, kwnames, b);
            return invoke(b.slots, std::make_index_sequence<N>());
        } catch (...) {
            set_python_error();
            return nullptr;
        }
    }

    // The method table entry: name, entry point and the doc whose first line is the text signature.
    static PyMethodDef *make_def(const char *name, const char *params, const char *doc, std::string qualname) {
        if (sig != nullptr) throw std::logic_error(std::string("a body is bound twice: ") + name);
        Signature parsed = parse_signature(params);
        if (parsed.params.size() != N)
            throw std::logic_error(std::string("parameter text and body differ in length: ") + name);
        parsed.qualname = std::move(qualname);
        plain = parsed.var_positional < 0 && parsed.var_keyword < 0 &&
                parsed.n_positional == static_cast<Py_ssize_t>(N);
        sig = new Signature(std::move(parsed));
        std::string text = params;
        if (method) {
            // "$self": inspect drops it from the signature of a bound method
            const auto open = text.find('(');
            text.insert(open + 1, "$");
        }
        std::string full = std::string(name) + text + "\n--\n\n" + (doc ? doc : "");
        auto *def = new PyMethodDef{};
        def->ml_name = strdup(name);
        def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&call));
        def->ml_flags = METH_FASTCALL | METH_KEYWORDS;
        def->ml_doc = strdup(full.c_str());
        return def;
    }
};

}  // namespace detail

// A builtin function owned by `owner` (a module, or a class for static and memoised bodies: then its
// qualified name is "Class.name"); `module_name` is its `__module__`.
template <auto F>
py::object make_function(py::handle owner, py::handle module_name, const char *name, const char *params,
                         const char *doc, std::string qualname) {
    PyMethodDef *def = detail::Entry<F, false>::make_def(name, params, doc, std::move(qualname));
    PyObject *fn = PyCFunction_NewEx(def, owner.ptr(), module_name.ptr());
    if (!fn) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(fn);
}

// A module-level function, not published: for objects that a module builds from it (wrapped bodies).
template <auto F>
py::object function(py::module_ m, const char *name, const char *params, const char *doc) {
    return make_function<F>(m, m.attr("__name__"), name, params, doc, name);
}

// A module-level function, published in the module.
template <auto F>
py::object def(py::module_ m, const char *name, const char *params, const char *doc) {
    py::object fn = function<F>(m, name, params, doc);
    m.attr(name) = fn;
    return fn;
}

// `fn` with its first argument bound to `obj`, as a bound method: for listeners that carry their owner.
inline py::object bind_first(py::handle fn, py::handle obj) {
    PyObject *m = PyMethod_New(fn.ptr(), obj.ptr());
    if (!m) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(m);
}

}  // namespace bw
