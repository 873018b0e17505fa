// Operand sorting and term-list reading shared by LinExpr and QuadExpr.
#include "core.h"
#include "imports.h"
#include "npy.h"

namespace core {

// Both names are resolved through zvk::Global. If a lookup fails, is_var and classify return -1.
static zvk::Global g_var("Var");
static zvk::Global g_isscalar("_isscalar");

// Returns 1, 0, or -1 on error. The exact-type test skips the isinstance call in the common case.
int is_var(PyObject *o) {
    PyObject *var = g_var.get_borrowed();
    if (!var) return -1;
    if ((PyObject *)Py_TYPE(o) == var) return 1;
    return PyObject_IsInstance(o, var);
}

// Always returns 0 with Kind::Other for anything it does not recognise; -1 means only that an
// error is set. Only exact floats and ints take the fast paths, so subclasses such as bool go on
// to the later checks. LinExpr and QuadExpr are tested before Var.
int classify(PyObject *o, Kind *kind, double *num) {
    *kind = Kind::Other;
    if (PyFloat_CheckExact(o)) {
        *num = PyFloat_AS_DOUBLE(o);
        *kind = Kind::Number;
        return 0;
    }
    if (PyLong_CheckExact(o)) {
        *num = PyLong_AsDouble(o);
        // -1.0 is also a valid result, so only a set error means failure, for example an int too
        // large for a double.
        if (*num == -1.0 && PyErr_Occurred()) return -1;
        *kind = Kind::Number;
        return 0;
    }
    if (is_lin(o)) {
        *kind = Kind::Lin;
        return 0;
    }
    if (is_quad(o)) {
        *kind = Kind::Quad;
        return 0;
    }
    int v = is_var(o);
    if (v < 0) return -1;
    if (v) {
        *kind = Kind::Var;
        return 0;
    }
    // Other numbers (numpy scalars and the like) as the utility module judges them.
    PyObject *isscalar = g_isscalar.get_borrowed();
    if (!isscalar) return -1;
    PyRef r = zvk::steal(PyObject_CallOneArg(isscalar, o));
    if (!r) return -1;
    int t = PyObject_IsTrue(r.get());
    if (t < 0) return -1;
    if (t) {
        *num = PyFloat_AsDouble(o);
        if (*num == -1.0 && PyErr_Occurred()) return -1;
        *kind = Kind::Number;
    }
    return 0;
}

// An ndarray can only exist once numpy is loaded, so numpy is never imported just to say no.
static int as_ndarray(PyObject *o, PyArrayObject **out) {
    *out = nullptr;
    static PyObject *numpy_name = nullptr;
    if (!numpy_name && !(numpy_name = PyUnicode_InternFromString("numpy"))) return -1;
    PyRef numpy = zvk::steal(PyImport_GetModule(numpy_name));
    // PyImport_GetModule returns null without an error when numpy has not been imported; that case
    // means not an array.
    if (!numpy) return PyErr_Occurred() ? -1 : 0;
    if (!zvk::np::ensure()) return -1;
    if (!PyArray_Check(o)) return 0;
    *out = (PyArrayObject *)o;
    return 1;
}

static int check_one_dim(PyArrayObject *a, const char *what) {
    if (PyArray_NDIM(a) == 1) return 0;
    PyErr_Format(PyExc_ValueError, "%s must be one-dimensional, got %d dimensions", what,
                 PyArray_NDIM(a));
    return -1;
}

// A snapshot of a list, tuple or one-dimensional array; the caller's object may change
// while its items are converted.
static PyRef snapshot(PyObject *src, const char *what, PyArrayObject **arr) {
    *arr = nullptr;
    // Lists and tuples are copied into a tuple. For an array, the result is only a non-null
    // placeholder and *arr carries the array.
    if (PyList_Check(src) || PyTuple_Check(src)) return zvk::steal(PySequence_Tuple(src));
    int r = as_ndarray(src, arr);
    if (r < 0) return {};
    if (r == 0) {
        PyErr_Format(PyExc_TypeError, "%s must be a list or a one-dimensional array, not '%.200s'",
                     what, type_name(src));
        return {};
    }
    if (check_one_dim(*arr, what) < 0) return {};
    return zvk::none();  // the caller reads the array itself
}

// The items of a tuple as floats.
static int tuple_doubles(PyObject *items, std::vector<double> &out) {
    Py_ssize_t n = PyTuple_GET_SIZE(items);
    out.resize((size_t)n);
    for (Py_ssize_t i = 0; i < n; i++) {
        double c = PyFloat_AsDouble(PyTuple_GET_ITEM(items, i));
        if (c == -1.0 && PyErr_Occurred()) return -1;
        out[(size_t)i] = c;
    }
    return 0;
}

int read_coeffs(PyObject *src, std::vector<double> &out) {
    PyArrayObject *arr;
    PyRef items = snapshot(src, "coefficients", &arr);
    if (!items) return -1;
    // Complex arrays are refused before the forced cast below, which would otherwise drop their
    // imaginary parts.
    if (arr && PyArray_ISCOMPLEX(arr)) {
        PyErr_SetString(PyExc_TypeError, "coefficients must be real numbers, not complex");
        return -1;
    }
    // Numeric arrays are converted in bulk to a contiguous double array, forcing the cast. Other
    // arrays are read item by item through a tuple.
    if (arr && PyArray_ISNUMBER(arr)) {
        PyRef d = zvk::steal(PyArray_FromAny(src, PyArray_DescrFromType(NPY_DOUBLE), 1, 1,
                                             NPY_ARRAY_CARRAY_RO | NPY_ARRAY_FORCECAST, nullptr));
        if (!d) return -1;
        const double *p = (const double *)PyArray_DATA((PyArrayObject *)d.get());
        out.assign(p, p + PyArray_DIM((PyArrayObject *)d.get(), 0));
        return 0;
    }
    if (arr) {
        items = zvk::steal(PySequence_Tuple(src));
        if (!items) return -1;
    }
    return tuple_doubles(items.get(), out);
}

static int append_var(PyObject *list, PyObject *o) {
    int v = is_var(o);
    if (v < 0) return -1;
    if (!v) {
        PyErr_Format(PyExc_TypeError, "expected a Var, got '%.200s'", type_name(o));
        return -1;
    }
    return PyList_Append(list, o);
}

PyRef read_vars(PyObject *src) {
    PyArrayObject *arr;
    PyRef items = snapshot(src, "variables", &arr);
    if (!items) return {};
    PyRef out = zvk::steal(PyList_New(0));
    if (!out) return {};
    // Object arrays are read slot by slot. A null slot is read as None, which append_var then
    // rejects.
    if (arr && PyArray_TYPE(arr) == NPY_OBJECT) {
        for (npy_intp i = 0; i < PyArray_DIM(arr, 0); i++) {
            PyObject *o = *(PyObject **)PyArray_GETPTR1(arr, i);
            PyRef item = zvk::borrow(o ? o : Py_None);
            if (append_var(out.get(), item.get()) < 0) return {};
        }
        return out;
    }
    if (arr) {
        items = zvk::steal(PySequence_Tuple(src));
        if (!items) return {};
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); i++)
        if (append_var(out.get(), PyTuple_GET_ITEM(items.get(), i)) < 0) return {};
    return out;
}

