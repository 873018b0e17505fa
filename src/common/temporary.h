// Operands that an operator may reuse for its result: objects no one else can reach.
#pragma once
#include <Python.h>

namespace zvk {

// Whether `o` is an operand only the interpreter's value stack holds, the running operator
// having been called by the interpreter itself (through its own dispatch, with no other
// extension in between that might hold the operand and read it afterwards). Such an operand
// dies when the operator returns, so its content may become the result.
bool operand_is_temporary(PyObject *o);

}  // namespace zvk
