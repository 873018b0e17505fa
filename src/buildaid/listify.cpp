// _listify: index entries from a model call's index arguments, one option value per entry.
#include "buildaid.h"
#include "npy.h"

namespace zvk::buildaid {

namespace {

// Attribute names: index, kwargs and len are set on a _listify instance by l_init; get, flatten
// and product are looked up as methods.
Attr a_index("index"), a_kwargs("kwargs"), a_len("len"), m_get("get"), m_flatten("flatten"),
    m_product("product");

// The entry of one combination: tuple members spliced in, every other member one item.
PyRef entry_of(PyObject *combo) {
    // Only exact tuples are spliced, so subclasses such as named tuples stay one item. For
    // example, (1, ('a', 'b'), 2) gives (1, 'a', 'b', 2).
    Py_ssize_t n = PyTuple_GET_SIZE(combo), total = 0;
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *m = PyTuple_GET_ITEM(combo, i);
        total += PyTuple_CheckExact(m) ? PyTuple_GET_SIZE(m) : 1;
    }
    // A matching total does not prove there is nothing to splice: ((), (1, 2)) also totals 2 but
    // must give (1, 2). Hence the second check for any tuple member.
    if (total == n) {
        bool spliced = false;
        for (Py_ssize_t i = 0; i < n && !spliced; i++)
            spliced = PyTuple_CheckExact(PyTuple_GET_ITEM(combo, i));
        if (!spliced) return borrow(combo);
    }
    PyRef out = steal(PyTuple_New(total));
    if (!out) return {};
    Py_ssize_t k = 0;
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *m = PyTuple_GET_ITEM(combo, i);
        if (PyTuple_CheckExact(m)) {
            for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(m); j++)
                PyTuple_SET_ITEM(out.get(), k++, Py_NewRef(PyTuple_GET_ITEM(m, j)));
        } else {
            PyTuple_SET_ITEM(out.get(), k++, Py_NewRef(m));
        }
    }
    return out;
}

// Calls itertools.product(*xidx) and turns each combination into an entry with entry_of. The
// result is a list in product order.
PyRef product_entries(PyObject *xidx) {
    PyRef itertools = names::itertools.get();
    PyRef product = itertools ? m_product.get(itertools.get()) : PyRef();
    PyRef combos = product ? steal(PyObject_Call(product.get(), xidx, nullptr)) : PyRef();
    PyRef it = combos ? steal(PyObject_GetIter(combos.get())) : PyRef();
    PyRef index = it ? steal(PyList_New(0)) : PyRef();
    if (!index) return {};
    while (PyRef combo = steal(PyIter_Next(it.get()))) {
        if (!PyTuple_Check(combo.get())) {
            PyErr_SetString(PyExc_TypeError, "itertools.product() gave something other than a tuple");
            return {};
        }
        PyRef entry = entry_of(combo.get());
        if (!entry || PyList_Append(index.get(), entry.get()) < 0) return {};
    }
    if (PyErr_Occurred()) return {};
    return index;
}

// Works as __init__(self, *args, **kwargs); with fastcall, the keyword values follow the
// positional ones in args. For example, _listify(2, ['a', 'b']) sets index to [(0, 'a'), (0, 'b'),
// (1, 'a'), (1, 'b')], len to 4 and kwargs to {}.
PyObject *l_init(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyRef kwargs = steal(PyDict_New());
    if (!kwargs) return nullptr;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; k++) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        if (PyUnicode_CompareWithASCIIString(key, "self") == 0)
            return PyErr_Format(PyExc_TypeError,
                                "__init__() got multiple values for argument 'self'");
        if (PyDict_SetItem(kwargs.get(), key, args[nargs + k]) < 0) return nullptr;
    }
    PyRef xidx = steal(PyTuple_New(nargs));
    if (!xidx) return nullptr;
    for (Py_ssize_t i = 0; i < nargs; i++) {
        // only an exact int is a count; everything else is iterated
        PyObject *a = args[i];
        // bool is not an exact int, so True is iterated rather than turned into a range.
        PyObject *x = PyLong_CheckExact(a) ? PyObject_CallOneArg((PyObject *)&PyRange_Type, a)
                                           : Py_NewRef(a);
        if (!x) return nullptr;
        PyTuple_SET_ITEM(xidx.get(), i, x);
    }
    PyRef index;
    if (nargs > 1) {
        index = product_entries(xidx.get());
    } else if (nargs == 1) {
        // With a single argument, its items become the entries as they are, and tuples among them
        // are not spliced.
        index = steal(PySequence_List(PyTuple_GET_ITEM(xidx.get(), 0)));
    } else {
        // No index argument at all raises the same IndexError as indexing an empty list.
        PyErr_SetString(PyExc_IndexError, "list index out of range");
    }
    if (!index) return nullptr;
    PyRef len = steal(PyLong_FromSsize_t(PyList_GET_SIZE(index.get())));
    if (!len || a_index.set(self, index.get()) < 0 || a_kwargs.set(self, kwargs.get()) < 0 ||
        a_len.set(self, len.get()) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

// One level of nesting removed: the items of every element of x, element after element.
PyRef chained(PyObject *x) {
    PyRef elems = steal(PySequence_Tuple(x));
    PyRef w = elems ? steal(PyList_New(0)) : PyRef();
    if (!w) return {};
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(elems.get()); i++) {
        PyRef it = steal(PyObject_GetIter(PyTuple_GET_ITEM(elems.get(), i)));
        if (!it) return {};
        while (PyRef item = steal(PyIter_Next(it.get())))
            if (PyList_Append(w.get(), item.get()) < 0) return {};
        if (PyErr_Occurred()) return {};
    }
    return w;
}

