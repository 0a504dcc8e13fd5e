#pragma once

// First, as Python.h must come before the system headers.
#include <pybind11/pybind11.h>

#include <cxxabi.h>

#include <exception>
#include <utility>

namespace korvel::python {

// Runs `call` (which must not touch Python) with the interpreter lock released, so other
// Python threads and listeners waiting to deliver run while it blocks on the network.
// The lock is taken back in plain code with no exception in flight: a daemon thread that
// comes back once interpreter shutdown has begun is ended there by a forced unwind, which
// a destructor or a second exception in flight would turn into std::terminate.
template <typename Call>
void without_lock(Call&& call) {
    PyThreadState* const saved = PyEval_SaveThread();
    std::exception_ptr failure;
    try {
        std::forward<Call>(call)();
    } catch (abi::__forced_unwind&) {
        throw;  // the thread is being ended: it must unwind all the way
    } catch (...) {
        failure = std::current_exception();
    }
    PyEval_RestoreThread(saved);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// The interrupt check of every Python client: when a signal interrupts a call run
// without_lock, runs Python's signal handlers as Python's own blocking calls do. The
// call carries on unless a handler raised (KeyboardInterrupt, say); then it ends with
// that exception as it stands. Only the main thread runs handlers; elsewhere this does
// nothing but take the lock (a daemon thread ended there at shutdown unwinds as above).
inline void run_signal_handlers() {
    const pybind11::gil_scoped_acquire locked;
    if (PyErr_CheckSignals() != 0) {
        throw pybind11::error_already_set();
    }
}

}  // namespace korvel::python
