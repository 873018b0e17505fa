// The cycle collector and the expression objects. Cells of the full form and their term lists
// are made untracked while everything they hold is uncollectable (floats, Vars, None): millions
// of them would slow every full collection, and no cycle can pass through them. Whatever lets
// them take part in a cycle puts them back first: handing out an inner list or part (it may
// be changed then), storing into a field, or adding collectable items to a list.
#pragma once
#include <Python.h>
#include "exprterms.h"

namespace zvk {

// An object that refers to nothing the collector could follow back.
inline bool gc_inert(PyObject *o) { return !PyObject_IS_GC(o); }

// Takes a new object out of the collector's lists.
inline void gc_hide(PyObject *o) {
    if (PyObject_GC_IsTracked(o)) PyObject_GC_UnTrack(o);
}

// Puts an object back under the collector if it was taken out.
inline void gc_show(PyObject *o) {
    if (o && PyObject_IS_GC(o) && !PyObject_GC_IsTracked(o)) PyObject_GC_Track(o);
}

// Every item of a list field inert (a field that holds no list counts as not inert).
inline bool gc_inert_items(PyObject *list) {
    if (!list || !PyList_Check(list)) return false;
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(list); i < n; i++)
        if (!gc_inert(PyList_GET_ITEM(list, i))) return false;
    return true;
}

// After a change to an expression's fields: an untracked expression whose content may now
// lead somewhere goes back under the collector with its lists.
inline void gc_settle(LinExprObject *le) {
    if (PyObject_GC_IsTracked((PyObject *)le)) return;
    bool inert = le->listed ? gc_inert_items(le->coeff_list) && gc_inert_items(le->var_list)
                            : block_inert<1>(le->block);
    if ((le->pending && le->pending != Py_None) || !inert) {
        gc_show((PyObject *)le);
        if (!le->listed) return;
        gc_show(le->coeff_list);
        gc_show(le->var_list);
    }
}

// The linear part counts as content unless it is itself untracked, and so inert; a part not
// made yet is empty.
inline void gc_settle(QuadExprObject *q) {
    if (PyObject_GC_IsTracked((PyObject *)q)) return;
    if (q->lin_made && q->lin) gc_settle((LinExprObject *)q->lin);
    bool inert = q->listed ? gc_inert_items(q->qcoeff_list) && gc_inert_items(q->qvar1_list) &&
                                 gc_inert_items(q->qvar2_list)
                           : block_inert<2>(q->block);
    if ((q->lin_made && (!q->lin || PyObject_GC_IsTracked(q->lin))) || !inert) {
        gc_show((PyObject *)q);
        if (!q->listed) return;
        gc_show(q->qcoeff_list);
        gc_show(q->qvar1_list);
        gc_show(q->qvar2_list);
    }
}

}  // namespace zvk
