// The cycle collector held off while one kernel makes many objects, as they would otherwise
// be traversed by collections that the kernel's own allocations start; restored as it was.
#pragma once
#include <Python.h>

namespace zvk {

class GcPause {
public:
    GcPause() : was_(PyGC_Disable()) {}
    ~GcPause() {
        if (was_)
            PyGC_Enable();
        else
            PyGC_Disable();  // as found, whatever code run meanwhile did
    }
    GcPause(const GcPause &) = delete;
    GcPause &operator=(const GcPause &) = delete;

private:
    int was_;
};

}  // namespace zvk