// The guarded part of flatten: a flatter list, x itself when nothing changes, or nullptr.
PyObject *flatter(PyObject *self, PyObject *x) {
    PyRef w = chained(x);
    PyRef eq = w ? steal(PyObject_RichCompare(w.get(), x, Py_EQ)) : PyRef();
    int same = eq ? PyObject_IsTrue(eq.get()) : -1;
    if (same < 0) return nullptr;
    if (same) return Py_NewRef(x);
    return call_method(self, m_flatten, {w.get()}).release();
}

// A list that contains any string is returned as it is, since chaining would split each string
// into characters.
PyObject *l_flatten(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<2> sig{"flatten", {"self", "x"}, 2};
    PyObject *v[2];
    if (!sig.parse_method(self, args, nargs, kw, v)) return nullptr;
    PyObject *x = v[1];
    PyRef it = steal(PyObject_GetIter(x));
    if (!it) return nullptr;
    while (PyRef e = steal(PyIter_Next(it.get())))
        if (PyUnicode_Check(e.get())) return Py_NewRef(x);
    if (PyErr_Occurred()) return nullptr;
    PyObject *out = flatter(self, x);
    // A TypeError from chaining, including one raised in a deeper flatten call, is taken to mean
    // that x is as flat as it gets.
    if (!out && PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        return Py_NewRef(x);
    }
    return out;
}

// [val] * self.len
PyObject *repeated(PyObject *self, PyObject *val) {
    PyRef len = a_len.get(self);
    PyRef one = len ? steal(PyList_New(1)) : PyRef();
    if (!one) return nullptr;
    PyList_SET_ITEM(one.get(), 0, Py_NewRef(val));
    return PyNumber_Multiply(one.get(), len.get());
}

// The values of an iterable option, flattened; an array of two or more dimensions gives its
// cells in row-major order, so that a column array gives one value per row.
PyRef iterable_values(PyObject *self, PyObject *val) {
    PyRef items;
    if (np::ensure() && PyArray_Check(val) && PyArray_NDIM((PyArrayObject *)val) >= 2) {
        PyRef base = steal(PyArray_FromAny(val, nullptr, 0, 0, NPY_ARRAY_ENSUREARRAY, nullptr));
        PyRef flat = base ? steal(PyArray_Ravel((PyArrayObject *)base.get(), NPY_CORDER)) : PyRef();
        items = flat ? steal(PySequence_List(flat.get())) : PyRef();
    } else if (!PyErr_Occurred()) {
        items = steal(PySequence_List(val));
    }
    return items ? call_method(self, m_flatten, {items.get()}) : PyRef();
}

// Reads self.kwargs.get(arg, default). A dict is looked up once per index entry, with default for
// missing keys. A string or any non-iterable is repeated once per entry. Any other iterable is
// flattened and must have exactly len values.
PyObject *l_listify(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<3> sig{"listify", {"self", "arg", "default"}, 3};
    PyObject *v[3];
    if (!sig.parse_method(self, args, nargs, kw, v)) return nullptr;
    PyObject *arg = v[1], *dflt = v[2];
    PyRef kwargs = a_kwargs.get(self);
    PyRef val = kwargs ? call_method(kwargs.get(), m_get, {arg, dflt}) : PyRef();
    if (!val) return nullptr;

    if (PyDict_Check(val.get())) {
        PyRef index = a_index.get(self);
        PyRef it = index ? steal(PyObject_GetIter(index.get())) : PyRef();
        PyRef out = it ? steal(PyList_New(0)) : PyRef();
        if (!out) return nullptr;
        while (PyRef k = steal(PyIter_Next(it.get()))) {
            PyRef x = call_method(val.get(), m_get, {k.get(), dflt});
            if (!x || PyList_Append(out.get(), x.get()) < 0) return nullptr;
        }
        return PyErr_Occurred() ? nullptr : out.release();
    }
    if (PyUnicode_Check(val.get())) return repeated(self, val.get());
    PyRef iterable_cls = names::Iterable.get();
    int iterable = iterable_cls ? PyObject_IsInstance(val.get(), iterable_cls.get()) : -1;
    if (iterable < 0) return nullptr;
    if (!iterable) return repeated(self, val.get());

    PyRef values = iterable_values(self, val.get());
    PyRef len = values ? a_len.get(self) : PyRef();
    if (!len) return nullptr;
    // values that do not match the entries one to one would be given to the wrong elements
    Py_ssize_t got = PyObject_Size(values.get());
    Py_ssize_t want = PyNumber_AsSsize_t(len.get(), PyExc_OverflowError);
    if (got < 0 || (want == -1 && PyErr_Occurred())) return nullptr;
    // For example, a four-entry index with the option [1, 2, 3] raises ValueError.
    if (got != want) {
        PyErr_Format(PyExc_ValueError, "option %R has %zd values; one per index (%zd) is needed",
                     arg, got, want);
        return nullptr;
    }
    return values.release();
}

// The three methods of the _listify class; the instance attributes are all set by __init__.
const Member kMembers[] = {
    method("__init__", l_init),
    method("flatten", l_flatten),
    method("listify", l_listify),
};

}  // namespace

// Builds a new _listify class for each exec of the module, under the module name kModule.
PyRef build_listify() {
    ClassSpec layout{"_listify", kModule, nullptr, nullptr, kMembers,
                     (Py_ssize_t)(sizeof kMembers / sizeof kMembers[0])};
    return build_class(layout);
}

}  // namespace zvk::buildaid
