// The stand-ins' own rule for what they store or hand on as a model holder.
#pragma once
#include <Python.h>

namespace zvk {

// Takes the holder class CModel of zarvikpy._util; once, when a module loads, so that
// rebinding the name later lets nothing else through.
int bind_holder_types();
// The stand-ins keep and pass on only model holders (or None): an element is made with one,
// and the model's loops hand it to `_ptr` for calls that need a model. 0 for None or a CModel,
// -1 with a TypeError otherwise.
int expect_model_holder(PyObject *holder);

}  // namespace zvk
