"""The module's surface: registered names, class properties, docstrings and signatures, and an
import that starts nothing."""

import os
import subprocess
import sys
import textwrap

import pytest

import _kolv

CLASSES = [
    "PyMemoryEngine",
    "PyAsyncMemoryEngine",
    "PyMemoryItem",
    "PyMemoryActionResult",
    "PyGraphRelation",
    "PyAddResult",
    "PySearchResult",
    "PyMemoryEvent",
]
RESULT_CLASSES = CLASSES[2:]

SIGNATURES = {
    "add": "($self, messages, user_id=None, agent_id=None, run_id=None, metadata=None, "
           "infer=None)",
    "search": "($self, query, user_id=None, agent_id=None, run_id=None, limit=5, filters=None, "
              "rerank=None)",
    "get": "($self, memory_id)",
    "get_all": "($self, user_id=None, agent_id=None, run_id=None, filters=None)",
    "update": "($self, memory_id, new_text)",
    "delete": "($self, memory_id)",
    "delete_all": "($self, user_id=None, agent_id=None, run_id=None)",
    "history": "($self, memory_id)",
    "reset": "($self)",
}


def test_all_lists_the_classes_in_registration_order_and_doc_is_empty():
    assert _kolv.__all__ == CLASSES + ["init_telemetry", "shutdown_telemetry"]
    assert all(hasattr(_kolv, name) for name in _kolv.__all__)
    assert _kolv.__doc__ == ""


@pytest.mark.parametrize("name", CLASSES)
def test_class_properties(name):
    cls = getattr(_kolv, name)
    assert cls.__name__ == name
    assert cls.__qualname__ == name
    assert cls.__module__ == "builtins"
    assert cls.__bases__ == (object,)
    assert type(cls) is type
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("name", ["PyAsyncMemoryEngine", *RESULT_CLASSES])
def test_classes_without_constructor_refuse_instantiation(name):
    with pytest.raises(TypeError, match="cannot create"):
        getattr(_kolv, name)()


@pytest.mark.parametrize("name", RESULT_CLASSES)
def test_result_classes_have_no_docstring(name):
    assert getattr(_kolv, name).__doc__ is None


def test_engine_class_docstrings():
    blocking = _kolv.PyMemoryEngine
    assert blocking.__text_signature__ == "(config_json=None)"
    assert blocking.__doc__ == "Python wrapper around the core MemoryEngine."
    awaitable = _kolv.PyAsyncMemoryEngine
    assert awaitable.__text_signature__ is None
    paragraphs = awaitable.__doc__.split("\n\n")
    assert len(paragraphs) == 3
    assert paragraphs[0] == "Asynchronous Python wrapper around the core MemoryEngine."
    assert "awaitable" in paragraphs[1] and "process-wide" in paragraphs[1]
    assert "`create`" in paragraphs[2] and "`__init__`" in paragraphs[2]


@pytest.mark.parametrize("cls", [_kolv.PyMemoryEngine, _kolv.PyAsyncMemoryEngine])
@pytest.mark.parametrize("method", list(SIGNATURES))
def test_method_signatures(cls, method):
    function = getattr(cls, method)
    assert function.__doc__ is None
    assert function.__text_signature__ == SIGNATURES[method]


def test_methods_in_table_order():
    names = [n for n in vars(_kolv.PyAsyncMemoryEngine) if not n.startswith("__")]
    assert names == ["create", *SIGNATURES]
    names = [n for n in vars(_kolv.PyMemoryEngine) if not n.startswith("__")]
    assert names == list(SIGNATURES)


def test_create_is_a_class_method_with_its_signature():
    create = _kolv.PyAsyncMemoryEngine.create
    assert create.__self__ is _kolv.PyAsyncMemoryEngine
    assert create.__text_signature__ == "($cls, config_json=None)"
    assert create.__doc__ is None


def test_instances_have_no_dict_and_no_weak_references():
    for name in CLASSES:
        cls = getattr(_kolv, name)
        assert "__dict__" not in vars(cls)
        assert "__weakref__" not in vars(cls)


IMPORT_PROBE = textwrap.dedent(
    """
    import os, socket, sys
    def tasks():
        return sorted(os.listdir("/proc/self/task"))
    def fds():
        return sorted(os.listdir("/proc/self/fd"))
    def refuse(*args, **kwargs):
        raise AssertionError("import opened a socket")
    socket.socket = refuse
    before_tasks, before_fds = tasks(), fds()
    import _kolv
    names = [getattr(_kolv, n) for n in _kolv.__all__]
    assert tasks() == before_tasks, (before_tasks, tasks())
    assert fds() == before_fds, (before_fds, fds())
    assert os.listdir(".") == [], os.listdir(".")
    print(len(names))
    """
)


def probe_env():
    """The environment of a fresh interpreter that finds this same module."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.dirname(os.path.abspath(_kolv.__file__))
    return env


def test_import_starts_no_thread_and_touches_no_file_or_network(tmp_path):
    # A fresh process: this one already has engines and their threads.
    env = probe_env()
    result = subprocess.run(
        [sys.executable, "-X", "dev", "-c", IMPORT_PROBE],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
    )
    assert result.returncode == 0, result.stderr
    assert int(result.stdout) == len(_kolv.__all__)
    assert list(tmp_path.iterdir()) == []


def run_probe(code, cwd):
    result = subprocess.run([sys.executable, "-X", "dev", "-c", textwrap.dedent(code)], cwd=cwd,
                            env=probe_env(), capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    return result.stdout.split()


def test_engine_threads_end_with_the_engine_and_its_history_file_stays(tmp_path):
    before, started, after, failed, file_kept = run_probe(
        """
        import json, os, _kolv
        def count():
            return len(os.listdir("/proc/self/task"))
        before = count()
        engine = _kolv.PyMemoryEngine(json.dumps({"history": {"db_path": "h.db"}}))
        started = count()
        del engine
        after = count()
        try:
            _kolv.PyMemoryEngine(json.dumps({"vector": {"provider": "nope"},
                                             "history": {"db_path": ":memory:"}}))
        except RuntimeError as error:
            assert str(error).startswith("Configuration error: "), error
        print(before, started, after, count(), os.path.exists("h.db"))
        """, tmp_path)
    assert int(started) > int(before)
    assert int(after) == int(before)  # deleting the engine returns after its threads ended
    assert int(failed) == int(before)  # a failed construction leaves no thread behind
    assert file_kept == "True"


def test_a_second_import_reuses_the_class_objects(tmp_path):
    (same,) = run_probe(
        """
        import sys, _kolv
        first = _kolv
        del sys.modules["_kolv"]
        import _kolv as second
        assert second is not first
        classes = [n for n in first.__all__ if isinstance(getattr(first, n), type)]
        functions = [n for n in first.__all__ if n not in classes]
        assert len(classes) == 8 and len(functions) == 2
        # The functions are bound to the module that registered them.
        assert all(getattr(second, n).__self__ is second for n in functions)
        print(all(getattr(first, n) is getattr(second, n) for n in classes))
        """, tmp_path)
    assert same == "True"
