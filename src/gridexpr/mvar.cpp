// MVar: the array handle over a model's variables.
#include "gridexpr.h"
#include "mlinexpr.h"
#include "mvar_ops.h"

namespace zvk::gridexpr {

namespace {
// Interned attribute keys: _vararr holds the backing object ndarray. The last four are names of
// ndarray methods, looked up on that array by rearranged().
Attr k_vararr("_vararr"), k_colno("_colno"), k_transpose("transpose"), k_reshape("reshape"),
    k_squeeze("squeeze"), k_diagonal("diagonal");
}

// The generic m_* helpers instantiated on kMVar in the member table below read the MVar class, its
// element class Var and the _vararr and _colno keys from this record.
HandleKind kMVar{"MVar", &names::MVar, &k_vararr, &k_colno, &names::Var, "Var", 1,
                 "Var", "Var", false, nullptr, nullptr, nullptr, nullptr};

namespace {

// Builds a new MVar by calling the class with one array argument, so the result passes through
// __init__ again. Returns a new reference, or null when the class lookup or the call fails.
PyObject *call_mvar(PyObject *arr) {
    PyRef cls = names::MVar.get();
    return cls ? PyObject_CallOneArg(cls.get(), arr) : nullptr;
}

// numpy.require(arr, dtype="O", requirements="W")
PyRef writable_object_array(PyObject *arr) {
    // Any other input, such as a list, a read-only array or a non-object dtype, goes through
    // numpy.require. It converts or copies the input so the stored array is always object-dtype
    // and writable.
    if (PyArray_Check(arr) && PyArray_TYPE((PyArrayObject *)arr) == NPY_OBJECT &&
        PyArray_ISWRITEABLE((PyArrayObject *)arr))
        return borrow(arr);  // require hands such an array back unchanged
    PyRef require = numpy_attr("require");
    // Each failure returns an empty PyRef and leaves the Python error from the failing call in
    // place.
    if (!require) return {};
    PyRef args = steal(PyTuple_Pack(1, arr));
    PyRef kw = steal(Py_BuildValue("{s:s,s:s}", "dtype", "O", "requirements", "W"));
    if (!args || !kw) return {};
    return steal(PyObject_Call(require.get(), args.get(), kw.get()));
}

// The array is normalized before the model lookup, so first_cmodel always sees the object array
// that gets stored. The || short-circuits, so when storing _vararr fails, cmodel is never set.
// When the cmodel store fails, _vararr is already set.
int init(PyObject *self, PyObject *arr) {
    PyRef a = writable_object_array(arr);
    if (!a) return -1;
    PyRef cmodel = first_cmodel(a.get());
    if (!cmodel) return -1;
    if (k_vararr.set(self, a.get()) < 0 || keys::cmodel.set(self, cmodel.get()) < 0) return -1;
    return 0;
}

// Exposed as __init__ taking one argument named arr. The wrapper converts init's 0 or -1 into a
// return value or a raised error.
const FastFn mvar_init = binary_entry<"__init__", "arr", returns_none<init>, np::ensure>;

// Passes the stored _vararr back to the class. Because that array is already object-dtype and
// writable, init keeps it as is, and the new handle holds the same Var objects.
PyRef copy(PyObject *self) {
    PyRef arr = k_vararr.get(self);
    return arr ? steal(call_mvar(arr.get())) : PyRef();
}

const FastFn mvar_copy = unary_entry<"copy", copy>;

// Object-dtype fromiter exists from numpy 1.23 on; the answer cannot change in a process.
int fromiter_supported() {
    // The cached answer is -1 while unknown, otherwise 0 or 1. Lookup or comparison errors return
    // -1 without caching, so a later call tries again.
    static int known = -1;
    if (known >= 0) return known;
    PyObject *np = numpy_module();
    if (!np) return -1;
    PyRef lib = getattr_name(np, "lib");
    if (!lib) return -1;
    PyRef cls = getattr_name(lib.get(), "NumpyVersion");
    PyRef version = getattr_name(np, "__version__");
    if (!cls || !version) return -1;
    PyRef ver = steal(PyObject_CallOneArg(cls.get(), version.get()));
    if (!ver) return -1;
    PyRef floor = steal(PyUnicode_FromString("1.23.0"));
    if (!floor) return -1;
    // NumpyVersion compares against a plain version string. For example, "1.26.4" >= "1.23.0"
    // gives 1 and "1.22.3" gives 0.
    int r = PyObject_RichCompareBool(ver.get(), floor.get(), Py_GE);
    // Only a successful comparison is cached. An error result of -1 is returned but never stored.
    if (r >= 0) known = r;
    return r;
}

// A flat list of Var becomes a 1-d object array directly, as numpy.fromiter with a known
// count would build it; nothing else qualifies.
PyRef flat_var_array(PyObject *varlist) {
    // The class and the items are held while isinstance runs: its code (a __class__ property)
    // may rebind the name or change the list, and the array holds what was checked.
    PyRef var = names::Var.get();
    // The tuple is a snapshot of the list taken once, so the checks below and the copy into the
    // array see the same items. If the Var lookup fails, items stays empty and null is returned.
    PyRef items = var ? steal(PyList_AsTuple(varlist)) : PyRef();
    if (!items) return {};
    npy_intp n = PyTuple_GET_SIZE(items.get());
    for (npy_intp i = 0; i < n; i++) {
        PyObject *item = PyTuple_GET_ITEM(items.get(), i);
        // An exact type match skips the isinstance call; subclasses still go through
        // PyObject_IsInstance.
        if (Py_TYPE(item) == (PyTypeObject *)var.get()) continue;
        int ok = PyObject_IsInstance(item, var.get());
        if (ok < 0) return {};
        // A non-Var item returns None rather than null. None means the list does not qualify, and
        // the caller falls back to the general path. For example, [v0, [v1]] stops at the inner
        // list.
        if (!ok) return none();
    }
    // A list of n items gives a 1-d array of length n, and an empty list gives a length-0 array.
    PyRef arr = steal(PyArray_SimpleNew(1, &n, NPY_OBJECT));
    if (!arr) return {};
    PyObject **data = (PyObject **)PyArray_DATA((PyArrayObject *)arr.get());
    for (npy_intp i = 0; i < n; i++) {
        // Each slot of the new array is released before being overwritten, so any reference the
        // allocation placed there does not leak. Each stored Var gets its own new reference.
        PyRef old = steal(data[i]);
        data[i] = Py_NewRef(PyTuple_GET_ITEM(items.get(), i));
    }
    return arr;
}

// Tries the flat fast path first, then falls back to checked_object_array. For example, [v0, v1,
// v2] becomes a length-3 array directly. [[v0, v1], [v2, v3]] fails the flat check because its
// items are lists, and the general path builds a 2x2 array.
PyObject *mvar_fromlist(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<1> sig{"fromlist", {"varlist"}, 1};
    PyObject *v[1];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    if (!np::ensure()) return nullptr;
    int fast = fromiter_supported();
    // A failed version check is an error for the whole call, not a silent fall back to the slow
    // path.
    if (fast < 0) return nullptr;
    PyRef arr;
    // PyList_Check also accepts list subclasses. Tuples and other iterables skip straight to the
    // general path.
    if (fast && PyList_Check(v[0])) {
        arr = flat_var_array(v[0]);
        if (!arr) return nullptr;
        // A None result means the list did not qualify, so arr is cleared and the general
        // conversion runs below.
        if (arr.get() == Py_None) arr.reset();
    }
    if (!arr) arr = checked_object_array(kMVar, v[0]);
    return arr ? call_mvar(arr.get()) : nullptr;
}

// Wraps numpy.array(var, dtype=object), which for a single object gives a 0-d array. No Var check
// is made here; init then looks up the model from that array.
PyObject *mvar_fromvar(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<1> sig{"fromvar", {"var"}, 1};
    PyObject *v[1];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    if (!np::ensure()) return nullptr;
    PyRef array = numpy_attr("array");
    if (!array) return nullptr;
    PyRef a = steal(PyTuple_Pack(1, v[0]));
    PyRef k = steal(Py_BuildValue("{s:s}", "dtype", "object"));
    if (!a || !k) return nullptr;
    PyRef arr = steal(PyObject_Call(array.get(), a.get(), k.get()));
    return arr ? call_mvar(arr.get()) : nullptr;
}

// MVar(self._vararr.<method>(*args, **kw))
PyObject *rearranged(PyObject *self, Attr &method, PyObject *args, PyObject *kw) {
    PyRef arr = k_vararr.get(self);
    if (!arr) return nullptr;
    PyRef fn = method.get(arr.get());
    if (!fn) return nullptr;
    PyRef out = steal(PyObject_Call(fn.get(), args, kw));
    return out ? call_mvar(out.get()) : nullptr;
}

PyRef transposed(PyObject *self) {
    // With no arguments, ndarray.transpose reverses all axes. A shape of (2, 3) becomes (3, 2),
    // and a 1-d array keeps its shape.
    PyRef empty = steal(PyTuple_New(0));
    return empty ? steal(rearranged(self, k_transpose, empty.get(), nullptr)) : PyRef();
}

// self.transpose(), as a subclass defines it.
PyRef transpose_method(PyObject *self) {
    // Unlike transposed, this dispatches through the instance's own transpose attribute. The T
    // property therefore follows an overriding transpose.
    PyObject *name = k_transpose.key();
    return name ? steal(PyObject_CallMethodNoArgs(self, name)) : PyRef();
}

const FastFn mvar_transpose = unary_entry<"transpose", transposed>;
const FastFn mvar_T = unary_entry<"T", transpose_method>;

PyObject *mvar_reshape(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    // Positional arguments after self are gathered into rest, which becomes the argument tuple for
    // ndarray.reshape. Both x.reshape(2, 3) and x.reshape((2, 3)) therefore reach numpy unchanged.
    static Signature<2> sig{"reshape", {"self", "order"}, 1, 1, true};
    PyObject *v[2], *rest = nullptr;
    if (!sig.parse_method(self, args, nargs, kw, v, &rest)) return nullptr;
    PyRef shape = steal(rest);
    // An absent order becomes "C", and order is always passed to numpy as a keyword.
    PyRef order = v[1] ? borrow(v[1]) : steal(PyUnicode_FromString("C"));
    if (!order) return nullptr;
    PyRef kwd = steal(Py_BuildValue("{s:O}", "order", order.get()));
    return kwd ? rearranged(self, k_reshape, shape.get(), kwd.get()) : nullptr;
}

PyObject *mvar_squeeze(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    // The name _squeeze appears in argument errors. The squeeze call receives no positional
    // arguments, and axis defaults to None, which drops every length-1 axis.
    static Signature<2> sig{"_squeeze", {"self", "axis"}, 1};
    PyObject *v[2];
    if (!sig.parse_method(self, args, nargs, kw, v)) return nullptr;
    PyRef empty = steal(PyTuple_New(0));
    PyRef kwd = steal(Py_BuildValue("{s:O}", "axis", v[1] ? v[1] : Py_None));
    return empty && kwd ? rearranged(self, k_squeeze, empty.get(), kwd.get()) : nullptr;
}

// Absent arguments take numpy's defaults of 0, 0 and 1 and are passed positionally in numpy's
// order. For an 8x8 MVar, offset=1 gives the 7 variables just above the main diagonal, and
// offset=-2 gives the 6 variables two rows below it.
PyObject *mvar_diagonal(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<4> sig{"diagonal", {"self", "offset", "axis1", "axis2"}, 1};
    PyObject *v[4];
    if (!sig.parse_method(self, args, nargs, kw, v)) return nullptr;
    PyRef offset = v[1] ? borrow(v[1]) : steal(PyLong_FromLong(0));
    PyRef axis1 = v[2] ? borrow(v[2]) : steal(PyLong_FromLong(0));
    PyRef axis2 = v[3] ? borrow(v[3]) : steal(PyLong_FromLong(1));
    if (!offset || !axis1 || !axis2) return nullptr;
    PyRef pos = steal(PyTuple_Pack(3, offset.get(), axis1.get(), axis2.get()));
    return pos ? rearranged(self, k_diagonal, pos.get(), nullptr) : nullptr;
}

// ---- help texts ----

const char kClassDoc[] =
    "\nMatrix variable handle: acts as an array of Var objects. An MVar is made by the\n"
    "model's addMVar method or by MVar.fromlist, and behaves like a numpy ndarray of Var\n"
    "objects in indexing and arithmetic. See the numpy documentation for the meaning of\n"
    "shape, dimensions and broadcasting.\n";

const char kCopyDoc[] =
    "    ROUTINE:\n      copy()\n\n"
    "    PURPOSE:\n      Create a copy of this MVar.\n\n"
    "    ARGUMENTS:\n      None.\n\n"
    "    RETURN VALUE:\n      The new MVar object, holding the same Var objects.\n\n"
    "    EXAMPLE:\n      x = model.addMVar(5)\n      y = x.copy()\n";

const char kToListDoc[] =
    "    ROUTINE:\n      tolist()\n\n"
    "    PURPOSE:\n      Convert this MVar into a list of the individual Var objects.\n\n"
    "    ARGUMENTS:\n      None.\n\n"
    "    RETURN VALUE:\n      A list of Var objects, nested one level per dimension.\n\n"
    "    EXAMPLE:\n      x = model.addMVar(5)\n      xlist = x.tolist()\n";

const char kFromListDoc[] =
    "    ROUTINE:\n      fromlist(varlist)\n\n"
    "    PURPOSE:\n      Convert a list of variables into an MVar. The shape follows the\n"
    "      nesting: a list of Var objects gives a 1-D MVar, a list of lists of Var\n"
    "      objects a 2-D MVar, and so on.\n\n"
    "    ARGUMENTS:\n      varlist (list of Var): The variables.\n\n"
    "    RETURN VALUE:\n      An MVar holding the given variables.\n\n"
    "    EXAMPLE:\n      v = [model.addVar() for i in range(4)]\n"
    "      x = zx.MVar.fromlist(v)\n"
    "      X = zx.MVar.fromlist([v[:2], v[2:]])\n";

const char kFromVarDoc[] =
    "    ROUTINE:\n      fromvar(var)\n\n"
    "    PURPOSE:\n      Convert one variable into a 0-dimensional MVar.\n\n"
    "    ARGUMENTS:\n      var (Var): The variable.\n\n"
    "    RETURN VALUE:\n      A 0-dimensional MVar holding the variable.\n\n"
    "    EXAMPLE:\n      v = model.addVar()\n      x = zx.MVar.fromvar(v)\n";

const char kTransposeDoc[] =
    "    ROUTINE:\n      transpose()\n\n"
    "    PURPOSE:\n      Create an MVar with the order of the axes reversed. For a 1-D MVar\n"
    "      this returns a copy.\n\n"
    "    ARGUMENTS:\n      None.\n\n"
    "    RETURN VALUE:\n      An MVar over the same variables with the axes reversed.\n\n"
    "    EXAMPLE:\n      x = model.addMVar((2, 3))\n      y = x.transpose()  # shape (3, 2)\n";

const char kTDoc[] =
    "    PROPERTY:\n      T\n\n"
    "    PURPOSE:\n      The same as transpose(): an MVar with the axes reversed.\n\n"
    "    EXAMPLE:\n      x = model.addMVar((4, 1))\n      y = x.T  # shape (1, 4)\n";

const char kReshapeDoc[] =
    "    ROUTINE:\n      reshape(shape, order='C')\n\n"
    "    PURPOSE:\n      Return an MVar with the same variables in a new, compatible shape.\n\n"
    "    ARGUMENTS:\n      shape (int or tuple of ints): The new shape. One entry may be -1;\n"
    "        it is inferred from the number of elements.\n"
    "      order (optional, 'C' or 'F'): Read and write the elements row by row ('C')\n"
    "        or column by column ('F').\n\n"
    "    RETURN VALUE:\n      An MVar of the new shape.\n\n"
    "    EXAMPLE:\n      x = model.addMVar(6)\n      y = x.reshape(2, 3)\n"
    "      z = x.reshape((3, -1), order='F')\n";

const char kItemDoc[] =
    "    ROUTINE:\n      item()\n\n"
    "    PURPOSE:\n      For an MVar of size 1, return its sole element as a Var.\n\n"
    "    ARGUMENTS:\n      None.\n\n"
    "    EXAMPLE:\n      x = model.addMVar((2, 2))\n      v = x[1, 0].item()\n\n"
    "    NOTES:\n      Only valid for an MVar of size 1; any other size raises a ValueError.\n";

const char kDiagonalDoc[] =
    "    ROUTINE:\n      diagonal(offset=0, axis1=0, axis2=1)\n\n"
    "    PURPOSE:\n      Return the variables on a diagonal of this MVar.\n\n"
    "    ARGUMENTS:\n      offset (optional, int): Offset of the diagonal from the main diagonal;\n"
    "        positive above it, negative below it.\n"
    "      axis1, axis2 (optional, int): The axes of the 2-D sub-arrays whose diagonals\n"
    "        are taken, for an MVar of more than two dimensions (defaults 0 and 1).\n\n"
    "    RETURN VALUE:\n      An MVar holding the diagonal's variables.\n\n"
    "    EXAMPLE:\n      X = model.addMVar((8, 8))\n      d = X.diagonal()\n"
    "      anti = X[:, ::-1].diagonal()\n";

const char kGetAttrDoc[] =
    "    ROUTINE:\n      getAttr(attrname)\n\n"
    "    PURPOSE:\n      Query the value of a variable attribute for every variable of the MVar.\n\n"
    "    ARGUMENTS:\n      attrname (string): The name of the requested attribute.\n\n"
    "    RETURN VALUE:\n      A numpy ndarray of the attribute values, of the MVar's shape.\n\n"
    "    EXAMPLE:\n      x = model.addMVar(3)\n      model.update()\n"
    "      print(x.getAttr(\"LB\"))\n\n"
    "    NOTES:\n      See help(zx.ZVK) for the list of all attributes.\n";

const char kSetAttrDoc[] =
    "    ROUTINE:\n      setAttr(attrname, value)\n\n"
    "    PURPOSE:\n      Change the value of a variable attribute for every variable of the MVar.\n\n"
    "    ARGUMENTS:\n      attrname (string): The name of the attribute.\n"
    "      value (ndarray): The new values, in the MVar's shape. The dtype should suit the\n"
    "        attribute's type (an integer attribute takes integer values). A scalar is\n"
    "        promoted to the appropriate shape.\n\n"
    "    RETURN VALUE:\n      None.\n\n"
    "    EXAMPLE:\n      x = model.addMVar(3)\n      x.setAttr(\"UB\", 1.0)\n\n"
    "    NOTES:\n      Attribute changes are handled lazily: they become visible after the\n"
    "      model's next update() or optimize(). See help(zx.ZVK) for the list of all\n"
    "      attributes.\n";

// Namespace order is the class's documented member order; the operator, reduction and
// text-form members are placed among these by the code that defines them.
const Member members[] = {
    array_priority(),
    method("__init__", mvar_init),
    method("__dir__", m_dir<kMVar>),
    method("__repr__", mvar_repr),
    method("copy", mvar_copy, kCopyDoc),
    method("tolist", m_tolist<kMVar>, kToListDoc),
    staticmethod("fromlist", mvar_fromlist, kFromListDoc),
    staticmethod("fromvar", mvar_fromvar, kFromVarDoc),
    property("nl", mvar_nl, kMVarNlDoc),
    method("transpose", mvar_transpose, kTransposeDoc),
    property("T", mvar_T, kTDoc),
    method("reshape", mvar_reshape, kReshapeDoc),
    method("__getitem__", m_getitem<kMVar>),
    method("item", m_item<kMVar>, kItemDoc),
    property("_typename", m_typename<kMVar>),
    property("_typeenum", m_typeenum<kMVar>),
    method("__getattr__", m_getattr<kMVar>),
    method("__setattr__", m_setattr<kMVar>),
    method("__mul__", mvar_mul),
    method("__pow__", mvar_pow),
    method("__rpow__", mvar_rpow),
    method("__matmul__", mvar_matmul),
    method("__add__", mvar_add),
    method("__radd__", mvar_radd),
    method("__sub__", mvar_sub),
    method("__rsub__", mvar_rsub),
    method("__rmul__", mvar_rmul),
    method("__rmatmul__", mvar_rmatmul),
    method("__neg__", mvar_neg),
    method("__pos__", mvar_pos),
    method("__truediv__", mvar_truediv),
    method("__rtruediv__", mvar_rtruediv),
    method("_squeeze", mvar_squeeze),
    method("_toexpr", mvar_toexpr),
    method("_idxarr", m_idxarr<kMVar>),
    method("sum", mvar_sum, kMVarSumDoc),
    method("diagonal", mvar_diagonal, kDiagonalDoc),
    method("_indexed_data", mvar_indexed_data),
    method("getAttr", m_getAttr<kMVar>, kGetAttrDoc),
    method("setAttr", m_setAttr<kMVar>, kSetAttrDoc),
    method("prefetchAttr", m_prefetchAttr<kMVar>),
    property("shape", m_shape<kMVar>, "Shape of the MVar, as a tuple of ints."),
    property("ndim", m_ndim<kMVar>, "Number of dimensions of the MVar."),
    property("size", m_size<kMVar>, "Number of Var objects in the MVar."),
    method("__le__", mvar_le),
    method("__ge__", mvar_ge),
    method("__eq__", mvar_eq),
    method("__ne__", mvar_ne),
};

}  // namespace

// Builds the Python class from kClassDoc and the member table, and returns an empty PyRef if
// construction fails.
PyRef build_mvar() {
    return build_module_class("MVar", kClassDoc, members);
}

}  // namespace zvk::gridexpr
