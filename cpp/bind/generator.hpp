// The Python generator protocol (__next__, send, throw, close) for C++ state machines that stand for a
// Python generator function whose body is an endless loop that recovers from one kind of error.
//
// A derived class keeps its own logic and its position in `stage_`, and provides, for the base to call:
//   void start()                     the body's first statements; runs at the first request, and sets
//                                    `stage_` to the first stage of the loop
//   py::object step()                runs the loop from `stage_` until the next item
//   static py::handle recoverable()  the exception type the loop recovers from
//   void recover(py::handle error)   recovery from such an error raised in step() or thrown in
//   void release()                   drops what the sequence holds once it is finished
//   void for_each_held(F f)          calls f(py::object &) on every Python object the sequence holds, for
//                                    the garbage collector: a sequence kept where its source reaches it (on
//                                    the source, or on the environment that the source holds) is a cycle
// `StageEnum` is the derived class's enum of stages (`Stage` inside); it must have `fresh` (nothing run
// yet) and `done`.
//
// As in a generator, an exception that escapes finishes the sequence and a finished one raises
// StopIteration. While the body runs, every request (__next__, send, throw, close), made from within a
// call the body makes (a logger, a listener) or from another thread while the body has released the GIL,
// raises ValueError("generator already executing") and changes nothing: the body's state is never freed
// under it. release() moves the state out before dropping it, so that code run by those drops (a
// subscriber's __del__) finds the sequence already finished. Sequences that need no send, throw or
// recovery take the plainer bw::LazySequence (sequence.hpp).
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

namespace bw {

namespace py = pybind11;

template <class Derived, class StageEnum>
class Generator {
  public:
    using Stage = StageEnum;

    py::object next() {
        if (stage_ == Stage::done) throw py::stop_iteration();
        return run_guarded([this] { return resume(); });
    }

    py::object send(py::object value) {
        refuse_if_running();
        if (stage_ == Stage::fresh && !value.is_none())
            throw py::type_error("can't send non-None value to a just-started generator");
        return next();
    }

    // An error of the recoverable type thrown in at the suspension point is recovered from like one
    // raised there; any other exception (or one thrown before the start) finishes the sequence and is raised.
    py::object throw_in(py::object type, py::object value, py::object traceback) {
        refuse_if_running();
        py::object exc = value;
        if (PyExceptionInstance_Check(type.ptr())) {
            exc = type;
        } else if (exc.is_none()) {
            exc = type();
        } else if (!PyObject_IsInstance(exc.ptr(), type.ptr())) {
            exc = type(exc);
        }
        if (!traceback.is_none()) PyException_SetTraceback(exc.ptr(), traceback.ptr());
        refuse_if_running();  // making the exception ran Python code
        if (stage_ != Stage::fresh && stage_ != Stage::done &&
            PyObject_IsInstance(exc.ptr(), Derived::recoverable().ptr()) == 1) {
            return run_guarded([&] {
                self().recover(exc);
                return resume();
            });
        }
        const bool was_done = stage_ == Stage::done;
        finish();
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
        if (was_done) throw py::error_already_set();
        py::error_already_set raised;
        stop_iteration_as_error(raised);
        throw raised;
    }

    void close() {
        refuse_if_running();
        finish();
    }

    // Registers the iterator type as `name` in module `m`; module_local keeps modules from clashing. The
    // docstrings speak of events and Redis: the paper-trading clocks are what this serves. As with
    // LazySequence::bind, the last step of a module's init: a C++ type is registered once per process.
    static py::class_<Derived> bind(py::module_ &m, const char *name, const char *doc, const char *close_doc) {
        const std::string iter_doc = std::string("__iter__(self) -> ") + name;
        py::class_<Derived> cls(m, name, py::module_local(), py::custom_type_setup(&collected), doc);
        cls.def("__iter__", [](py::object self) { return self; }, iter_doc.c_str())
            .def("__next__", &Derived::next, "__next__(self) -> Event\n\nRuns the clock until its next event.")
            .def("send", &Derived::send, "send(self, value) -> Event\n\nAs __next__; the value is not used.",
                 py::arg("value"))
            .def("throw", &Derived::throw_in,
                 "throw(self, type, value=None, traceback=None) -> Event\n\n"
                 "A Redis error is recovered from as one raised by the client; anything else ends the sequence.",
                 py::arg("type"), py::arg("value") = py::none(), py::arg("traceback") = py::none())
            .def("close", &Derived::close, close_doc);
        return cls;
    }

  protected:
    Stage stage_ = Stage::fresh;

  private:
    Derived &self() { return static_cast<Derived &>(*this); }

    static Derived *held_by(PyObject *o) {
        if (!py::detail::is_holder_constructed(o)) return nullptr;  // allocated, __init__ not run
        return &py::cast<Derived &>(py::handle(o));
    }

    static void collected(PyHeapTypeObject *heap_type) {
        PyTypeObject *type = &heap_type->ht_type;
        type->tp_flags |= Py_TPFLAGS_HAVE_GC;
        type->tp_traverse = [](PyObject *o, visitproc visit, void *arg) -> int {
            Py_VISIT(Py_TYPE(o));
            Derived *d = held_by(o);
            if (d == nullptr) return 0;
            int found = 0;
            d->for_each_held([&](py::object &x) {
                if (found == 0 && x) found = visit(x.ptr(), arg);
            });
            return found;
        };
        type->tp_clear = [](PyObject *o) -> int {
            Derived *d = held_by(o);
            // a running body is reachable from its caller's frame: the collector never clears it
            if (d == nullptr || d->Generator::running_) return 0;
            d->Generator::finish();
            // moved out first: what the drops run finds the sequence finished and holding nothing
            std::vector<py::object> dropped;
            d->for_each_held([&](py::object &x) {
                if (x) dropped.push_back(std::move(x));
            });
            return 0;
        };
    }

    void refuse_if_running() const {
        if (running_) throw py::value_error("generator already executing");
    }

    // A StopIteration out of the body becomes RuntimeError("generator raised StopIteration") caused by it,
    // as in a generator: passed on as it is, it would end the caller's loop as if the sequence had ended.
    static void stop_iteration_as_error(py::error_already_set &e) {
        if (!e.matches(PyExc_StopIteration)) return;
        py::raise_from(e, PyExc_RuntimeError, "generator raised StopIteration");
        throw py::error_already_set();
    }

    template <class F>
    py::object run_guarded(F &&body) {
        refuse_if_running();
        running_ = true;
        try {
            py::object item = body();
            running_ = false;
            return item;
        } catch (py::error_already_set &e) {
            running_ = false;
            finish();
            stop_iteration_as_error(e);
            throw;
        } catch (...) {
            running_ = false;
            finish();
            throw;
        }
    }

    // An error in start() is not recovered from: the body's loop has not begun.
    py::object resume() {
        if (stage_ == Stage::fresh) self().start();
        for (;;) {
            try {
                return self().step();
            } catch (py::error_already_set &e) {
                if (!e.matches(Derived::recoverable())) throw;
                self().recover(e.value());
            }
        }
    }

    void finish() {
        stage_ = Stage::done;
        self().release();
    }

    bool running_ = false;
};

}  // namespace bw
