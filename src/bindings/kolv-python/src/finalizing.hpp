// Whether the interpreter has begun to finalize, asked without holding its lock.
#pragma once

namespace kolv::python {

// True once the main interpreter's finalization has begun: from then on a thread other than
// the finalizing one is ended when it asks for the interpreter lock, and no Python object may
// be touched without it. False when the running interpreter offers no way to tell.
bool interpreter_finalizing();

}  // namespace kolv::python
