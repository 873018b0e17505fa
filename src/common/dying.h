// Whether an operand dies with the operator that the interpreter runs on it: nothing but the
// value-stack slot through which the running instruction passed it holds it, so a result
// taken into it can be seen by nothing that outlives the instruction.
#pragma once
#include <Python.h>

namespace zvk::dying {

// The instruction that an operator method answers, and its operands in the instruction's order.
enum class Instr { None, Binary, Compare, Negative };
struct Call {
    Instr instr = Instr::None;
    int arg = -1;  // BINARY_OP's NB_* (its in-place form counts too), or COMPARE_OP's Py_LE...
    PyObject *lhs = nullptr, *rhs = nullptr;  // rhs null for a unary instruction
};

// For the length of an operator method's run on this thread: the call the interpreter made
// (comparisons: either order, the sense mirrored for the reflected one). Runs nest.
class Answering {
public:
    explicit Answering(const Call &call);
    ~Answering();
    Answering(const Answering &) = delete;
    Answering &operator=(const Answering &) = delete;

private:
    Call saved_;
};

// True when `o`, an operand of the running call, is held by nothing but the live value-stack
// slot in which the innermost frame's instruction passed it, that instruction being the call's
// and every native frame between it and here the interpreter's or this module's. Then nothing
// can read `o` again once the method returns, but the instruction, which only releases it.
// `*released_first` is then the operand that the instruction releases before `o` (its left
// one when `o` is the right one), or null: nothing may run when that one goes.
bool held_by_stack_alone(PyObject *o, PyObject **released_first);

// True when letting go of the last reference to `o` (of which the caller holds `held` on top
// of the one that goes) runs no code: another holder keeps it, or it is a plain scalar.
bool dies_quietly(PyObject *o, Py_ssize_t held = 0);

// True when a weak reference to `o` exists.
bool weakly_referenced(PyObject *o);

}  // namespace zvk::dying
