/*
 * Turns a library Error into a pending Python exception. I/O errors pick an OSError subclass by
 * their kind, EEPROM parser errors become ValueError, and all others become plain OSError, each
 * with the error's display text. raise always returns NULL, so a binding can return its result
 * directly.
 */
#include "errors.hpp"

namespace sarn::python {

namespace {

PyObject* io_exception_type(common::ErrorKind kind) {
    using common::ErrorKind;
    switch (kind) {
        case ErrorKind::NotFound: return PyExc_FileNotFoundError;
        case ErrorKind::PermissionDenied: return PyExc_PermissionError;
        case ErrorKind::AlreadyExists: return PyExc_FileExistsError;
        case ErrorKind::WouldBlock: return PyExc_BlockingIOError;
        case ErrorKind::Interrupted: return PyExc_InterruptedError;
        case ErrorKind::TimedOut: return PyExc_TimeoutError;
        case ErrorKind::BrokenPipe: return PyExc_BrokenPipeError;
        case ErrorKind::ConnectionRefused: return PyExc_ConnectionRefusedError;
        case ErrorKind::ConnectionReset: return PyExc_ConnectionResetError;
        case ErrorKind::ConnectionAborted: return PyExc_ConnectionAbortedError;
        // Kinds without a listed counterpart fall back to plain OSError.
        default: return PyExc_OSError;
    }
}

void set_error(PyObject* type, const std::string& message) {
    // One argument only, so OSError keeps errno unset and picks no subclass by itself.
    Ref value(text(message));
    // If the message cannot be made into a str, no exception is set here.
    if (value) PyErr_SetObject(type, value.get());
}

}  // namespace

PyObject* raise(const Error& error) {
    switch (error.kind()) {
        case Error::Kind::Io: {
            const common::IoError& io = *error.io_error();
            set_error(io_exception_type(io.kind()), io.display());
            break;
        }
        case Error::Kind::EepromParser: set_error(PyExc_ValueError, error.display()); break;
        default: set_error(PyExc_OSError, error.display()); break;
    }
    return nullptr;
}

}  // namespace sarn::python
