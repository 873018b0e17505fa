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

// For the length of a comparison's call of the temporary-constraint class `cls` with `args`, a
// tuple (lhs, sense, rhs) that the caller made, holds alone and keeps from the collector: the
// difference lhs - rhs that the class's own native constructor makes may be taken into lhs,
// when lhs dies with the comparison's instruction. The constructor then holds lhs once more,
// and nothing runs after the difference until the instruction lets go of it, if the class makes
// and fills its instance in native code alone (`state`: the attributes it sets, each with no
// class attribute in the way; the instance then holds the sense and the difference).
class Constraining {
public:
    Constraining(PyObject *cls, PyObject *args, const char *const (&state)[3]);
    ~Constraining();
    Constraining(const Constraining &) = delete;
    Constraining &operator=(const Constraining &) = delete;

    PyObject *const cls, *const args;
    const char *const *const state;
    const Call comparison;  // the call the interpreter made

private:
    const Constraining *saved_;
};

// True when `o`, an operand of the running call, is held by nothing but the live value-stack
// slot in which the innermost frame's instruction passed it, that instruction being the call's
// and every native frame between it and here the interpreter's or this module's. Then nothing
// can read `o` again once the method returns, but the instruction, which only releases it.
// `*released_first` is then the operand that the instruction releases before `o` (its left
// one when `o` is the right one), or null: nothing may run when that one goes, of which
// `*first_held` more references go before the instruction lets go of its own. Within a
// comparison's constructor (Constraining), `o` may be the comparison's operand and the running
// call the difference that the constructor makes of it.
bool held_by_stack_alone(PyObject *o, PyObject **released_first, Py_ssize_t *first_held);

// True when letting go of the last reference to `o` (of which the caller holds `held` on top
// of the one that goes) runs no code: another holder keeps it, or it is a plain scalar.
bool dies_quietly(PyObject *o, Py_ssize_t held = 0);

// True when a weak reference to `o` exists.
bool weakly_referenced(PyObject *o);

}  // namespace zvk::dying