// When coeffs is not a list or tuple and classifies as a number, it is one term and each vars[j]
// must be a single Var: for example (2, x, y) gives cs [2.0] and lists [[x], [y]]. Otherwise every
// variable list must match the coefficient count.
int read_terms(const char *fname, PyObject *coeffs, PyObject *const *vars, int nvars,
               std::vector<double> &cs, PyRef *lists) {
    Kind k = Kind::Other;
    double num = 0.0;
    if (!PyList_Check(coeffs) && !PyTuple_Check(coeffs) && classify(coeffs, &k, &num) < 0)
        return -1;
    if (k == Kind::Number) {
        cs.assign(1, num);
        for (int j = 0; j < nvars; j++) {
            lists[j] = zvk::steal(PyList_New(0));
            if (!lists[j] || append_var(lists[j].get(), vars[j]) < 0) return -1;
        }
        return 0;
    }
    if (read_coeffs(coeffs, cs) < 0) return -1;
    for (int j = 0; j < nvars; j++) {
        lists[j] = read_vars(vars[j]);
        if (!lists[j]) return -1;
        Py_ssize_t nv = PyList_GET_SIZE(lists[j].get());
        if ((size_t)nv != cs.size()) {
            PyErr_Format(PyExc_ValueError,
                         "%s() needs as many coefficients as variables (%zd and %zd given)", fname,
                         (Py_ssize_t)cs.size(), nv);
            return -1;
        }
    }
    return 0;
}

