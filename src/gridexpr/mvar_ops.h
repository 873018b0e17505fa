// MVar's operators and its nonlinear form, as the class's member table takes them.
#pragma once
#include "gridexpr.h"

namespace zvk::gridexpr {

extern const char kMVarNlDoc[];
extern const FastFn mvar_nl;
extern const FastFn mvar_mul, mvar_rmul, mvar_pow, mvar_rpow, mvar_rtruediv, mvar_matmul,
    mvar_rmatmul, mvar_le, mvar_ge, mvar_eq, mvar_ne;

}  // namespace zvk::gridexpr
