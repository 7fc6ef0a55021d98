// Attribute reads, method calls and item lookups for per-tick and per-order code: the C API on borrowed
// handles and interned names (BW_NAME), without the temporaries of pybind11's accessor chains.
#pragma once

#include <pybind11/pybind11.h>

namespace bw {

namespace py = pybind11;

// `o.name`
inline py::object get_attr(py::handle o, py::handle name) {
    PyObject *v = PyObject_GetAttr(o.ptr(), name.ptr());
    if (v == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

// `o.name(args...)`, without making a bound method.
template <class... A>
py::object call_method(py::handle o, py::handle name, A... args) {
    PyObject *stack[] = {o.ptr(), py::handle(args).ptr()...};
    PyObject *v = PyObject_VectorcallMethod(name.ptr(), stack, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                            nullptr);
    if (v == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

// `f(args...)`
template <class... A>
py::object call(py::handle f, A... args) {
    PyObject *stack[] = {nullptr, py::handle(args).ptr()...};
    PyObject *v = PyObject_Vectorcall(f.ptr(), stack + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (v == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

// `container[key]` into `out`; false when the lookup raises KeyError. A plain dict misses without making
// the exception at all.
inline bool lookup_item(py::handle container, py::handle key, py::object &out) {
    if (PyDict_CheckExact(container.ptr())) {
        PyObject *v = PyDict_GetItemWithError(container.ptr(), key.ptr());
        if (v != nullptr) {
            out = py::reinterpret_borrow<py::object>(v);
            return true;
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    PyObject *v = PyObject_GetItem(container.ptr(), key.ptr());
    if (v != nullptr) {
        out = py::reinterpret_steal<py::object>(v);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

// `container[key]`
inline py::object item(py::handle container, py::handle key) {
    PyObject *v = PyObject_GetItem(container.ptr(), key.ptr());
    if (v == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

// `container[key] = value`
inline void set_item(py::handle container, py::handle key, py::handle value) {
    const int rc = PyDict_CheckExact(container.ptr()) ? PyDict_SetItem(container.ptr(), key.ptr(), value.ptr())
                                                      : PyObject_SetItem(container.ptr(), key.ptr(), value.ptr());
    if (rc < 0) throw py::error_already_set();
}

// `del container[key]`
inline void del_item(py::handle container, py::handle key) {
    if (PyObject_DelItem(container.ptr(), key.ptr()) < 0) throw py::error_already_set();
}

// The named state of an instance of one class, read straight from its instance dict when the object is
// exactly of that class (whose own attributes shadow none of its state), through getattr otherwise: a
// subclass may put properties or __getattr__ in the way.
class InstanceState {
  public:
    InstanceState(py::handle self, py::handle own_class) : self_(self) {
        if (Py_TYPE(self.ptr()) == reinterpret_cast<PyTypeObject *>(own_class.ptr())) {
            PyObject *d = PyObject_GenericGetDict(self.ptr(), nullptr);
            if (d == nullptr) throw py::error_already_set();
            dict_ = py::reinterpret_steal<py::object>(d);
        }
    }

    // `self.name`
    py::object operator[](py::handle name) const {
        if (dict_) {
            PyObject *v = PyDict_GetItemWithError(dict_.ptr(), name.ptr());
            if (v != nullptr) return py::reinterpret_borrow<py::object>(v);
            if (PyErr_Occurred()) throw py::error_already_set();
        }
        return get_attr(self_, name);
    }

    // True when the object is exactly of the class and its instance dict holds no `name`, so that the
    // class's own attribute is what `self.name` finds.
    bool class_attribute_shows(py::handle name) const {
        if (!dict_) return false;
        if (PyDict_GetItemWithError(dict_.ptr(), name.ptr()) != nullptr) return false;
        if (PyErr_Occurred()) throw py::error_already_set();
        return true;
    }

  private:
    py::handle self_;
    py::object dict_;
};

inline py::object nan_float() {
    PyObject *v = PyFloat_FromDouble(Py_NAN);
    if (v == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

}  // namespace bw
