// Internal assertions, active when the interpreter's __debug__ was true at module load.
#pragma once
#include <Python.h>
#include "module.h"

// Raises AssertionError without a message and returns `ret` when the condition fails.
#define ZVK_ASSERT(cond, ret)                                         \
    do {                                                              \
        if (zvk::debug_enabled && !(cond)) {                          \
            PyErr_SetNone(PyExc_AssertionError);                      \
            return ret;                                               \
        }                                                             \
    } while (0)
