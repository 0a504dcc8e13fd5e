#pragma once

#include <Python.h>

namespace korvel::python {

// Lets other Python threads (and listeners waiting to deliver) run while a bound call
// blocks on the network. Unlike py::gil_scoped_release its destructor may be unwound
// through: a daemon thread that comes back after interpreter shutdown has begun is ended
// by the interpreter with a forced unwind, which a noexcept frame would turn into
// std::terminate.
class BlockingCall {
public:
    BlockingCall() : saved(PyEval_SaveThread()) {}
    ~BlockingCall() noexcept(false) { PyEval_RestoreThread(saved); }

    BlockingCall(const BlockingCall&) = delete;
    BlockingCall& operator=(const BlockingCall&) = delete;

private:
    PyThreadState* saved;
};

}  // namespace korvel::python
