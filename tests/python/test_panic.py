"""A C++ exception inside the module surfaces as _kolv.PanicException and the interpreter lives
on. An allocation that fails inside native code is the one such failure a caller can provoke:
the check runs in its own process, whose address space is capped just above what it uses."""

import subprocess
import sys

SCRIPT = r"""
import os, resource, _kolv
engine = _kolv.PyMemoryEngine('{"history": {"db_path": ":memory:"}}')
content = "x" * (256 << 20)
pages = int(open("/proc/self/statm").read().split()[0])
in_use = pages * os.sysconf("SC_PAGE_SIZE")
# Room for the interpreter's small allocations, none for a native copy of `content`.
resource.setrlimit(resource.RLIMIT_AS, (in_use + (64 << 20), resource.RLIM_INFINITY))
try:
    engine.add([("user", content)], infer=False)
except BaseException as error:
    kind = type(error)
    print(kind.__module__, kind.__name__, issubclass(kind, Exception), error, sep="|")
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
print(len(engine.get_all()))
"""


def test_a_native_allocation_failure_raises_the_panic_exception():
    done = subprocess.run([sys.executable, "-c", SCRIPT], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    raised, stored = done.stdout.splitlines()
    assert raised == "_kolv|PanicException|False|std::bad_alloc"
    # Nothing was added, and the engine still serves calls.
    assert stored == "0"
