// Attribute reads, method calls and item lookups for per-tick and per-order code: the C API on borrowed
// handles and interned names (BW_NAME), without the temporaries of pybind11's accessor chains.
#pragma once

#include <pybind11/pybind11.h>

namespace bw {

namespace py = pybind11;

// The pending Python error as a C++ exception. Python 3.11 may hold it not yet normalised, as h5py leaves
// OSError(errno, text): normalising makes it BlockingIOError, PermissionError..., a change of type that
// pybind11 refuses with a RuntimeError of its own, losing the error. Normalised here first.
[[noreturn]] inline void throw_pending() {
#if PY_VERSION_HEX < 0x030C0000
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    PyErr_NormalizeException(&type, &value, &trace);
    if (value != nullptr && trace != nullptr) PyException_SetTraceback(value, trace);
    PyErr_Restore(type, value, trace);
#endif
    throw py::error_already_set();
}

// `-count` of an LRANGE start, with an integer of another type (NumPy's) made a Python int first: the
// Redis client sends only those.
inline py::object negated_count(py::handle count) {
    py::object n = py::reinterpret_borrow<py::object>(count);
    if (!PyLong_Check(count.ptr()) && PyIndex_Check(count.ptr())) {
        n = py::reinterpret_steal<py::object>(PyNumber_Index(count.ptr()));
        if (!n) throw_pending();
    }
    PyObject *v = PyNumber_Negative(n.ptr());
    if (v == nullptr) throw_pending();
    return py::reinterpret_steal<py::object>(v);
}

// `o.name`
inline py::object get_attr(py::handle o, py::handle name) {
    // the type's own slot straight away: names here are always str, which is all PyObject_GetAttr adds
    getattrofunc get = Py_TYPE(o.ptr())->tp_getattro;
    PyObject *v = get != nullptr ? get(o.ptr(), name.ptr()) : PyObject_GetAttr(o.ptr(), name.ptr());
    if (v == nullptr) throw_pending();
    return py::reinterpret_steal<py::object>(v);
}

// `o.name(args...)`, without making a bound method.
template <class... A>
py::object call_method(py::handle o, py::handle name, A... args) {
    PyObject *stack[] = {o.ptr(), py::handle(args).ptr()...};
    PyObject *v = PyObject_VectorcallMethod(name.ptr(), stack, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                            nullptr);
    if (v == nullptr) throw_pending();
    return py::reinterpret_steal<py::object>(v);
}

// `f(args...)`
template <class... A>
py::object call(py::handle f, A... args) {
    PyObject *stack[] = {nullptr, py::handle(args).ptr()...};
    PyObject *v = PyObject_Vectorcall(f.ptr(), stack + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (v == nullptr) throw_pending();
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
        if (PyErr_Occurred()) throw_pending();
        return false;
    }
    PyObject *v = PyObject_GetItem(container.ptr(), key.ptr());
    if (v != nullptr) {
        out = py::reinterpret_steal<py::object>(v);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw_pending();
    PyErr_Clear();
    return false;
}

// `item in container`. pybind11's contains() looks __contains__ up by a name made anew each call, which
// CPython's type attribute cache then keeps (one entry per string address) until the entry is reused.
inline bool contains(py::handle container, py::handle item) {
    const int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw_pending();
    return r == 1;
}

// `container[key]`
inline py::object item(py::handle container, py::handle key) {
    PyObject *v = PyObject_GetItem(container.ptr(), key.ptr());
    if (v == nullptr) throw_pending();
    return py::reinterpret_steal<py::object>(v);
}

// `container[key] = value`
inline void set_item(py::handle container, py::handle key, py::handle value) {
    const int rc = PyDict_CheckExact(container.ptr()) ? PyDict_SetItem(container.ptr(), key.ptr(), value.ptr())
                                                      : PyObject_SetItem(container.ptr(), key.ptr(), value.ptr());
    if (rc < 0) throw_pending();
}

// `del container[key]`
inline void del_item(py::handle container, py::handle key) {
    if (PyObject_DelItem(container.ptr(), key.ptr()) < 0) throw_pending();
}

// The named state of an instance of one class, read as `self.name`. On Python 3.11 an object exactly of
// that class (whose own attributes shadow none of its state) is read straight from its instance dict,
// which is cheaper than getattr there. Later Pythons read it through getattr: asking for the dict makes
// it, and on 3.12 every later method call on an instance with a made dict takes the interpreter's slow
// path (twice the cost of calling a method with an empty body).
class InstanceState {
  public:
    InstanceState(py::handle self, [[maybe_unused]] py::handle own_class) : self_(self) {
#if PY_VERSION_HEX < 0x030C0000
        if (Py_TYPE(self.ptr()) == reinterpret_cast<PyTypeObject *>(own_class.ptr())) {
            PyObject *d = PyObject_GenericGetDict(self.ptr(), nullptr);
            if (d == nullptr) throw_pending();
            dict_ = py::reinterpret_steal<py::object>(d);
        }
#endif
    }

    // `self.name`
    py::object operator[](py::handle name) const {
        if (dict_) {
            PyObject *v = PyDict_GetItemWithError(dict_.ptr(), name.ptr());
            if (v != nullptr) return py::reinterpret_borrow<py::object>(v);
            if (PyErr_Occurred()) throw_pending();
        }
        return get_attr(self_, name);
    }

    // True when `self.name` finds `own`, a method descriptor of the class, bound to self.
    bool finds_own_method(py::handle name, py::handle own) const;

  private:
    py::handle self_;
    py::object dict_;
};

// True when `self.name` finds the method descriptor `own` of self's class, bound to self: neither the
// instance nor a subclass put something else in its place. Read as Python reads it, without making the
// instance's __dict__, which would slow the instance's method calls on Python 3.12 (see InstanceState).
inline bool is_own_method(py::handle self, py::handle name, py::handle own) {
    if (!Py_IS_TYPE(own.ptr(), &PyMethodDescr_Type)) return false;
    PyObject *found = PyObject_GetAttr(self.ptr(), name.ptr());
    if (found == nullptr) throw_pending();
    const bool same = PyCFunction_Check(found) && PyCFunction_GET_SELF(found) == self.ptr() &&
                      reinterpret_cast<PyCFunctionObject *>(found)->m_ml ==
                          reinterpret_cast<PyMethodDescrObject *>(own.ptr())->d_method;
    Py_DECREF(found);
    return same;
}

inline bool InstanceState::finds_own_method(py::handle name, py::handle own) const {
    if (dict_) {
        // exactly of the class: its own entry, not shadowed by the instance
        PyObject *in_class = PyDict_GetItemWithError(Py_TYPE(self_.ptr())->tp_dict, name.ptr());
        if (in_class == nullptr && PyErr_Occurred()) throw_pending();
        if (in_class != own.ptr()) return false;
        if (PyDict_GetItemWithError(dict_.ptr(), name.ptr()) != nullptr) return false;
        if (PyErr_Occurred()) throw_pending();
        return true;
    }
    return is_own_method(self_, name, own);
}

inline py::object nan_float() {
    PyObject *v = PyFloat_FromDouble(Py_NAN);
    if (v == nullptr) throw_pending();
    return py::reinterpret_steal<py::object>(v);
}

}  // namespace bw
