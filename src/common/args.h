// Argument parsing for vectorcall entry points with CPython's own error texts.
#pragma once
#include <Python.h>
#include <array>
#include <cstddef>

namespace zvk {

namespace detail {
struct ArgSpec {
    const char *fname;
    const char *const *names;  // positional-or-keyword names, then keyword-only names
    PyObject **interned;       // lazily filled, same length as names
    Py_ssize_t nnames;
    Py_ssize_t npos;           // positional-or-keyword count (self included for methods)
    Py_ssize_t nreq;           // required positional count
    Py_ssize_t nkwreq;         // required keyword-only count (the first ones after npos)
    bool star_args;            // surplus positionals are collected, not refused
};
// Fills out[0..nnames) with borrowed references, nullptr where nothing was given.
// With self != nullptr, self is positional argument 0 and the others follow.
// Surplus positionals (star_args) are returned as a new tuple in *rest.
bool parse(const ArgSpec &spec, PyObject *self, PyObject *const *args, Py_ssize_t nargs,
           PyObject *kwnames, PyObject **out, PyObject **rest);
// The same from a tuple and a dict (tp_init, tp_new, tp_call); the tuple and dict keep the
// borrowed results alive.
bool parse_tuple(const ArgSpec &spec, PyObject *args, PyObject *kwds, PyObject **out);
}  // namespace detail

// A function's parameter list: N names, the first `npos` positional-or-keyword (of them the
// first `nreq` required), the rest keyword-only.
template <std::size_t N>
class Signature {
public:
    constexpr Signature(const char *fname, std::array<const char *, N> names, Py_ssize_t nreq,
                        Py_ssize_t npos = (Py_ssize_t)N, bool star_args = false,
                        Py_ssize_t nkwreq = 0)
        : fname_(fname), names_(names), nreq_(nreq), npos_(npos), nkwreq_(nkwreq),
          star_args_(star_args) {}

    // Plain function: out receives N borrowed references (nullptr for absent optionals).
    bool parse(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
               PyObject **out, PyObject **rest = nullptr) {
        return detail::parse(spec(), nullptr, args, nargs, kwnames, out, rest);
    }
    // Method of an ordinary class: self counts as the first positional argument.
    bool parse_method(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                      PyObject *kwnames, PyObject **out, PyObject **rest = nullptr) {
        return detail::parse(spec(), self, args, nargs, kwnames, out, rest);
    }
    // Arguments as a tuple and a dict, as tp_init and tp_new receive them.
    bool parse_tuple(PyObject *args, PyObject *kwds, PyObject **out) {
        return detail::parse_tuple(spec(), args, kwds, out);
    }
    const char *name() const { return fname_; }

private:
    detail::ArgSpec spec() {
        return detail::ArgSpec{fname_, names_.data(), interned_.data(), (Py_ssize_t)N,
                               npos_, nreq_, nkwreq_, star_args_};
    }
    const char *fname_;
    std::array<const char *, N> names_;
    std::array<PyObject *, N> interned_{};
    Py_ssize_t nreq_, npos_, nkwreq_;
    bool star_args_;
};

// A function's or member's name as a template argument, so that one entry template serves
// entries that differ only in their name and the function they run.
template <std::size_t N>
struct MemberName {
    char text[N];
    constexpr MemberName(const char (&s)[N]) {
        for (std::size_t i = 0; i < N; i++) text[i] = s[i];
    }
};

// The message CPython-style extensions give for a wrong positional count.
void raise_argcount(const char *fname, bool exact, Py_ssize_t nmin, Py_ssize_t nmax,
                    Py_ssize_t found);

}  // namespace zvk
