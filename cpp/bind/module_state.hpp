// What a module keeps between calls: the engine, client and library names it imports once, the types it
// checks against and its own module object, held in one struct `State` per module.
//
// Conventions:
// - A module declares `struct State { py::module_ module; ... };` in its anonymous namespace, makes it once
//   in its init with `bw::init_state<State>(State{...})`, and reads it with `bw::state<State>()`.
// - The state is never freed: the interpreter keeps extension modules until it exits, and releasing Python
//   objects after it has finalised would crash. It is made once the names it holds are all there; an init
//   that failed after making it and runs again replaces it.
// - A name that tests or callers may replace on the module (a client function, a class of a library) is not
//   kept here but read when it is used, with `bw::global(module, BW_NAME("name"))`.
// - Interned attribute names come from BW_NAME at their call site.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace bw {

namespace py = pybind11;

template <class S>
struct ModuleState {
    static inline S *instance = nullptr;
};

template <class S>
S &init_state(S &&value) {
    ModuleState<S>::instance = new S(std::move(value));
    return *ModuleState<S>::instance;
}

template <class S>
S &state() {
    return *ModuleState<S>::instance;
}

// A module attribute read at call time, so that a replaced one is seen.
inline py::object global(py::handle module, py::handle name) {
    PyObject *v = PyObject_GetAttr(module.ptr(), name.ptr());
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

}  // namespace bw
