import importlib
import threading


def test_module_imports_without_starting_threads():
    before = threading.active_count()
    mod = importlib.import_module("_kolv")
    assert mod.__name__ == "_kolv"
    assert mod.__file__.endswith(".abi3.so")
    assert threading.active_count() == before
