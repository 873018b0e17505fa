// MLinExpr's element-wise products, quotients and powers, and the split of products into parts.
#include <algorithm>
#include <cmath>
#include "fullform.h"
#include "mlinexpr_mul.h"

namespace zvk::gridexpr::mle {

namespace mulnames {
Global NLExpr("NLExpr"), VavoVidozo("VavoVidozo");
}

namespace {
// Attribute names read elsewhere in this file. `_from_mlinexpr` is read off MNLExpr in lifted,
// `ERROR_INVALID_ARGUMENT` off ZVK in raise_nonfinite, and `fromlist` off MVar when mul turns a
// Var into an MVar.
Attr k_from_mlinexpr("_from_mlinexpr"), k_error_invalid("ERROR_INVALID_ARGUMENT"),
    k_fromlist("fromlist");
}

// ---------------------------------------------------------------- shared helpers

PyRef plain_array(PyObject *arr) {
    // An exact ndarray is returned borrowed. A subclass gets a view typed as the base ndarray with
    // the same dtype, so no data is copied.
    if (PyArray_CheckExact(arr)) return borrow(arr);
    return steal(PyArray_View((PyArrayObject *)arr, nullptr, &PyArray_Type));
}

int compact_test(PyObject *self) {
    int c = is_compact(self);
    // An error (-1) or a non-compact self (0) is returned as is. The class flag is read only for a
    // compact self.
    if (c <= 0) return c;
    PyRef cls = borrow(mlinexpr_class());
    return cls ? keep_compact(cls.get()) : -1;
}

PyRef lifted(PyObject *self) {
    // Each step runs only if the previous one succeeded, so a failed lookup leaves its own error
    // set and yields an empty result.
    PyRef cls = names::MNLExpr.get();
    PyRef fn = cls ? k_from_mlinexpr.get(cls.get()) : PyRef();
    return fn ? call(fn.get(), {self}) : PyRef();
}

void raise_nonfinite() {
    PyRef zvk = names::ZVK.get();
    // If a lookup fails, its error stays set and no ZarvikError is raised.
    PyRef code = zvk ? k_error_invalid.get(zvk.get()) : PyRef();
    PyRef msg = code ? steal(PyUnicode_FromString("Multiplier is infinite or NaN")) : PyRef();
    if (msg) raise_zarvik(code.get(), msg.get());
}

PyRef quad_call(const char *name, std::initializer_list<PyObject *> args,
                std::initializer_list<const char *> kwnames,
                std::initializer_list<PyObject *> kwvals) {
    PyRef cls = names::MQuadExpr.get();
    if (!cls) return {};
    // A null name calls the class itself, as quad_from_products does to construct an MQuadExpr.
    PyRef fn = name ? getattr_name(cls.get(), name) : cls;
    return fn ? call_kw(fn.get(), args, kwnames, kwvals) : PyRef();
}

PyRef quad_from_products(PyObject *mixarr) {
    // split_lin_quad rewrites mixarr in place so each cell keeps only quadratic terms. The linear
    // terms it returns become the full MLinExpr passed as `ndle`.
    PyRef learr = split_lin_quad(mixarr);
    PyRef cls = learr ? borrow(mlinexpr_class()) : PyRef();
    PyRef ndle = cls ? new_full(cls.get(), learr.get()) : PyRef();
    return ndle ? quad_call(nullptr, {}, {"qearr", "ndle"}, {mixarr, ndle.get()}) : PyRef();
}

int check_finite_matrix(PyObject *m) {
    PyRef values = matrix_values(m);
    if (!values) return -1;
    // A non-array value set returns 0 unchecked.
    if (!PyArray_Check(values.get())) return 0;  // the product itself refuses it
    char kind = PyArray_DESCR((PyArrayObject *)values.get())->kind;
    if (kind != 'f' && kind != 'O') return 0;  // integers and booleans are finite
    // The values are cast to a contiguous float64 array for the scan. An object array whose items
    // cannot become floats fails here with the cast's error.
    PyRef f = steal(PyArray_FromAny(values.get(), PyArray_DescrFromType(NPY_DOUBLE), 0, 0,
                                    NPY_ARRAY_CARRAY_RO | NPY_ARRAY_FORCECAST, nullptr));
    if (!f) return -1;
    if (np::all_finite((const double *)PyArray_DATA((PyArrayObject *)f.get()),
                       PyArray_SIZE((PyArrayObject *)f.get())))
        return 0;
    raise_nonfinite();
    return -1;
}

PyRef checked_matrix(PyObject *m) {
    // Realness is checked before finiteness, so the float64 cast in check_finite_matrix never sees
    // complex values.
    if (check_real_matrix(m) < 0) return {};
    PyRef r = readable_matrix(m);
    if (r && PyArray_Check(r.get())) r = plain_array(r.get());
    if (!r || check_finite_matrix(r.get()) < 0) return {};
    return r;
}

int shape_has_zero(PyObject *shape) {
    PyRef zero = steal(PyLong_FromLong(0));
    // Elements are compared with the integer 0, so (3, 0) gives 1, (3, 2) gives 0, and an error
    // gives -1.
    return zero ? PySequence_Contains(shape, zero.get()) : -1;
}

PyRef matmul_shape_of(PyObject *a, PyObject *b) {
    PyRef fn = g::matmul_shape.get();
    return fn ? call_kw(fn.get(), {a, b}, {"do_raise"}, {Py_True}) : PyRef();
}

PyRef broadcast_shape_of(PyObject *a, PyObject *b) {
    PyRef fn = g::broadcast_shapes.get();
    return fn ? call(fn.get(), {a, b}) : PyRef();
}

namespace {

// A new reference to NotImplemented, so Python goes on to try the reflected operator.
PyRef not_implemented() { return borrow(Py_NotImplemented); }

// Complex multipliers would lose their imaginary part on the way to coefficients.
bool refuse_complex(PyObject *arr) {
    if (PyArray_ISCOMPLEX((PyArrayObject *)arr)) {
        PyErr_SetString(PyExc_TypeError,
                        "complex numbers cannot be combined with a linear expression array");
        return true;
    }
    return false;
}

// First of the classes that `o` belongs to: Var, LinExpr, QuadExpr, NLExpr, MVar, MLinExpr,
// MQuadExpr, each tested only when `mask` asks for it. 1, 0 or -1.
enum : unsigned { VAR = 1, LIN = 2, QUAD = 4, NL = 8, MV = 16, MLE = 32, MQE = 64 };
// Tests run in the order of `tests`, skipping bits absent from `mask`. The first nonzero result
// ends the loop, so an error (-1) is returned at once. LIN and QUAD use type checks, so their null
// class is never dereferenced.
int is_one_of(PyObject *o, unsigned mask) {
    struct Test {
        unsigned bit;
        Global *cls;
    } tests[] = {{VAR, &names::Var}, {LIN, nullptr}, {QUAD, nullptr}, {NL, &mulnames::NLExpr},
                 {MV, &names::MVar}, {MLE, &names::MLinExpr}, {MQE, &names::MQuadExpr}};
    for (const Test &t : tests) {
        if (!(mask & t.bit)) continue;
        int r = t.bit == LIN ? is_linexpr(o) : t.bit == QUAD ? is_quadexpr(o) : isinstance_global(o, *t.cls);
        if (r) return r;
    }
    return 0;
}

PyRef reciprocal(PyObject *x) {
    PyRef one = steal(PyFloat_FromDouble(1.0));
    // Computes 1.0 / x. For an ndarray this is element-wise, e.g. [2, 4] gives [0.5, 0.25]. A
    // Python zero raises ZeroDivisionError.
    return one ? steal(PyNumber_TrueDivide(one.get(), x)) : PyRef();
}

PyRef leading(PyObject *self, npy_intp *n) {
    // Returns self's `_const` array and stores its element count in *n, which mul_compact_ndarray
    // uses to decide how to build the new part's matrix.
    PyRef cnst = k::const_.get(self);
    if (!cnst) return {};
    if (!PyArray_Check(cnst.get())) {
        PyErr_SetString(PyExc_TypeError, "the constant array _const must be a numpy ndarray");
        return {};
    }
    *n = PyArray_SIZE((PyArrayObject *)cnst.get());
    return cnst;
}

}  // namespace

// ---------------------------------------------------------------- products

// The product of a compact expression with a dense array, compact where the shape allows it.
static PyRef mul_compact_ndarray(PyObject *self, PyObject *other) {
    if (!PyArray_Check(other)) {
        PyErr_Format(PyExc_TypeError, "expected a numpy ndarray, not %.200s", Py_TYPE(other)->tp_name);
        return {};
    }
    PyRef a = plain_array(other);
    PyRef sshape = a ? shape_of(self) : PyRef();
    PyRef oshape = sshape ? keys::shape.get(a.get()) : PyRef();
    // The result shape is the broadcast of both shapes, e.g. (3,) with (2, 1) gives (2, 3). An
    // incompatible pair fails here.
    PyRef rshape = oshape ? broadcast_shape_of(sshape.get(), oshape.get()) : PyRef();
    if (!rshape) return {};
    int ac = allows_compact(rshape.get());
    if (ac < 0) return {};
    // When the broadcast shape does not allow compact form, self is made full and multiplied
    // through numpy instead.
    if (!ac) {
        PyRef tmp = to_full(self);
        return tmp ? steal(PyNumber_Multiply(tmp.get(), a.get())) : PyRef();
    }
    npy_intp n;
    PyRef cnst = leading(self, &n);
    if (!cnst) return {};
    std::vector<npy_intp> dims;
    if (!read_dims(rshape.get(), dims)) return {};
    PyRef b = steal(PyArray_Empty((int)dims.size(), dims.data(), PyArray_DescrFromType(NPY_DOUBLE), 0));
    // The constant is broadcast into a float64 array of the result shape, e.g. a (3,) constant
    // fills every row of a (2, 3) result. The result starts compact with that constant and no
    // parts. The factor is applied once at the end by imul.
    if (!b || PyArray_CopyInto((PyArrayObject *)b.get(), (PyArrayObject *)cnst.get()) < 0) return {};
    PyRef cls = borrow(mlinexpr_class());
    PyRef empty = cls ? steal(PyList_New(0)) : PyRef();
    PyRef ret = empty ? new_compact(cls.get(), empty.get(), b.get()) : PyRef();
    PyRef parts = ret ? k::matmulparts.get(self) : PyRef();
    if (!parts) return {};
    Py_ssize_t nparts = PyObject_Size(parts.get());
    if (nparts < 0) return {};
    const npy_intp m = PyArray_SIZE((PyArrayObject *)b.get());
    const npy_intp asz = PyArray_SIZE((PyArrayObject *)a.get());
    // A result without elements holds no part.
    if (nparts > 0 && m > 0) {
        PyRef ax[2];
        // The matrix goes into ax[0], and ax[1] is the object whose vararr becomes the variables
        // of the new part.
        if (!single_part(self, ax)) return {};
        PyRef A;
        // A factor of one element, or of as many elements as self, keeps the part's rows as they
        // are. The matrix is copied so the result does not share self's matrix.
        if (asz == 1 || asz == n) {
            PyRef csr = sparse_attr("csr_matrix");
            A = csr ? call_kw(csr.get(), {ax[0].get()}, {"copy"}, {Py_True}) : PyRef();
        } else {
            // One element replicated over the result's elements, one row each.
            if (invariant(n == 1 && asz > 1, "a factor that fits neither the expression nor one element") < 0)
                return {};
            // Example: self has one element with row A and the factor has 3 elements, so m = 3.
            // kron(ones((3, 1)), A) stacks three copies of A, one row per result element, and the
            // final imul scales row i by factor element i.
            npy_intp odims[2] = {m, 1};
            PyRef ones = steal(PyArray_EMPTY(2, odims, NPY_DOUBLE, 0));
            if (!ones) return {};
            double *p = (double *)PyArray_DATA((PyArrayObject *)ones.get());
            for (npy_intp i = 0; i < m; i++) p[i] = 1.0;
            PyRef kron = sparse_attr("kron");
            A = kron ? call(kron.get(), {ones.get(), ax[0].get()}) : PyRef();
        }
        PyRef v = A ? k::vararr.get(ax[1].get()) : PyRef();
        PyRef mvar = v ? names::MVar.get() : PyRef();
        PyRef x = mvar ? call(mvar.get(), {v.get()}) : PyRef();
        if (!x || add_matmul_part(ret.get(), A.get(), x.get()) < 0) return {};
    }
    // Scales the constant and the new part by the factor.
    return imul(ret.get(), a.get());
}

PyRef mul_full_mlinexpr_mvar(PyObject *self, PyObject *other) {
    PyRef arr;
    int r = isinstance_global(other, names::MLinExpr);
    if (r < 0) return {};
    if (r) {
        int c = is_compact(other);
        if (c < 0) return {};
        // A compact MLinExpr is expanded first, so both operands are object arrays of expressions
        // that numpy can multiply cell by cell.
        PyRef full = c ? to_full(other) : borrow(other);
        arr = full ? object_learr(full.get()) : PyRef();
    } else if ((r = isinstance_global(other, names::MVar)) != 0) {
        arr = r < 0 ? PyRef() : k::vararr.get(other);
    } else {
        // Any other operand sets this UnboundLocalError and leaves arr empty, so the function
        // returns null.
        PyErr_SetString(PyExc_UnboundLocalError,
                        "cannot access local variable 'arr' where it is not associated with a value");
    }
    PyRef learr = arr ? object_learr(self) : PyRef();
    PyRef qearr = learr ? steal(PyNumber_Multiply(learr.get(), arr.get())) : PyRef();
    if (!qearr) return {};
    // Two 0-d operands give numpy a scalar product. A quadratic one goes straight to
    // MQuadExpr._from_quad_expr.
    if (is_quadexpr(qearr.get())) return quad_call("_from_quad_expr", {qearr.get()});
    // Two 0-d operands whose product is linear: the bare LinExpr is split as one cell.
    if (!PyArray_Check(qearr.get())) qearr = zero_d(qearr.get());
    return qearr ? quad_from_products(qearr.get()) : PyRef();
}

PyRef split_lin_quad(PyObject *mixarr) {
    PyArrayObject *M = checked_object_array(mixarr, "the product array");
    if (!M) return {};
    PyRef learr = empty_objects(PyArray_NDIM(M), PyArray_DIMS(M));
    // An empty array returns its empty linear array before the writeable test, so a read-only
    // empty input is accepted.
    if (!learr || PyArray_SIZE(M) == 0) return learr;
    if (!PyArray_ISWRITEABLE(M)) {
        PyErr_SetString(PyExc_ValueError, "the product array is read-only");
        return {};
    }
    PyObject **out = (PyObject **)PyArray_DATA((PyArrayObject *)learr.get());
    // `out` moves one slot per visited cell, filling learr in the order for_each_object visits M.
    // A null slot is read as None and so gets the TypeError below.
    int rc = np::for_each_object(M, [&](PyObject **slot) -> int {
        PyRef cell = borrow(*slot ? *slot : Py_None);
        PyRef lin;
        if (is_quadexpr(cell.get())) {
            if (!call_method(cell.get(), k::normalize)) return -1;
            QuadExprObject *q = reinterpret_cast<QuadExprObject *>(cell.get());
            if (expect_le(q->linexpr ? q->linexpr : Py_None) < 0) return -1;
            // The replacement LinExpr is built before the linear part is taken out, so a failure
            // leaves the QuadExpr whole.
            PyRef fresh = steal(PyObject_CallNoArgs((PyObject *)LinExprType));
            if (!fresh) return -1;
            // The QuadExpr's reference to its linear part moves to `lin`, and the QuadExpr gets
            // the new empty LinExpr, leaving only quadratic terms in the cell.
            lin = steal(q->linexpr);
            q->linexpr = fresh.release();
        } else if (is_linexpr(cell.get())) {
            if (!call_method(cell.get(), k::normalize)) return -1;
            PyRef q = steal(PyObject_CallNoArgs((PyObject *)QuadExprType));
            if (!q) return -1;
            lin = cell;
            // The LinExpr cell moves to learr, and an empty QuadExpr takes its slot. The old slot
            // reference is released by `old` at the end of the branch.
            PyRef old = steal(*slot);
            *slot = q.release();
        } else {
            PyErr_Format(PyExc_TypeError, "Cannot split %.200s into linear and quadratic parts",
                         Py_TYPE(cell.get())->tp_name);
            return -1;
        }
        // Whatever learr held in that slot is released before the linear part is stored.
        PyRef old = steal(*out);
        *out++ = lin.release();
        return 0;
    });
    if (rc < 0) return {};
    return learr;
}

// The product with an expression operand, of a full copy of a compact self.
static PyRef expression_product(PyObject *self, bool compact, PyObject *operand_of_full) {
    PyRef base = compact ? to_full(self) : borrow(self);
    return base ? mul_full_mlinexpr_mvar(base.get(), operand_of_full) : PyRef();
}

PyRef mul(PyObject *self, PyObject *other) {
    if (!np::ensure()) return {};
    // A QuadExpr or NLExpr operand turns the product nonlinear, so self is lifted to MNLExpr and
    // numpy-free multiplication is left to that class.
    int r = is_quadexpr(other) ? 1 : isinstance_global(other, mulnames::NLExpr);
    if (r < 0) return {};
    if (r) {
        PyRef l = lifted(self);
        return l ? steal(PyNumber_Multiply(l.get(), other)) : PyRef();
    }
    int c = compact_test(self);
    // A self that fails the compact test is converted to full form in place. Later branches thus
    // see either a compact self (c = 1) or a full one.
    if (c < 0 || (!c && convert_to_full(self) < 0)) return {};
    if (PyArray_Check(other))
        return c ? mul_compact_ndarray(self, other) : mul_ndarray_numpy(self, other);
    // A sparse operand is densified and follows the ndarray path.
    if ((r = is_sparse(other)) != 0) {
        if (r < 0) return {};
        PyRef dense = call_method(other, k::toarray);
        if (!dense) return {};
        return c ? mul_compact_ndarray(self, dense.get()) : mul_ndarray_numpy(self, dense.get());
    }
    if ((r = isinstance_global(other, names::MVar)) != 0)
        return r < 0 ? PyRef() : expression_product(self, c, other);
    // A single Var becomes an MVar through MVar.fromlist, and a LinExpr becomes an MLinExpr, so
    // both use the element-wise expression product.
    if ((r = isinstance_global(other, names::Var)) != 0) {
        if (r < 0) return {};
        PyRef base = c ? to_full(self) : borrow(self);
        PyRef mvar = base ? names::MVar.get() : PyRef();
        PyRef fromlist = mvar ? k_fromlist.get(mvar.get()) : PyRef();
        PyRef y = fromlist ? call(fromlist.get(), {other}) : PyRef();
        return y ? mul_full_mlinexpr_mvar(base.get(), y.get()) : PyRef();
    }
    if (is_linexpr(other)) {
        PyRef base = c ? to_full(self) : borrow(self);
        PyRef cls = base ? borrow(mlinexpr_class()) : PyRef();
        PyRef y = cls ? from_linexpr(cls.get(), other) : PyRef();
        return y ? mul_full_mlinexpr_mvar(base.get(), y.get()) : PyRef();
    }
    if ((r = isinstance_global(other, names::MLinExpr)) != 0)
        return r < 0 ? PyRef() : expression_product(self, c, other);
    if ((r = is_number(other)) <= 0) return r < 0 ? PyRef() : not_implemented();
    PyRef f = steal(PyNumber_Float(other));
    if (!f) return {};
    if (c) return scaled_compact_copy(self, f.get());
    double v = PyFloat_AS_DOUBLE(f.get());
    // For a finite v, the fast path scales every LinExpr cell by v. kDecline, or a non-finite v,
    // falls back to a copy scaled by imul. For example, v = 3.0 multiplies each coefficient and
    // constant by 3.
    if (std::isfinite(v)) {
        PyRef learr = object_learr(self), fast;
        if (!learr) return {};
        if (sum_cells({{(PyArrayObject *)learr.get(), ff::Cells::Lin, v}}, &fast) != ff::kDecline)
            return fast;
    }
    PyRef result = copy_expr(self);
    return result ? imul(result.get(), f.get()) : PyRef();
}

static PyRef rmul(PyObject *self, PyObject *other) {
    if (!np::ensure()) return {};
    // Operand order is kept for nonlinear left operands, e.g. other * lifted.
    int r = is_quadexpr(other) ? 1 : isinstance_global(other, mulnames::NLExpr);
    if (r < 0) return {};
    if (r) {
        PyRef l = lifted(self);
        return l ? steal(PyNumber_Multiply(other, l.get())) : PyRef();
    }
    r = is_one_of(other, VAR | LIN | MV | MLE);
    if (r == 0) r = PyArray_Check(other);
    if (r == 0) r = is_sparse(other);
    if (r == 0) r = is_number(other);
    if (r <= 0) return r < 0 ? PyRef() : not_implemented();
    // Every other accepted operand gives the same result on either side, so mul is reused.
    return mul(self, other);
}

// ---------------------------------------------------------------- quotients

static PyRef truediv(PyObject *self, PyObject *other) {
    if (!np::ensure()) return {};
    PyRef sp = sparse_module();
    // Fails early when the sparse module cannot be loaded.
    if (!sp) return {};
    if (PyArray_Check(other)) {
        PyRef a = plain_array(other);
        // Division by an array is multiplication by its element-wise reciprocal, e.g. dividing by
        // [2, 4] multiplies by [0.5, 0.25].
        PyRef r = a ? reciprocal(a.get()) : PyRef();
        return r ? mul(self, r.get()) : PyRef();
    }
    int r = is_sparse(other);
    if (r < 0) return {};
    if (r) {
        PyRef dense = call_method(other, k::toarray);
        PyRef rec = dense ? reciprocal(dense.get()) : PyRef();
        return rec ? mul(self, rec.get()) : PyRef();
    }
    if ((r = is_one_of(other, VAR | LIN | QUAD | NL | MV | MLE | MQE)) != 0) {
        if (r < 0) return {};
        PyRef l = lifted(self);
        // Dividing by an expression is nonlinear, so the lifted self does the division.
        return l ? steal(PyNumber_TrueDivide(l.get(), other)) : PyRef();
    }
    if ((r = is_number(other)) <= 0) return r < 0 ? PyRef() : not_implemented();
    PyRef f = steal(PyNumber_Float(other));
    // A number is converted to float first, so dividing by 4 multiplies by 0.25, and dividing by 0
    // raises ZeroDivisionError.
    PyRef rec = f ? reciprocal(f.get()) : PyRef();
    return rec ? mul(self, rec.get()) : PyRef();
}

static PyRef rtruediv(PyObject *self, PyObject *other) {
    if (!np::ensure()) return {};
    PyRef sp = sparse_module();
    if (!sp) return {};
    int r = is_number(other);
    // A real array, a number or a scalar expression over self puts self in a denominator, so the
    // lifted self is always used.
    if (r == 0 && PyArray_Check(other)) {
        if (refuse_complex(other)) return {};
        r = 1;
    }
    if (r == 0) r = is_one_of(other, VAR | LIN | QUAD | NL);
    if (r < 0) return {};
    if (r) {
        PyRef l = lifted(self);
        return l ? steal(PyNumber_TrueDivide(other, l.get())) : PyRef();
    }
    if ((r = is_sparse(other)) <= 0) return r < 0 ? PyRef() : not_implemented();
    PyRef l = lifted(self);
    // A sparse numerator is densified before dividing by the lifted self.
    PyRef dense = l ? call_method(other, k::toarray) : PyRef();
    return dense ? steal(PyNumber_TrueDivide(dense.get(), l.get())) : PyRef();
}

// ---------------------------------------------------------------- powers

int is_square_exponent(PyObject *arr) {
    PyArrayObject *a = (PyArrayObject *)arr;
    // Only one-element arrays can be the square. An array([2]) of integers passes, since its item
    // 2 equals 2.0.
    if (PyArray_SIZE(a) != 1) return 0;
    PyRef item = call_method(arr, keys::item);
    if (!item) return -1;
    if (PyArray_TYPE(a) == NPY_OBJECT) {
        int num = is_number(item.get());
        // A non-number item in an object array gives 0, so the power falls back to lifting.
        if (num <= 0) return num;
    }
    PyRef two = steal(PyFloat_FromDouble(2.0));
    return two ? PyObject_RichCompareBool(item.get(), two.get(), Py_EQ) : -1;
}

static PyRef lifted_power(PyObject *self, PyObject *other) {
    PyRef l = lifted(self);
    return l ? steal(PyNumber_Power(l.get(), other, Py_None)) : PyRef();
}

static PyRef pow_(PyObject *self, PyObject *other) {
    if (!np::ensure()) return {};
    if (PyArray_Check(other)) {
        if (refuse_complex(other)) return {};
        PyRef a = plain_array(other);
        int sq = a ? is_square_exponent(a.get()) : -1;
        if (sq < 0) return {};
        // Any exponent other than 2 makes the result nonlinear, so the lifted self takes the
        // power.
        if (!sq) return lifted_power(self, a.get());
        PyRef sshape = shape_of(self);
        PyRef oshape = sshape ? keys::shape.get(a.get()) : PyRef();
        PyRef rshape = oshape ? broadcast_shape_of(sshape.get(), oshape.get()) : PyRef();
        if (!rshape) return {};
        int same = PyObject_RichCompareBool(rshape.get(), sshape.get(), Py_EQ);
        if (same < 0) return {};
        PyRef base = borrow(self);
        // If the exponent's shape widens the result, self is first multiplied by ones of that
        // shape. For example, self (3,) with exponent (2, 1) becomes (2, 3) before squaring.
        if (!same) {
            PyRef ones = numpy_attr("ones");
            PyRef o = ones ? call(ones.get(), {oshape.get()}) : PyRef();
            base = o ? mul(self, o.get()) : PyRef();
            if (!base) return {};
        }
        // Squaring is the element-wise product of base with itself, which yields quadratic cells.
        return steal(PyNumber_Multiply(base.get(), base.get()));
    }
    int r = is_number(other);
    if (r < 0) return {};
    if (r) {
        PyRef two = steal(PyFloat_FromDouble(2.0));
        int sq = two ? PyObject_RichCompareBool(other, two.get(), Py_EQ) : -1;
        if (sq < 0) return {};
        // The exponent 2 or 2.0 becomes mul(self, self). Any other number uses the lifted power.
        return sq ? mul(self, self) : lifted_power(self, other);
    }
    if ((r = is_one_of(other, VAR | LIN | QUAD | NL | MV | MLE | MQE)) <= 0)
        return r < 0 ? PyRef() : not_implemented();
    return lifted_power(self, other);
}

static PyRef rpow(PyObject *self, PyObject *other) {
    if (!np::ensure()) return {};
    int r = 0;
    if (PyArray_Check(other)) {
        if (refuse_complex(other)) return {};
        r = 1;
    }
    if (r == 0) r = is_one_of(other, VAR | LIN | QUAD | NL);
    if (r == 0) r = is_number(other);
    if (r <= 0) return r < 0 ? PyRef() : not_implemented();
    // With self in the exponent the result is never linear, so the lifted self is always used.
    PyRef l = lifted(self);
    return l ? steal(PyNumber_Power(other, l.get(), Py_None)) : PyRef();
}

// ---------------------------------------------------------------- entry points

const FastFn ep_truediv = binary_entry<"__truediv__", "other", truediv, np::ensure>;
const FastFn ep_rtruediv = binary_entry<"__rtruediv__", "other", rtruediv, np::ensure>;
const FastFn ep_mul = binary_entry<"__mul__", "other", mul, np::ensure>;
const FastFn ep_mul_compact_ndarray =
    binary_entry<"_mul_compact_ndarray", "other", mul_compact_ndarray, np::ensure>;
const FastFn ep_mul_full_mlinexpr_mvar =
    binary_entry<"_mul_full_mlinexpr_mvar", "other", mul_full_mlinexpr_mvar, np::ensure>;
const FastFn ep_rmul = binary_entry<"__rmul__", "other", rmul, np::ensure>;
PyObject *ep_split_lin_quad(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    // The signature is built once and takes exactly one argument, `mixarr`.
    static Signature<1> sig{"_split_lin_quad", {"mixarr"}, 1};
    PyObject *v[1];
    if (!sig.parse(args, nargs, kw, v) || !np::ensure()) return nullptr;
    // Returns a new reference, or null with the error set.
    return split_lin_quad(v[0]).release();
}
const FastFn ep_pow = binary_entry<"__pow__", "other", pow_, np::ensure>;
const FastFn ep_rpow = binary_entry<"__rpow__", "other", rpow, np::ensure>;

}  // namespace zvk::gridexpr::mle
