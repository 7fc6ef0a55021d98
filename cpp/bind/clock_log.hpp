// Logging shared by the two paper-trading clocks: the warnings they write through the logger given to their
// constructor, and the debug test of the engine's system logger.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "bind/pyclass.hpp"
#include "core/tick_clock.hpp"

namespace bw {

namespace py = pybind11;

// A disabled debug line costs no formatting of the message record.
inline bool debug_enabled(py::handle logger) {
    if (!py::hasattr(logger, "isEnabledFor")) return true;
    return truthy(logger.attr("isEnabledFor")(10));
}

// The text of a Redis error as the warning writes it, with the password of the client's URL hidden.
inline std::string redis_error_text(py::handle client, py::handle error) {
    std::string text = py::str(error);
    std::vector<std::string> secrets;
    try {
        py::object password = client.attr("connection_pool").attr("connection_kwargs").attr("get")("password");
        if (PyUnicode_Check(password.ptr())) {
            secrets.emplace_back(py::str(password));
            secrets.emplace_back(py::str(import_name("urllib.parse", "quote")(password, py::arg("safe") = "")));
        }
    } catch (py::error_already_set &) {
        // a client without a pool of its own has no password to hide
    }
    return core::redact(std::move(text), std::move(secrets));
}

// One warning for a message of the publisher that cannot be read; the message is dropped.
inline void warn_malformed(py::handle source, py::handle channel, py::handle reason) {
    source.attr("_logger").attr("warn")(
        py::str("malformed message on channel {} dropped: {}").format(channel, py::str(reason)));
}

}  // namespace bw
