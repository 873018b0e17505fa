// Which library object a holder of the utility module carries, for the callers of its `_ptr`.
#pragma once
#include <Python.h>

namespace zvk {

// Takes the holder classes CModel and CEnv of zarvikpy._util; once, when a module loads, so
// that rebinding the names later lets nothing else through.
int bind_holder_types();
// `_ptr` hands out a model and an environment alike; a call that expects one of them must
// never get the other, whose block the library would read and write past its end. 0 for None
// or a holder of the expected kind, -1 with a TypeError otherwise.
int expect_model_holder(PyObject *holder);
int expect_env_holder(PyObject *holder);

}  // namespace zvk
