// MLinExpr's products, quotients and powers: what the scaling, product and matrix-product files share.
#pragma once
#include "mlinexpr.h"

namespace zvk::gridexpr::mle {

namespace mulnames {
extern Global NLExpr, VavoVidozo;
}

inline bool is_quadexpr(PyObject *o) { return o && PyObject_TypeCheck(o, QuadExprType); }
// An ndarray operand as numpy.asarray gives it: subclasses such as numpy.matrix become plain.
PyRef plain_array(PyObject *arr);
// The compact test: 1 when self is compact and MLinExpr._keep_compact == 1.
int compact_test(PyObject *self);
// MNLExpr._from_mlinexpr(self).
PyRef lifted(PyObject *self);
// ZarvikError(ZVK.ERROR_INVALID_ARGUMENT, "Multiplier is infinite or NaN").
void raise_nonfinite();
// MQuadExpr.<name>(*args) with keywords.
PyRef quad_call(const char *name, std::initializer_list<PyObject *> args,
                std::initializer_list<const char *> kwnames = {},
                std::initializer_list<PyObject *> kwvals = {});
// MQuadExpr(qearr=..., ndle=MLinExpr(learr)) from a product array, split in place.
PyRef quad_from_products(PyObject *mixarr);
// The multipliers of an array operand as a new float64 array of its shape: real numbers only
// (TypeError), each finite (ZarvikError); `safe` adds numpy's safe casting rule.
PyRef factor_values(PyObject *arr, bool safe);
// 0 when every value of a numeric matrix (dense, or a sparse matrix's stored values, in any
// format) is finite, the ZarvikError of a non-finite multiplier otherwise.
int check_finite_matrix(PyObject *m);
// The matrix operand of a product, checked real (TypeError) and finite (ZarvikError): an
// ndarray as a plain one, a sparse matrix as readable_matrix gives it, to go on with.
PyRef checked_matrix(PyObject *m);
// An exponent array is the square: one element equal to 2.0. The element of an object array is
// compared only when it is a number, so a modeling object is never asked for a truth value.
int is_square_exponent(PyObject *arr);
// A shape tuple holds a 0.
int shape_has_zero(PyObject *shape);
// _matmul_shape(a, b, do_raise=True) and _broadcast_shapes(a, b).
PyRef matmul_shape_of(PyObject *a, PyObject *b);
PyRef broadcast_shape_of(PyObject *a, PyObject *b);
// An invariant kept whatever the optimisation flag, as those that guard terms are.
inline int invariant(bool cond, const char *what) {
    if (cond) return 0;
    invariant_failed(what);
    return -1;
}

// The operators (new references; NotImplemented where the operand is not handled).
PyRef imul(PyObject *self, PyObject *other);
PyRef mul(PyObject *self, PyObject *other);
PyRef mul_ndarray_numpy(PyObject *self, PyObject *other);
// `r = self.copy(); r *= value` for a compact self and a float.
PyRef scaled_compact_copy(PyObject *self, PyObject *value);
PyRef mul_full_mlinexpr_mvar(PyObject *self, PyObject *other);
PyRef split_lin_quad(PyObject *mixarr);
PyRef matmul(PyObject *self, PyObject *other);
PyRef rmatmul(PyObject *self, PyObject *other);

// Entry points of the members, in their class's member order.
extern const FastFn ep_itruediv, ep_truediv, ep_rtruediv, ep_imul, ep_imul_compact_scalar,
    ep_imul_compact_ndarray, ep_imul_compact_spmatrix, ep_imul_full_spmatrix, ep_imul_scalar,
    ep_imul_ndarray;
extern const FastFn ep_mul, ep_mul_compact_ndarray, ep_mul_ndarray_numpy,
    ep_mul_full_mlinexpr_mvar, ep_rmul;
PyObject *ep_split_lin_quad(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
extern const FastFn ep_matmul, ep_matmul_compact_spmatrix_or_ndarray,
    ep_matmul_full_spmatrix_or_ndarray, ep_matmul_compact_mvar, ep_matmul_full_mvar,
    ep_matmul_compact_mlinexpr, ep_matmul_compact_mlinexpr_compact, ep_matmul_full_mlinexpr;
extern const FastFn ep_rmatmul, ep_rmatmul_compact_spmatrix_or_ndarray,
    ep_rmatmul_full_spmatrix_or_ndarray, ep_rmatmul_full_mvar, ep_rmatmul_compact_mvar;
extern const FastFn ep_pow, ep_rpow;

}  // namespace zvk::gridexpr::mle