// PyList_New leaves empty slots that PyList_SET_ITEM fills. If a float cannot be made, the PyRef
// frees the partly filled list.
PyRef float_list(const std::vector<double> &values) {
    PyRef list = zvk::steal(PyList_New((Py_ssize_t)values.size()));
    if (!list) return {};
    for (size_t i = 0; i < values.size(); i++) {
        PyObject *f = PyFloat_FromDouble(values[i]);
        if (!f) return {};
        PyList_SET_ITEM(list.get(), (Py_ssize_t)i, f);
    }
    return list;
}

// Converting a tuple snapshot means code run by __float__ cannot change which items are read.
int list_doubles(PyObject *list, std::vector<double> &out) {
    PyRef items = zvk::steal(PySequence_Tuple(list));
    return items ? tuple_doubles(items.get(), out) : -1;
}

// Returns a new list; the list passed in is left unchanged.
PyRef scaled_floats(PyObject *list, double x) {
    std::vector<double> cs;
    if (list_doubles(list, cs) < 0) return {};
    for (double &c : cs) c *= x;
    return float_list(cs);
}

int list_extend(PyObject *dst, PyObject *src) {
    // Assigning to an empty slice at the end appends every item of src, which may be any sequence.
    return PyList_SetSlice(dst, PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, src);
}

bool is_list_field(PyObject *field) { return field && PyList_Check(field); }

// A null or None field copies as None; a list becomes a shallow copy.
PyObject *copy_list_field(PyObject *field) {
    if (!is_list_field(field)) return Py_NewRef(Py_None);
    return PyList_GetSlice(field, 0, PY_SSIZE_T_MAX);
}

static PyObject **field_slot(PyObject *self, void *offset) {
    return (PyObject **)((char *)self + (size_t)offset);
}

// A field as it is held (None when a collection emptied it).
PyObject *get_field(PyObject *self, void *offset) {
    PyObject *v = *field_slot(self, offset);
    return Py_NewRef(v ? v : Py_None);
}

// Exactly a list or None, as the matrix module relies on; deleting stores None.
int set_list_field(PyObject *self, PyObject *value, void *offset) {
    // Deleting stores None, and only exact lists are accepted, so subclasses of list are refused.
    if (!value) value = Py_None;
    if (value != Py_None && !PyList_CheckExact(value)) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "list", type_name(value));
        return -1;
    }
    Py_XSETREF(*field_slot(self, offset), Py_NewRef(value));
    return 0;
}

// An index too large for Py_ssize_t raises IndexError instead of OverflowError.
int term_index(PyObject *o, Py_ssize_t *out) {
    *out = PyNumber_AsSsize_t(o, PyExc_IndexError);
    return *out == -1 && PyErr_Occurred() ? -1 : 0;
}

// Indices count from 0 only; negative values are refused rather than counted from the end.
int check_index(Py_ssize_t i, Py_ssize_t n) {
    if (i < 0 || i >= n) {
        PyErr_Format(PyExc_IndexError, "term index %zd out of range (the expression has %zd terms)",
                     i, n);
        return -1;
    }
    return 0;
}

}  // namespace core
