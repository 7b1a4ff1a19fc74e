// NumPy's array and dtype structures (numpy/ndarraytypes.h), for reading an
// array's dimension count and dtype directly. Only the inline field accessors
// are used; NumPy's C-API table is not imported.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#ifndef NPY_NO_DEPRECATED_API
#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#endif
#include <numpy/ndarraytypes.h>
