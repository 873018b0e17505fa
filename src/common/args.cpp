// Argument parsing shared by every module's entry points.
#include "args.h"
#include <vector>
#include "pyref.h"

namespace zvk {

void raise_argcount(const char *fname, bool exact, Py_ssize_t nmin, Py_ssize_t nmax,
                    Py_ssize_t found) {
    Py_ssize_t expected;
    const char *more_or_less;
    // A count below nmin reports the minimum with "at least", otherwise the maximum with "at
    // most"; a fixed count overrides the word.
    if (found < nmin) {
        expected = nmin;
        more_or_less = "at least";
    } else {
        expected = nmax;
        more_or_less = "at most";
    }
    if (exact) more_or_less = "exactly";
    // "f", exact, nmin = nmax = 2 and found 3 give "f() takes exactly 2 positional arguments (3
    // given)"; "%.1s" adds the plural s.
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 fname, more_or_less, expected, expected == 1 ? "" : "s", found);
}

namespace detail {

static bool intern_names(const ArgSpec &s) {
    // A non-null interned[0] means every name was interned on an earlier call, since a failure
    // clears the ones already made.
    if (s.nnames == 0 || s.interned[0]) return true;
    for (Py_ssize_t i = 0; i < s.nnames; i++) {
        PyObject *n = PyUnicode_InternFromString(s.names[i]);
        if (!n) {
            for (Py_ssize_t j = 0; j < i; j++) Py_CLEAR(s.interned[j]);
            return false;
        }
        s.interned[i] = n;  // kept for the process: signatures are static
    }
    return true;
}

static Py_ssize_t find_name(const ArgSpec &s, PyObject *key) {
    // Pointer identity is tried first and matches keys that are the same interned objects; the
    // value comparison below catches the rest.
    for (Py_ssize_t i = 0; i < s.nnames; i++)
        if (s.interned[i] == key) return i;
    for (Py_ssize_t i = 0; i < s.nnames; i++) {
        int eq = PyUnicode_Compare(s.interned[i], key);
        if (eq == 0) return i;
    }
    return -1;
}

bool parse(const ArgSpec &s, PyObject *self, PyObject *const *args, Py_ssize_t nargs,
           PyObject *kwnames, PyObject **out, PyObject **rest) {
    if (!intern_names(s)) return false;
    // With self, the caller's args lack slot 0, so given counts self and args is indexed at i -
    // off.
    const Py_ssize_t off = self ? 1 : 0;
    const Py_ssize_t given = nargs + off;
    // exact selects the "exactly" wording: every positional is required and no surplus is
    // collected.
    const bool exact = s.nreq == s.npos && !s.star_args;
    if (rest) *rest = nullptr;
    // Cleared so that absent optionals stay nullptr and a keyword for a filled slot is caught as a
    // duplicate.
    for (Py_ssize_t i = 0; i < s.nnames; i++) out[i] = nullptr;

    if (given > s.npos && !s.star_args) {
        raise_argcount(s.fname, exact, s.nreq, s.npos, given);
        return false;
    }
    Py_ssize_t npos_taken = given < s.npos ? given : s.npos;
    if (self) out[0] = self;
    for (Py_ssize_t i = off; i < npos_taken; i++) out[i] = args[i - off];

    // Keyword values follow the positionals, the k-th at args[nargs + k].
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; k++) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", s.fname);
            return false;
        }
        Py_ssize_t idx = find_name(s, key);
        if (idx < 0) {
            // A failed comparison leaves its error set, and it is returned as is.
            if (PyErr_Occurred()) return false;
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                         s.fname, key);
            return false;
        }
        if (out[idx]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         s.fname, key);
            return false;
        }
        out[idx] = args[nargs + k];
    }
    for (Py_ssize_t i = 0; i < s.nreq; i++) {
        if (!out[i]) {
            // The index of the first missing slot is reported as the count given.
            raise_argcount(s.fname, exact, s.nreq, s.npos, i);
            return false;
        }
    }
    // Required keyword-only names are the first nkwreq names after npos.
    for (Py_ssize_t i = s.npos; i < s.npos + s.nkwreq; i++) {
        if (!out[i]) {
            PyErr_Format(PyExc_TypeError, "%s() needs keyword-only argument %U", s.fname,
                         s.interned[i]);
            return false;
        }
    }
    if (rest) {
        Py_ssize_t nrest = given > s.npos ? given - s.npos : 0;
        PyObject *t = PyTuple_New(nrest);
        if (!t) return false;
        for (Py_ssize_t i = 0; i < nrest; i++) {
            // Surplus positionals start at npos when self is counted, which is npos - off in args;
            // each gets a new reference for the tuple.
            PyObject *o = args[s.npos - off + i];
            Py_INCREF(o);
            PyTuple_SET_ITEM(t, i, o);
        }
        *rest = t;
    }
    return true;
}

bool parse_tuple(const ArgSpec &s, PyObject *args, PyObject *kwds, PyObject **out) {
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    Py_ssize_t nkw = kwds ? PyDict_GET_SIZE(kwds) : 0;
    // Without keywords, the tuple's own item array serves as the argument vector.
    if (nkw == 0) return parse(s, nullptr, &PyTuple_GET_ITEM(args, 0), nargs, nullptr, out, nullptr);
    // Builds the same layout parse expects, positionals then keyword values, with a names tuple in
    // the order PyDict_Next yields.
    std::vector<PyObject *> stack((size_t)(nargs + nkw));
    for (Py_ssize_t i = 0; i < nargs; i++) stack[(size_t)i] = PyTuple_GET_ITEM(args, i);
    PyRef names = steal(PyTuple_New(nkw));
    if (!names) return false;
    Py_ssize_t pos = 0, k = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwds, &pos, &key, &value)) {
        PyTuple_SET_ITEM(names.get(), k, Py_NewRef(key));
        stack[(size_t)(nargs + k)] = value;
        k++;
    }
    // out points into the tuple and dict, which outlive the call; the temporary names tuple holds
    // only keys.
    return parse(s, nullptr, stack.data(), nargs, names.get(), out, nullptr);
}

}  // namespace detail
}  // namespace zvk
