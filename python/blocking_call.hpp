#pragma once

#include <Python.h>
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

}  // namespace korvel::python
