// Model indices of elements, predictor conversion of linear expression arrays, column data.
#include "buildaid.h"
#include "npy.h"

namespace zvk::buildaid {

namespace {

// Implements four module functions that turn model elements into their column indices, check
// whether an array of linear expressions is made only of single variables, and map column data
// onto variables. Each function parses its arguments with a static Signature. element_of and
// cindex_of reduce a scalar or a one-element handle to its element and that element's __cindex__,
// and owned and negative then decide whether the index counts as being in the model. Every failure
// returns null with a Python exception set, and PyRef manages the references.
Attr k_owns("_owns"), k_is_compact("_is_compact"), k_to_full("_to_full"), k_learr("_learr"),
    k_getConstant("getConstant"), k_getCoeff("getCoeff"), k_getVar("getVar"),
    k_indexed_data("_indexed_data"), k_values("values"), k_keys("keys");

// TypeError: format(source, "") followed by `what`.
std::nullptr_t not_a(PyObject *source, const char *what) {
    // A null format spec means format(source, ""). If formatting fails, its exception stays set
    // and no TypeError replaces it.
    PyRef text = steal(PyObject_Format(source, nullptr));
    if (text) PyErr_Format(PyExc_TypeError, "%U%s", text.get(), what);
    return nullptr;
}

// `index < 0`: 1, 0, or -1 with an exception.
int negative(PyObject *index) {
    // A rich comparison is used, so any index object that supports `< 0` works, not only ints.
    PyRef zero = steal(PyLong_FromLong(0));
    return zero ? PyObject_RichCompareBool(index, zero.get(), Py_LT) : -1;
}

std::nullptr_t not_in_model(const char *msg) {
    PyRef code = zvk_constant("ERROR_NOT_IN_MODEL");
    return code ? raise_zarvik(code.get(), msg) : nullptr;
}

// `model._owns(element)` when a model is given: 1 (owned or no model), 0, -1.
int owned(PyObject *model, PyObject *element) {
    // With no model, or None, the element counts as owned, so only the sign of its index decides.
    if (!model || model == Py_None) return 1;
    PyRef r = call_method(model, k_owns, {element});
    return r ? PyObject_IsTrue(r.get()) : -1;
}

// The element of a scalar object or of a one-element handle: 1 with `out` set, 0 when
// `source` is neither, -1 on error.
int element_of(PyObject *source, std::initializer_list<Global *> scalars,
               std::initializer_list<Global *> handles, PyRef &out) {
    // Scalar classes are tested before handle classes. A scalar match yields `source` itself, and
    // a handle match yields the result of its item() call.
    for (Global *cls : scalars) {
        int r = isinstance_of(source, *cls);
        if (r < 0) return -1;
        if (r) {
            out = borrow(source);
            return 1;
        }
    }
    for (Global *cls : handles) {
        int r = isinstance_of(source, *cls);
        if (r < 0) return -1;
        if (r) {
            out = call_method(source, keys::item);
            return out ? 1 : -1;
        }
    }
    return 0;
}

// The __cindex__ of source's element, which is left in `element`; a TypeError ending in
// `not_what` when source is none of the classes.
PyRef cindex_of(PyObject *source, std::initializer_list<Global *> scalars,
                std::initializer_list<Global *> handles, const char *not_what, PyRef &element) {
    int r = element_of(source, scalars, handles, element);
    // Only the "none of the classes" case sets a TypeError here; for r < 0 an exception is already
    // set.
    if (r == 0) not_a(source, not_what);
    if (r <= 0) return {};
    return call_method(element.get(), keys::cindex);
}

}  // namespace

PyObject *f_extract_varlike_cindex(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                   PyObject *kw) {
    static Signature<2> sig{"_extract_varlike_cindex", {"source", "model"}, 1};
    PyObject *v[2];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    PyRef element;
    PyRef cindex = cindex_of(v[0], {&names::Var}, {&names::MVar}, " is not a variable", element);
    if (!cindex) return nullptr;
    // ownership first, so a given model is asked even about elements gone from it
    int own = owned(v[1], element.get());
    if (own < 0) return nullptr;
    // When the element is not owned, neg is forced to 1 and the sign check is skipped. Example:
    // index 3 and owned returns 3; index -1 with no model raises "Variable not in model".
    int neg = own ? negative(cindex.get()) : 1;
    if (neg < 0) return nullptr;
    if (neg) return not_in_model("Variable not in model");
    return cindex.release();
}

PyObject *f_extract_constrlike_cindex(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                      PyObject *kw) {
    static Signature<2> sig{"_extract_constrlike_cindex", {"source", "model"}, 1};
    PyObject *v[2];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    PyRef element;
    PyRef cindex = cindex_of(v[0], {&names::Constr, &names::QConstr},
                             {&names::MConstr, &names::MQConstr}, " is not a constraint", element);
    if (!cindex) return nullptr;
    // The order is the reverse of the variable case: the sign is checked first, and _owns is
    // called only for a non-negative index. Example: index -2 gives own = 0 and raises without
    // asking the model. If negative() raised, neg = -1 and null is returned.
    int neg = negative(cindex.get());
    int own = neg == 0 ? owned(v[1], element.get()) : 0;
    if (neg < 0 || own < 0) return nullptr;
    if (!own) return not_in_model("Constraint not in model");
    return cindex.release();
}

namespace {

// `le` is one variable with a coefficient within 1e-06 of 1: 1, 0, -1 with an exception.
int is_unit_var(PyObject *le) {
    // Any size other than 1 gives 0. Otherwise the check is whether abs(getCoeff(0) - 1) < 1e-06.
    // Example: a coefficient of 1.0000005 gives a distance of 5e-07, so the result is 1; a
    // coefficient of 2 gives 0.
    PyRef n = call_method(le, keys::size);
    PyRef one = n ? steal(PyLong_FromLong(1)) : PyRef();
    if (!one) return -1;
    int r = PyObject_RichCompareBool(n.get(), one.get(), Py_NE);
    if (r != 0) return r < 0 ? -1 : 0;
    PyRef zero = steal(PyLong_FromLong(0));
    PyRef c = zero ? call_method(le, k_getCoeff, {zero.get()}) : PyRef();
    PyRef diff = c ? steal(PyNumber_Subtract(c.get(), one.get())) : PyRef();
    PyRef dist = diff ? steal(PyNumber_Absolute(diff.get())) : PyRef();
    PyRef tol = dist ? steal(PyFloat_FromDouble(1e-06)) : PyRef();
    if (!tol) return -1;
    r = PyObject_RichCompareBool(dist.get(), tol.get(), Py_GE);
    return r < 0 ? -1 : !r;
}

// A new object array of `arr`'s shape holding each cell's first variable.
PyRef first_vars(PyArrayObject *arr) {
    // The output has the input's dimensions. Cells are written to dst in the order
    // for_each_object_readonly visits them, and Py_XSETREF releases whatever the new array held in
    // each slot.
    PyRef out = steal(PyArray_SimpleNew(PyArray_NDIM(arr), PyArray_DIMS(arr), NPY_OBJECT));
    if (!out) return {};
    auto **dst = static_cast<PyObject **>(PyArray_DATA((PyArrayObject *)out.get()));
    PyRef zero = steal(PyLong_FromLong(0));
    if (!zero) return {};
    npy_intp k = 0;
    int rc = np::for_each_object_readonly(arr, [&](PyObject *le) {
        // A null cell is read as None, so its getVar call raises and the walk stops.
        PyRef held = borrow(le ? le : Py_None);
        PyRef var = call_method(held.get(), k_getVar, {zero.get()});
        if (!var) return -1;
        Py_XSETREF(dst[k++], var.release());
        return 0;
    });
    return rc ? PyRef() : out;
}

}  // namespace

PyObject *f_convert_mle_to_predvar_predval(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                           PyObject *kw) {
    static Signature<1> sig{"_convert_mle_to_predvar_predval", {"mle"}, 1};
    PyObject *v[1];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    // numpy is imported and its C API made ready before any PyArray_ call.
    if (!import_module("numpy") || !np::ensure()) return nullptr;
    PyRef mle = borrow(v[0]);
    PyRef compact = k_is_compact.get(mle.get());
    int r = compact ? PyObject_IsTrue(compact.get()) : -1;
    if (r < 0) return nullptr;
    // mle is rebound to the _to_full() result, so the later _learr and getConstant reads use the
    // converted object.
    if (r && !(mle = call_method(mle.get(), k_to_full))) return nullptr;
    PyRef learr = k_learr.get(mle.get());
    if (!learr) return nullptr;
    // PyArray_FromAny steals the reference to the object descriptor.
    PyRef arr = steal(PyArray_FromAny(learr.get(), PyArray_DescrFromType(NPY_OBJECT), 0, 0, 0,
                                      nullptr));
    if (!arr) return nullptr;
    int fits = 1;
    // The walk stops at the first cell that is not a unit variable or that raises. fits tells the
    // two apart: -1 propagates the exception, and 0 yields (None, None). An empty array leaves
    // fits at 1.
    int rc = np::for_each_object_readonly((PyArrayObject *)arr.get(), [&](PyObject *le) {
        PyRef held = borrow(le ? le : Py_None);
        fits = is_unit_var(held.get());
        return fits == 1 ? 0 : -1;
    });
    if (fits < 0) return nullptr;
    if (rc || !fits) return Py_BuildValue("(OO)", Py_None, Py_None);
    PyRef vars = first_vars((PyArrayObject *)arr.get());
    PyRef mvar_cls = vars ? names::MVar.get() : PyRef();
    // Each cell of the form 1*x + c becomes predictor x with value -c. Example: x + 3 gives (x,
    // -3).
    PyRef mvar = mvar_cls ? steal(PyObject_CallOneArg(mvar_cls.get(), vars.get())) : PyRef();
    PyRef consts = mvar ? call_method(mle.get(), k_getConstant) : PyRef();
    PyRef negated = consts ? steal(PyNumber_Negative(consts.get())) : PyRef();
    if (!negated) return nullptr;
    return PyTuple_Pack(2, mvar.get(), negated.get());
}

namespace {

// coldata[var.__cindex__()], refusing a variable that is not in its model: a negative
// index would read another column's entry.
PyRef column_entry(PyObject *coldata, PyObject *var) {
    // -1 marks a variable not yet added, and any other negative index marks one that was removed.
    // Example: -1 gives "not yet been added", and -2 gives "removed".
    PyRef cindex = call_method(var, keys::cindex);
    if (!cindex) return {};
    PyRef minus_one = steal(PyLong_FromLong(-1));
    int neg = minus_one ? negative(cindex.get()) : -1;
    if (neg < 0) return {};
    if (neg) {
        int pending = PyObject_RichCompareBool(cindex.get(), minus_one.get(), Py_EQ);
        if (pending < 0) return {};
        PyRef code = zvk_constant("Error", "NOT_IN_MODEL");
        if (code)
            raise_zarvik(code.get(), pending ? "Var has not yet been added to the model"
                                             : "Var was removed from the model");
        return {};
    }
    // coldata is indexed with the __cindex__ object exactly as returned.
    return steal(PyObject_GetItem(coldata, cindex.get()));
}

}  // namespace

PyObject *f_map_coldata_to_vars(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                PyObject *kw) {
    static Signature<3> sig{"_map_coldata_to_vars", {"coldata", "v", "dtype"}, 2};
    PyObject *v[3];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    // An omitted dtype is passed on as None.
    PyObject *coldata = v[0], *target = v[1], *dtype = v[2] ? v[2] : Py_None;
    int r = isinstance_of(target, names::Var);
    if (r < 0) return nullptr;
    // A single Var yields one column entry, and an MVar hands the whole job to its _indexed_data.
    if (r) return column_entry(coldata, target).release();
    if ((r = isinstance_of(target, names::MVar)) < 0) return nullptr;
    if (r) return call_method(target, k_indexed_data, {coldata, dtype}).release();

    bool is_dict = PyDict_Check(target);
    PyRef elems = borrow(target);
    // For a dict, results are built from its values and re-keyed at the end by its keys, both in
    // the dict's iteration order.
    if (is_dict) {
        PyRef values = call_method(target, k_values);
        if (!values || !(elems = steal(PySequence_List(values.get())))) return nullptr;
    }
    Py_ssize_t n = PyObject_Size(elems.get());
    if (n < 0) return nullptr;
    PyRef out = steal(PyList_New(0));
    if (!out) return nullptr;
    if (n > 0) {
        PyRef first = steal(PySequence_GetItem(elems.get(), 0));
        // Only the first element's type picks the path for every element. If it is a Var, all
        // elements go through column_entry; otherwise each element must provide _indexed_data.
        int var_kind = first ? isinstance_of(first.get(), names::Var) : -1;
        if (var_kind < 0) return nullptr;
        PyRef it = steal(PyObject_GetIter(elems.get()));
        if (!it) return nullptr;
        // A null from PyIter_Next means either the end of iteration or an error, and the
        // PyErr_Occurred check after the loop tells them apart.
        while (PyRef o = steal(PyIter_Next(it.get()))) {
            PyRef value = var_kind ? column_entry(coldata, o.get())
                                   : call_method(o.get(), k_indexed_data, {coldata, dtype});
            if (!value || PyList_Append(out.get(), value.get()) < 0) return nullptr;
        }
        if (PyErr_Occurred()) return nullptr;
    }
    // An empty input gives an empty list, or, for a dict, dododirod called on an empty zip.
    if (!is_dict) return out.release();
    PyRef keys = call_method(target, k_keys);
    // zip pairs each key with the result at the same position, and dododirod receives the zip
    // iterator itself.
    PyRef pairs = keys ? steal(PyObject_CallFunctionObjArgs((PyObject *)&PyZip_Type, keys.get(),
                                                            out.get(), nullptr))
                       : PyRef();
    PyRef cls = pairs ? names::dododirod.get() : PyRef();
    return cls ? PyObject_CallOneArg(cls.get(), pairs.get()) : nullptr;
}

}  // namespace zvk::buildaid
