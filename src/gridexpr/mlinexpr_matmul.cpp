// MLinExpr's matrix products: with numeric matrices, with variable arrays and with expressions.
#include "mlinexpr_mul.h"

namespace zvk::gridexpr::mle {

namespace {

// The text of the RuntimeWarning raised by warn_if_large.
constexpr const char kChainedWarning[] =
    "Chained matrix multiplications of MVars is inefficient, collect numeric terms first when "
    "building expressions";

// NotImplemented lets Python go on to the other operand's reflected method.
PyRef not_implemented() { return borrow(Py_NotImplemented); }

// The operand's shape as dims, or an error for an object without a readable shape.
bool dims_of(PyObject *shape, std::vector<npy_intp> &dims) { return read_dims(shape, dims); }

// Warns when some dimension of either shape is above 25; shapes without dimensions give no
// largest one and are refused by the shape check instead.
int warn_if_large(PyObject *s1, PyObject *s2) {
    // Example: shapes (30,) and (2, 2) give a largest dimension of 30, which warns; (3, 4) and (4,
    // 5) do not.
    std::vector<npy_intp> a, b;
    if (!dims_of(s1, a) || !dims_of(s2, b)) return -1;
    npy_intp big = -1;
    for (npy_intp d : a) big = d > big ? d : big;
    for (npy_intp d : b) big = d > big ? d : big;
    // PyErr_WarnEx returns -1 when the warning is turned into an error, and that -1 is passed on
    // to the caller.
    if (big > 25) return PyErr_WarnEx(PyExc_RuntimeWarning, kChainedWarning, 1);
    return 0;
}

// An empty contraction or result: the left operand's last dimension, the right one's first,
// or a 0 in the product shape.
int empty_product(PyObject *lshape, PyObject *rshape, PyObject *prod) {
    std::vector<npy_intp> l, r;
    if (!dims_of(lshape, l) || !dims_of(rshape, r)) return -1;
    // Example: (3, 0) @ (0, 4) is empty through l.back() == 0 although its product shape (3, 4)
    // has no zero. (0, 3) @ (3, 2) is caught by shape_has_zero on (0, 2).
    if ((!l.empty() && l.back() == 0) || (!r.empty() && r.front() == 0)) return 1;
    return shape_has_zero(prod);
}

PyRef matmul_of(PyObject *a, PyObject *b) { return steal(PyNumber_MatrixMultiply(a, b)); }

// A plain array holding x: numpy's 0-d array for a single object.
PyRef as_array(PyObject *x) {
    // Arrays go through plain_array, and numpy scalars, floats and ints become 0-d arrays.
    // Anything else, such as the single object that 1-D @ 1-D gives, is wrapped by zero_d.
    if (PyArray_Check(x)) return plain_array(x);
    if (PyArray_IsScalar(x, Generic) || PyFloat_Check(x) || PyLong_Check(x))
        return steal(PyArray_FromAny(x, nullptr, 0, 0, NPY_ARRAY_ENSUREARRAY, nullptr));
    return zero_d(x);
}

PyRef csr_of(PyObject *m) {
    PyRef csr = sparse_attr("csr_matrix");
    // copy=False is passed, so scipy is not asked to copy the matrix data.
    return csr ? call_kw(csr.get(), {m}, {"copy"}, {Py_False}) : PyRef();
}

// The merged part (A, x) and constant b of a compact expression; A and x None without parts.
bool extract(PyObject *self, PyRef &A, PyRef &x, PyRef &b) {
    b = k::const_.get(self);
    PyRef parts = b ? k::matmulparts.get(self) : PyRef();
    if (!parts) return false;
    Py_ssize_t n = PyObject_Size(parts.get());
    if (n < 0) return false;
    // An expression without parts is constant only, which callers recognise from A being None.
    if (n == 0) {
        A = none();
        x = none();
        return true;
    }
    PyRef ax[2];
    if (!single_part(self, ax)) return false;
    A = ax[0];
    x = ax[1];
    return true;
}

// A part must have one row per element of its expression and one column per variable, or
// terms would be lost or misplaced; this holds whatever the optimisation flag.
int check_part(PyObject *expr, PyObject *A, PyObject *x) {
    PyRef as = keys::shape.get(A), xs = as ? keys::shape.get(x) : PyRef();
    PyRef cnst = xs ? k::const_.get(expr) : PyRef();
    PyRef size = cnst ? keys::size.get(cnst.get()) : PyRef();
    if (!size) return -1;
    std::vector<npy_intp> ad, xd;
    if (!dims_of(as.get(), ad) || !dims_of(xs.get(), xd)) return -1;
    // The expression's element count comes from the size of its constant; it must fit in
    // Py_ssize_t.
    Py_ssize_t rows = PyNumber_AsSsize_t(size.get(), PyExc_OverflowError);
    if (rows == -1 && PyErr_Occurred()) return -1;
    // Example: an expression of 6 elements over 4 variables needs A of shape (6, 4) and x of shape
    // (4,). rows > 0 also refuses an empty expression.
    return invariant(ad.size() == 2 && xd.size() == 1 && ad[0] == rows && ad[1] == xd[0] &&
                         rows > 0,
                     "a product part does not fit its expression");
}

PyRef compact_const_only(PyObject *b) {
    // The constant is made a C-contiguous float64 array and always copied, so the result never
    // shares it with the operand.
    PyRef arr = steal(PyArray_FromAny(b, PyArray_DescrFromType(NPY_DOUBLE), 0, 0,
                                      NPY_ARRAY_CARRAY | NPY_ARRAY_ENSURECOPY |
                                          NPY_ARRAY_ENSUREARRAY | NPY_ARRAY_FORCECAST,
                                      nullptr));
    PyRef cls = arr ? borrow(mlinexpr_class()) : PyRef();
    PyRef parts = cls ? steal(PyList_New(0)) : PyRef();
    return parts ? new_compact(cls.get(), parts.get(), arr.get()) : PyRef();
}

}  // namespace

// ---------------------------------------------------------------- numeric matrices

static PyRef matmul_full_numeric(PyObject *self, PyObject *other, bool left) {
    // The operand is validated by checked_matrix before any shape is read.
    PyRef m = checked_matrix(other);
    PyRef sshape = m ? shape_of(self) : PyRef();
    PyRef mshape = sshape ? keys::shape.get(m.get()) : PyRef();
    if (!mshape) return {};
    PyObject *ls = left ? sshape.get() : mshape.get(), *rs = left ? mshape.get() : sshape.get();
    // `self @ M` warns before its shape check, `M @ self` only for what it computes.
    if (left && warn_if_large(ls, rs) < 0) return {};
    PyRef shape = matmul_shape_of(ls, rs);
    if (!shape) return {};
    int empty = empty_product(ls, rs, shape.get());
    if (empty < 0) return {};
    PyRef cls = borrow(mlinexpr_class());
    if (!cls) return {};
    // An empty product is returned as zeros of the product shape, without any multiplication.
    if (empty) return zeros(cls.get(), shape.get());
    if (!left && warn_if_large(ls, rs) < 0) return {};
    int sparse = is_sparse(m.get());
    if (sparse < 0) return {};
    // A sparse operand is made dense with toarray before numpy's matmul over the element array.
    if (sparse) {
        m = call_method(m.get(), k::toarray);
        if (!m) return {};
    }
    PyRef learr = object_learr(self);
    // matmul over the object array combines elements and numbers through the elements' own
    // arithmetic.
    PyRef out = learr ? (left ? matmul_of(learr.get(), m.get()) : matmul_of(m.get(), learr.get()))
                      : PyRef();
    if (!out) return {};
    // 1-D @ 1-D gives a single element rather than an array, so it is wrapped as 0-d.
    if (!PyArray_Check(out.get())) out = zero_d(out.get());
    PyRef ret = out ? new_full(cls.get(), out.get()) : PyRef();
    // The result is returned only if normalize succeeds on it.
    return ret && call_method(ret.get(), k::normalize) ? ret : PyRef();
}

static PyRef matmul_compact_numeric(PyObject *self, PyObject *spmat, bool left) {
    PyRef m = checked_matrix(spmat);
    PyRef sshape = m ? shape_of(self) : PyRef();
    PyRef mshape = sshape ? keys::shape.get(m.get()) : PyRef();
    if (!mshape) return {};
    PyRef shape = left ? matmul_shape_of(sshape.get(), mshape.get())
                       : matmul_shape_of(mshape.get(), sshape.get());
    if (!shape) return {};
    int ac = allows_compact(shape.get());
    if (ac < 0) return {};
    // When the product shape cannot stay compact, the product is computed in full form from
    // to_full's result.
    if (!ac) {
        PyRef tmp = to_full(self);
        return tmp ? matmul_full_numeric(tmp.get(), m.get(), left) : PyRef();
    }
    PyRef cnst = k::const_.get(self);
    // The constant term is multiplied directly by the matrix; the parts are handled below.
    PyRef bout = cnst ? (left ? matmul_of(cnst.get(), m.get()) : matmul_of(m.get(), cnst.get()))
                      : PyRef();
    PyRef ret = bout ? compact_const_only(bout.get()) : PyRef();
    PyRef parts = ret ? k::matmulparts.get(self) : PyRef();
    if (!parts) return {};
    Py_ssize_t nparts = PyObject_Size(parts.get());
    int zero = nparts < 0 ? -1 : shape_has_zero(shape.get());
    if (zero < 0) return {};
    // With no parts, or an empty product, the constant-only result is already complete.
    if (nparts == 0 || zero) return ret;
    PyRef A, x, b;
    if (!extract(self, A, x, b)) return {};
    std::vector<npy_intp> sd;
    if (!dims_of(sshape.get(), sd)) return {};
    // A row of self (or a 1-D self) contracts with the operand; a column repeats its rows
    // once per operand entry.
    bool row = sd.size() == 1 || (sd.size() == 2 && sd[0] == 1);
    if (invariant(sd.size() == 1 || sd.size() == 2, "a compact expression of more than two dimensions") < 0)
        return {};
    PyRef A_out;
    // Example: a row self (1, 5) @ M (5, 3) gives (1, 3). Its coefficient matrix is M.T @ A, of
    // shape (3, nvars), which is one row per result element. In the right case, M (3, 5) @ a
    // column self (5, 1) uses M @ A, of shape (3, nvars).
    if (left ? row : !row || sd.size() == 1) {
        PyRef lhs = left ? k::T.get(m.get()) : m;
        PyRef prod = lhs ? matmul_of(lhs.get(), A.get()) : PyRef();
        A_out = prod ? csr_of(prod.get()) : PyRef();
    } else {
        // Otherwise each operand entry scales a whole copy of A, built as a Kronecker product in
        // CSR format.
        PyRef lhs = left ? k::T.get(m.get()) : m;
        PyRef kron = lhs ? sparse_attr("kron") : PyRef();
        PyRef fmt = kron ? steal(PyUnicode_FromString("csr")) : PyRef();
        A_out = fmt ? call_kw(kron.get(), {lhs.get(), A.get()}, {"format"}, {fmt.get()}) : PyRef();
    }
    // x is copied, so the result's part does not share its variable array with self.
    PyRef xc = A_out ? call_method(x.get(), k::copy) : PyRef();
    // The part is checked against the result's element count before it is added.
    if (!xc || check_part(ret.get(), A_out.get(), xc.get()) < 0 ||
        add_matmul_part(ret.get(), A_out.get(), xc.get()) < 0)
        return {};
    return ret;
}

// ---------------------------------------------------------------- variables and expressions

static PyRef quad_allows_compact(PyObject *shape) {
    // The quadratic-expression operations used below are reached through quad_call by method name.
    return quad_call("_allows_compact", {shape});
}

static int quad_compact_shape(PyObject *shape) {
    PyRef r = quad_allows_compact(shape);
    return r ? PyObject_IsTrue(r.get()) : -1;
}

static PyRef quad_zeros(PyObject *shape) { return quad_call("zeros", {shape}); }

static PyRef matmul_full_mvar(PyObject *self, PyObject *y, bool left) {
    PyRef sshape = shape_of(self);
    PyRef yshape = sshape ? keys::shape.get(y) : PyRef();
    if (!yshape) return {};
    PyObject *ls = left ? sshape.get() : yshape.get(), *rs = left ? yshape.get() : sshape.get();
    PyRef shape = matmul_shape_of(ls, rs);
    if (!shape) return {};
    int empty = empty_product(ls, rs, shape.get());
    if (empty < 0) return {};
    // An empty product gives quadratic zeros of the product shape.
    if (empty) return quad_zeros(shape.get());
    PyRef learr = object_learr(self);
    PyRef v = learr ? k::vararr.get(y) : PyRef();
    // The element-by-variable matmul gives an object array of products, which quad_from_products
    // turns into a quadratic expression.
    PyRef mix = v ? (left ? matmul_of(learr.get(), v.get()) : matmul_of(v.get(), learr.get()))
                  : PyRef();
    PyRef arr = mix ? as_array(mix.get()) : PyRef();
    return arr ? quad_from_products(arr.get()) : PyRef();
}

static PyRef matmul_compact_mvar(PyObject *self, PyObject *y, bool left) {
    PyRef sshape = shape_of(self);
    PyRef yshape = sshape ? keys::shape.get(y) : PyRef();
    if (!yshape) return {};
    PyRef shape = left ? matmul_shape_of(sshape.get(), yshape.get())
                       : matmul_shape_of(yshape.get(), sshape.get());
    if (!shape) return {};
    int qc = quad_compact_shape(shape.get());
    if (qc < 0) return {};
    // When the quadratic result cannot be compact, the product is computed from self's full form.
    if (!qc) {
        PyRef full = to_full(self);
        return full ? matmul_full_mvar(full.get(), y, left) : PyRef();
    }
    int zero = shape_has_zero(shape.get());
    if (zero < 0) return {};
    if (zero) return quad_zeros(shape.get());
    PyRef A, x, b;
    if (!extract(self, A, x, b)) return {};
    // The constant times the variables is the linear part of the result, passed to quad_call as
    // ndle.
    PyRef L = left ? matmul_of(b.get(), y) : matmul_of(y, b.get());
    PyRef quadparts = L ? steal(PyList_New(0)) : PyRef();
    if (!quadparts) return {};
    if (A.get() != Py_None) {
        PyRef v = k::vararr.get(y);
        PyRef minus1 = v ? steal(PyLong_FromLong(-1)) : PyRef();
        // The variables are flattened to 1-D and wrapped as an MVar for the quadratic part.
        PyRef flat = minus1 ? call_method(v.get(), k::reshape, {minus1.get()}) : PyRef();
        PyRef mvar = flat ? names::MVar.get() : PyRef();
        PyRef yl = mvar ? call(mvar.get(), {flat.get()}) : PyRef();
        // plain_csr decides how A becomes COO: coo_of_csr when it is positive, a copying
        // coo_matrix when it is zero. A negative value is an error, and it surfaces through the
        // empty Q.
        int fast = yl ? plain_csr(A.get()) : -1;
        PyRef coo = fast == 0 ? sparse_attr("coo_matrix") : PyRef();
        PyRef Q = fast > 0 ? coo_of_csr(A.get())
                  : coo    ? call_kw(coo.get(), {A.get()}, {"copy"}, {Py_True})
                           : PyRef();
        PyRef xr = Q ? call_method(x.get(), k::copy) : PyRef();
        PyRef part = xr ? steal(PyTuple_Pack(3, yl.get(), Q.get(), xr.get())) : PyRef();
        if (!part || PyList_Append(quadparts.get(), part.get()) < 0) return {};
    }
    return quad_call(nullptr, {}, {"quadparts", "ndle"}, {quadparts.get(), L.get()});
}

// The shapes of self, the operand and their product, computed once per product.
struct Shapes {
    // These fields hold self's shape, the operand's shape and their product's shape.
    PyRef self, other, out;
};

static bool product_shapes(PyObject *self, PyObject *ndle, Shapes &s) {
    s.self = shape_of(self);
    s.other = s.self ? shape_of(ndle) : PyRef();
    // Only `self @ ndle` reaches these helpers, so self's shape is always the left one.
    s.out = s.other ? matmul_shape_of(s.self.get(), s.other.get()) : PyRef();
    return bool(s.out);
}

static PyRef full_product(PyObject *self, PyObject *ndle, const Shapes &sh) {
    const PyRef &sshape = sh.self, &nshape = sh.other, &shape = sh.out;
    int empty = empty_product(sshape.get(), nshape.get(), shape.get());
    if (empty < 0) return {};
    if (empty) return quad_zeros(shape.get());
    // The warning is raised only once the product is known not to be empty.
    if (warn_if_large(sshape.get(), nshape.get()) < 0) return {};
    // convert_to_full is applied to the operand itself, so its representation changes as a side
    // effect.
    if (convert_to_full(ndle) < 0) return {};
    PyRef l = object_learr(self);
    PyRef r = l ? object_learr(ndle) : PyRef();
    PyRef mix = r ? matmul_of(l.get(), r.get()) : PyRef();
    PyRef arr = mix ? as_array(mix.get()) : PyRef();
    if (!arr) return {};
    // In debug builds, the computed array must have the shape that matmul_shape_of predicted.
    if (debug_enabled) {
        PyRef s = keys::shape.get(arr.get());
        if (!s) return {};
        MLE_ASSERT(PyObject_RichCompareBool(s.get(), shape.get(), Py_EQ), {});
    }
    return quad_from_products(arr.get());
}

static PyRef compact_product(PyObject *self, PyObject *ndle, const Shapes &sh) {
    const PyRef &shape = sh.out;
    int zero = shape_has_zero(shape.get());
    if (zero < 0) return {};
    if (zero) return quad_zeros(shape.get());
    PyRef A1, x1, b1, A2, x2, b2;
    if (!extract(self, A1, x1, b1) || !extract(ndle, A2, x2, b2)) return {};
    // The constant times constant product becomes the result's constant, always as an array.
    PyRef bb = matmul_of(b1.get(), b2.get());
    PyRef b = bb ? steal(PyArray_FromAny(bb.get(), nullptr, 0, 0, NPY_ARRAY_ENSUREARRAY, nullptr))
                 : PyRef();
    PyRef parts = b ? steal(PyList_New(0)) : PyRef();
    if (!parts) return {};
    // Each linear part is a pair: a CSR coefficient matrix lhs @ A with the part's own variable
    // array.
    auto append = [&](PyObject *lhs, PyObject *A, PyObject *x) -> bool {
        PyRef prod = matmul_of(lhs, A);
        PyRef csr = prod ? csr_of(prod.get()) : PyRef();
        PyRef part = csr ? steal(PyTuple_Pack(2, csr.get(), x)) : PyRef();
        return part && PyList_Append(parts.get(), part.get()) == 0;
    };
    // The terms b1 @ (A2 x2) get the coefficient matrix b1 @ A2, and the terms (A1 x1) @ b2 get
    // b2.T @ A1.
    if (A2.get() != Py_None && !append(b1.get(), A2.get(), x2.get())) return {};
    if (A1.get() != Py_None) {
        PyRef b2t = k::T.get(b2.get());
        if (!b2t || !append(b2t.get(), A1.get(), x1.get())) return {};
    }
    PyRef cls = borrow(mlinexpr_class());
    PyRef L = cls ? new_compact(cls.get(), parts.get(), b.get()) : PyRef();
    PyRef quadparts = L ? steal(PyList_New(0)) : PyRef();
    if (!quadparts) return {};
    // Only when both sides have parts is there a bilinear term, which pairs x1 with x2 through Q =
    // A1.T @ A2.
    if (A1.get() != Py_None && A2.get() != Py_None) {
        PyRef a1t = k::T.get(A1.get());
        PyRef prod = a1t ? matmul_of(a1t.get(), A2.get()) : PyRef();
        PyRef coo = prod ? sparse_attr("coo_matrix") : PyRef();
        PyRef Q = coo ? call_kw(coo.get(), {prod.get()}, {"copy"}, {Py_False}) : PyRef();
        PyRef part = Q ? steal(PyTuple_Pack(3, x1.get(), Q.get(), x2.get())) : PyRef();
        if (!part || PyList_Append(quadparts.get(), part.get()) < 0) return {};
    }
    return quad_call(nullptr, {}, {"quadparts", "ndle"}, {quadparts.get(), L.get()});
}

static PyRef matmul_full_mlinexpr(PyObject *self, PyObject *ndle) {
    Shapes s;
    return product_shapes(self, ndle, s) ? full_product(self, ndle, s) : PyRef();
}

static PyRef matmul_compact_mlinexpr_compact(PyObject *self, PyObject *ndle) {
    Shapes s;
    return product_shapes(self, ndle, s) ? compact_product(self, ndle, s) : PyRef();
}

static PyRef matmul_compact_mlinexpr(PyObject *self, PyObject *ndle) {
    Shapes s;
    if (!product_shapes(self, ndle, s)) return {};
    int c = is_compact(ndle);
    // The compact path needs both a compact operand and a product shape the quadratic class
    // accepts as compact.
    if (c > 0) c = quad_compact_shape(s.out.get());
    if (c < 0) return {};
    if (c) return compact_product(self, ndle, s);
    // Otherwise self is converted to full form in place, and the product is taken in full.
    if (convert_to_full(self) < 0) return {};
    return full_product(self, ndle, s);
}

// ---------------------------------------------------------------- dispatch

// `self @ other` (left) or `other @ self`.
static PyRef matmul_dispatch(PyObject *self, PyObject *other, bool left) {
    if (!np::ensure()) return {};
    int c = compact_test(self);
    // A self that compact_test rejects is converted to full form before any path runs.
    if (c < 0 || (!c && convert_to_full(self) < 0)) return {};
    int r = is_sparse(other);
    // Sparse matrices and ndarrays both take the numeric paths.
    if (r == 0) r = PyArray_Check(other);
    if (r < 0) return {};
    if (r)
        return c ? matmul_compact_numeric(self, other, left)
                 : matmul_full_numeric(self, other, left);
    if ((r = isinstance_global(other, names::MVar)) != 0) {
        if (r < 0) return {};
        return c ? matmul_compact_mvar(self, other, left) : matmul_full_mvar(self, other, left);
    }
    // An MLinExpr operand is handled only in `self @ other`; the reflected call and any other type
    // return NotImplemented.
    if (!left || (r = isinstance_global(other, names::MLinExpr)) == 0) return not_implemented();
    if (r < 0) return {};
    return c ? matmul_compact_mlinexpr(self, other) : matmul_full_mlinexpr(self, other);
}

PyRef matmul(PyObject *self, PyObject *other) { return matmul_dispatch(self, other, true); }
PyRef rmatmul(PyObject *self, PyObject *other) { return matmul_dispatch(self, other, false); }

// ---------------------------------------------------------------- entry points

const FastFn ep_matmul = binary_entry<"__matmul__", "other", matmul, np::ensure>;
const FastFn ep_rmatmul = binary_entry<"__rmatmul__", "other", rmatmul, np::ensure>;
// The boolean argument of sided picks `self @ operand` (true) or `operand @ self` (false). These
// entry points skip matmul_dispatch's type checks and its compact_test step.
const FastFn ep_matmul_compact_spmatrix_or_ndarray =
    binary_entry<"_matmul_compact_spmatrix_or_ndarray", "spmat",
                 sided<matmul_compact_numeric, true>, np::ensure>;
const FastFn ep_rmatmul_compact_spmatrix_or_ndarray =
    binary_entry<"_rmatmul_compact_spmatrix_or_ndarray", "spmat",
                 sided<matmul_compact_numeric, false>, np::ensure>;
const FastFn ep_matmul_full_spmatrix_or_ndarray =
    binary_entry<"_matmul_full_spmatrix_or_ndarray", "other", sided<matmul_full_numeric, true>,
                 np::ensure>;
const FastFn ep_rmatmul_full_spmatrix_or_ndarray =
    binary_entry<"_rmatmul_full_spmatrix_or_ndarray", "other", sided<matmul_full_numeric, false>,
                 np::ensure>;
const FastFn ep_matmul_compact_mvar =
    binary_entry<"_matmul_compact_mvar", "y", sided<matmul_compact_mvar, true>, np::ensure>;
const FastFn ep_rmatmul_compact_mvar =
    binary_entry<"_rmatmul_compact_mvar", "y", sided<matmul_compact_mvar, false>, np::ensure>;
const FastFn ep_matmul_full_mvar =
    binary_entry<"_matmul_full_mvar", "y", sided<matmul_full_mvar, true>, np::ensure>;
const FastFn ep_rmatmul_full_mvar =
    binary_entry<"_rmatmul_full_mvar", "y", sided<matmul_full_mvar, false>, np::ensure>;
const FastFn ep_matmul_compact_mlinexpr =
    binary_entry<"_matmul_compact_mlinexpr", "ndle", matmul_compact_mlinexpr, np::ensure>;
const FastFn ep_matmul_compact_mlinexpr_compact =
    binary_entry<"_matmul_compact_mlinexpr_compact", "ndle", matmul_compact_mlinexpr_compact,
                 np::ensure>;
const FastFn ep_matmul_full_mlinexpr =
    binary_entry<"_matmul_full_mlinexpr", "ndle", matmul_full_mlinexpr, np::ensure>;

}  // namespace zvk::gridexpr::mle
