// Internal interface of the quadratic expression array: state, kernels and entry points.
#pragma once
#include <Python.h>
#include <vector>
#include "mlinexpr.h"

namespace zvk::gridexpr::mqe {

using mle::call;
using mle::call_kw;

namespace k {
extern Attr ndle, quadparts, qearr, row, col, base;
}
namespace g {
extern Global NLExpr, VavoVidozo;
}

// ---- cells ----
inline bool is_quad(PyObject *o) { return o && PyObject_TypeCheck(o, QuadExprType); }
inline QuadExprObject *as_qe(PyObject *o) { return reinterpret_cast<QuadExprObject *>(o); }
// TypeError for anything but a QuadExpr.
int expect_qe(PyObject *o);
// A cell whose three term lists are lists of one length; TypeError/ValueError otherwise.
int checked_terms(PyObject *cell, Py_ssize_t *n);
// Replaces a cell's three term lists; the old ones are released only afterwards.
void set_terms(PyObject *cell, PyRef cs, PyRef v1, PyRef v2);

// New term lists for one cell, staged so that an in-place operation writes nothing before
// every step that can fail has run.
struct StagedTerms {
    PyRef cell, cs, v1, v2;
};
void commit(std::vector<StagedTerms> &staged);

// An invariant of the representation. It holds whatever the optimisation flag: with
// assertions on it fails as a bare AssertionError, without them with a clear message.
int invariant(int cond, PyObject *exc, const char *msg);

// ---- state ----
int is_compact(PyObject *self);
// The class MQuadExpr as the namespace binds it now.
PyRef mqe_class();
PyRef new_compact(PyObject *parts, PyObject *ndle);
PyRef new_full(PyObject *qearr, PyObject *ndle);
// `_qearr` checked as an object ndarray.
PyRef object_qearr(PyObject *self);
PyRef shape_of(PyObject *self);
Py_ssize_t size_of(PyObject *self);
// Whether `o.size` is true: 1 or 0, -1 with an error set.
int has_elements(PyObject *o);
// `MQuadExpr._keep_compact == 1` read on the class bound in the namespace now.
int class_keeps_compact();
int allows_compact(PyObject *shape);
Py_ssize_t parts_count(PyObject *self);
int add_quadpart(PyObject *self, PyObject *x, PyObject *Q, PyObject *y);
int concat_quadparts(PyObject *self);
// The one merged part as (x, Q, y), or three Nones.
PyRef extract_xQy(PyObject *self);
PyRef extract_quadexpr(PyObject *self);
PyRef to_full(PyObject *self);
int convert_to_full(PyObject *self);
PyRef copy_quadparts(PyObject *self);
PyRef copy_expr(PyObject *self);
// A full expression sharing nothing with `self`: the full copy, or `_to_full()` of a compact one.
PyRef full_copy(PyObject *self);
PyRef zeros(PyObject *cls, PyObject *shape);
PyRef zeros_full(PyObject *cls, PyObject *shape);
// An object array of the shape, each cell its own new QuadExpr: empty, or a copy of `proto`.
PyRef quad_cells(PyObject *shape, PyObject *proto);
PyRef from_quad_expr(PyObject *cls, PyObject *qe);
PyRef from_mlinexpr(PyObject *cls, PyObject *ndle, bool force_full);
int flatten_cells(PyObject *self);
// A new sparse matrix equal to Q with every stored value multiplied by m; Q is not changed.
PyRef scaled_coo(PyObject *Q, double m);
// A part's COO matrix read in place: data as float64, row and col of any integer width,
// the three checked to be of one length.
struct Coo {
    PyRef data_arr;
    const double *data = nullptr;
    mle::IndexArray rows, cols;
    npy_intp n = 0;
    bool load(PyObject *Q);
};

// ---- operand tests ----
int is_linear_operand(PyObject *o);  // Var, LinExpr, MLinExpr or ndarray
int is_scalar(PyObject *o);
// The seven modeling classes that lift a product.
int is_modeling(PyObject *o);
PyRef lift(PyObject *self);

// Entry points in the vectorcall shape of the class builder.
#define MQE_EP(name) PyObject *name(PyObject *, PyObject *const *, Py_ssize_t, PyObject *)
MQE_EP(ep_init); MQE_EP(ep_allows_compact); MQE_EP(ep_add_quadpart); MQE_EP(ep_zeros);
MQE_EP(ep_zeros_full); MQE_EP(ep_from_mvar_times_mvar); MQE_EP(ep_from_quad_expr);
MQE_EP(ep_from_quadfun); MQE_EP(ep_from_quadfun_compact); MQE_EP(ep_from_quadfun_full);
MQE_EP(ep_from_mlinexpr); MQE_EP(ep_setitem); MQE_EP(ep_setitem_linear);
MQE_EP(ep_setitem_mquadexpr); MQE_EP(ep_sum); MQE_EP(ep_clear_quad_array);
#undef MQE_EP
extern const FastFn ep_repr, ep_shape, ep_ndim, ep_size, ep_is_compact, ep_item,
    ep_concat_quadparts, ep_extract_xQy, ep_extract_quadexpr, ep_to_full, ep_convert_to_full,
    ep_getitem, ep_copy, ep_copy_compact, ep_copy_quadparts, ep_copy_full, ep_normalize,
    ep_flatten, ep_iadd, ep_iadd_compact_mquadexpr, ep_iadd_full_mquadexpr, ep_add,
    ep_add_full_mlinexpr, ep_add_compact_mquadexpr, ep_add_full_mquadexpr,
    ep_add_compact_mlinexpr, ep_radd, ep_sub, ep_rsub, ep_isub, ep_itruediv, ep_truediv,
    ep_rtruediv, ep_imul, ep_imul_compact_scalar, ep_imul_compact_ndarray, ep_imul_full_scalar,
    ep_imul_full_ndarray, ep_mul, ep_rmul, ep_mul_compact_ndarray, ep_mul_full_ndarray,
    ep_matmul, ep_matmul_compact, ep_matmul_full, ep_rmatmul, ep_rmatmul_compact,
    ep_rmatmul_full, ep_getValue, ep_getConstant, ep_clear, ep_le, ep_ge, ep_eq, ep_ne, ep_pos,
    ep_neg, ep_pow, ep_rpow;

}  // namespace zvk::gridexpr::mqe
