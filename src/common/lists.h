// Growing and cutting back lists where no Python code may run in between.
#pragma once
#include <Python.h>

namespace zvk {

// Grows an exact list by n slots holding None and sets *slots to the first of them, for the
// caller to fill before any Python code can run (each slot takes a reference; the immortal None
// in it needs no release): millions of new objects join a list in one growth and one pass,
// where appending each one would touch it twice. False with an error set when memory runs out;
// the list is then as it was.
bool grow_list(PyObject *list, Py_ssize_t n, PyObject ***slots);

// Cuts a list back to its first n items. It never allocates, so it can undo a growth after
// memory ran out (a deleted slice may need a smaller block, and fail to get it).
void list_truncate(PyObject *list, Py_ssize_t n);

}  // namespace zvk
