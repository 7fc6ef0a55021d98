// Binding helpers shared by every extension module of the package.
//
// Classes that the engine installs derive from engine bases written in Python (often with ABCMeta), so
// they are made the way a `class` statement makes them: the base's metaclass is called with a namespace
// of C++ functions. Instances then behave like those of any Python class: a `__dict__` for named state,
// subclassing in Python, `super()`, abstract-method checks of the base.
#pragma once

#include <pybind11/pybind11.h>

#include "bind/callable.hpp"
#include "bind/module_init.hpp"
#include "bind/module_state.hpp"

#include <string>
#include <string_view>
#include <functional>
#include <utility>
#include <vector>

namespace bw {

namespace py = pybind11;

// The truth value of an object, as `if o:` takes it.
inline bool truthy(py::handle o) {
    const int t = PyObject_IsTrue(o.ptr());
    if (t < 0) throw py::error_already_set();
    return t == 1;
}

// The UTF-8 bytes of a str, borrowed from the object.
inline std::string_view utf8_view(py::handle s) {
    Py_ssize_t n = 0;
    const char *p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (p == nullptr) throw py::error_already_set();
    return {p, static_cast<std::size_t>(n)};
}

// `a == b` as Python evaluates it (no identity shortcut), then its truth value.
inline bool equals(py::handle a, py::handle b) {
    py::object r = py::reinterpret_steal<py::object>(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ));
    if (!r) throw py::error_already_set();
    int truth = PyObject_IsTrue(r.ptr());
    if (truth < 0) throw py::error_already_set();
    return truth == 1;
}

// `from module import name`: a missing name raises ImportError, as the statement does.
inline py::object from_import(const char *module, const char *name) {
    py::list fromlist;
    fromlist.append(py::str(name));
    py::object mod = py::reinterpret_steal<py::object>(
        PyImport_ImportModuleLevel(module, nullptr, nullptr, fromlist.ptr(), 0));
    if (!mod) throw py::error_already_set();
    if (!py::hasattr(mod, name)) {
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
        throw py::error_already_set();
    }
    return mod.attr(name);
}

// A name of a library or of the engine, as `from module import name` takes it: a name missing from another
// version of the engine is an ImportError that names it.
inline py::object import_name(const char *module, const char *name) { return from_import(module, name); }

// The engine's least-recently-used memo decorator (None: unbounded).
inline py::object engine_lru_cache(py::object maxsize) {
    return import_name("orvanta.utils.functools", "lru_cache")(std::move(maxsize));
}

// Builds a Python class from C++ bodies (bind/callable.hpp), the way a class statement makes it.
//
// The base's metaclass is called with the namespace in the order entries were added. Methods, the
// constructor, static and memoised methods and properties need the class itself (a method descriptor
// belongs to its type; a qualified name is "Class.name"), so the namespace holds a placeholder under each
// of their names at creation, swapped for the real object right after: the order of `vars(cls)` stays the
// order of the entries, and no name of an abstract base is left abstract.
class ClassBuilder {
  public:
    ClassBuilder(py::module_ module, const char *name, py::tuple bases = py::tuple(), const char *doc = nullptr)
        : module_(std::move(module)), name_(name), bases_(std::move(bases)) {
        ns_["__module__"] = module_.attr("__name__");
        ns_["__qualname__"] = py::str(name_);
        if (doc != nullptr) ns_["__doc__"] = py::str(doc);
    }

    template <auto F>
    ClassBuilder &init(const char *params, const char *doc) {
        return def<F>("__init__", params, doc);
    }

    template <auto F>
    ClassBuilder &def(const char *name, const char *params, const char *doc) {
        return later(name, [=, this](py::handle cls) {
            PyMethodDef *d = detail::Entry<F, true>::make_def(name, params, doc, qualified(name));
            PyObject *descr = PyDescr_NewMethod(reinterpret_cast<PyTypeObject *>(cls.ptr()), d);
            if (!descr) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(descr);
        });
    }

    // A method whose self may also be given by name, as with a method of a class statement: a plain
    // function bound through instancemethod. Each call makes a bound method, so only for calls made once
    // or rarely; `def` is for the hot ones.
    template <auto F>
    ClassBuilder &def_by_name(const char *name, const char *params, const char *doc) {
        return later(name, [=, this](py::handle cls) {
            // owned by the class, which gives it the qualified name "Class.name"
            PyObject *m = PyInstanceMethod_New(owned_function<F>(cls, name, params, doc).ptr());
            if (!m) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(m);
        });
    }

    template <auto F>
    ClassBuilder &def_static(const char *name, const char *params, const char *doc) {
        return later(name, [=, this](py::handle cls) {
            return py::object(py::staticmethod(owned_function<F>(cls, name, params, doc)));
        });
    }

    // A method whose answers are memoised by the engine's lru_cache(maxsize) around the plain function,
    // so that the key holds the instance and the arguments.
    template <auto F>
    ClassBuilder &def_memo(const char *name, py::object maxsize, const char *params, const char *doc) {
        return later(name, [=, this](py::handle cls) {
            return engine_lru_cache(maxsize)(owned_function<F>(cls, name, params, doc));
        });
    }

    // A read-only property computed by `getter(self)`.
    template <auto F>
    ClassBuilder &property(const char *name, const char *doc) {
        return later(name, [=, this](py::handle cls) {
            py::object fget = owned_function<F>(cls, name, "(self)", doc);
            return py::module_::import("builtins").attr("property")(fget, py::none(), py::none(), py::str(doc));
        });
    }

    ClassBuilder &attr(const char *name, py::object value) {
        ns_[name] = std::move(value);
        return *this;
    }

    // Calls the most derived metaclass of the bases, puts the methods in and publishes the class.
    py::object finish() {
        py::handle meta = reinterpret_cast<PyObject *>(&PyType_Type);
        for (auto base : bases_) {
            py::handle candidate = reinterpret_cast<PyObject *>(Py_TYPE(base.ptr()));
            if (PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(candidate.ptr()),
                                 reinterpret_cast<PyTypeObject *>(meta.ptr())))
                meta = candidate;
        }
        py::object cls = meta(py::str(name_), bases_, ns_);
        for (auto &[name, make] : pending_) py::setattr(cls, name.c_str(), make(cls));
        module_.attr(name_.c_str()) = cls;
        return cls;
    }

  private:
    using Maker = std::function<py::object(py::handle)>;

    ClassBuilder &later(const char *name, Maker make) {
        ns_[name] = py::none();
        pending_.emplace_back(name, std::move(make));
        return *this;
    }

    std::string qualified(const char *name) const { return name_ + "." + name; }

    template <auto F>
    py::object owned_function(py::handle cls, const char *name, const char *params, const char *doc) {
        return make_function<F>(cls, module_.attr("__name__"), name, params, doc, qualified(name));
    }

    py::module_ module_;
    std::string name_;
    py::tuple bases_;
    py::dict ns_;
    std::vector<std::pair<std::string, Maker>> pending_;
};

}  // namespace bw
