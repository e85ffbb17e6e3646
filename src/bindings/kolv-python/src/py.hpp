// The CPython headers as every file of the module includes them (limited API, sized lengths).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
