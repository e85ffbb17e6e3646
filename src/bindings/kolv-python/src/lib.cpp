// The _kolv module: multi-phase initialisation; nothing starts at import.
#include <Python.h>

namespace {

PyModuleDef_Slot kolv_slots[] = {
    {0, nullptr},
};

PyModuleDef kolv_module = {
    PyModuleDef_HEAD_INIT, "_kolv", "Memory layer for LLM applications.", 0, nullptr,
    kolv_slots,            nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__kolv(void) { return PyModuleDef_Init(&kolv_module); }
