// Owning reference to a Python object: every early return releases what it holds.
#pragma once
#include <Python.h>
#include <utility>

namespace zvk {

class PyRef {
public:
    PyRef() noexcept = default;
    // Takes ownership of a new reference (may be null).
    static PyRef steal(PyObject *o) noexcept { PyRef r; r.p_ = o; return r; }
    static PyRef borrow(PyObject *o) noexcept { Py_XINCREF(o); return steal(o); }
    PyRef(const PyRef &o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
    PyRef(PyRef &&o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    PyRef &operator=(const PyRef &o) noexcept { PyRef t(o); std::swap(p_, t.p_); return *this; }
    PyRef &operator=(PyRef &&o) noexcept { std::swap(p_, o.p_); return *this; }
    ~PyRef() { Py_XDECREF(p_); }

    PyObject *get() const noexcept { return p_; }
    // Hands the reference to the caller.
    PyObject *release() noexcept { PyObject *o = p_; p_ = nullptr; return o; }
    void reset(PyObject *o = nullptr) noexcept { PyObject *old = p_; p_ = o; Py_XDECREF(old); }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    PyObject *operator->() const noexcept { return p_; }

private:
    PyObject *p_ = nullptr;
};

inline PyRef steal(PyObject *o) noexcept { return PyRef::steal(o); }
inline PyRef borrow(PyObject *o) noexcept { return PyRef::borrow(o); }
inline PyRef none() noexcept { return PyRef::borrow(Py_None); }

}  // namespace zvk
