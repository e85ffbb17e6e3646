"""Argument checks at the Python boundary, on both engine classes: each bad call raises its
exact error from the call itself and nothing reaches the engine's services."""

import asyncio

import numpy as np
import pytest

import _kolv
from conftest import engine_config

ID = "0190c3a4-51e2-7c3b-9f00-5a6b7c8d9e0f"
MSG = [("user", "I like tea")]


class Indexable:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Failing:
    """A sequence whose iteration fails."""

    def __init__(self, error):
        self.error = error

    def __len__(self):
        return 1

    def __getitem__(self, index):
        raise self.error


class Claiming:
    """A sequence whose __len__ claims far more items than it holds."""

    def __init__(self, length, items):
        self.length = length
        self.items = items

    def __len__(self):
        return self.length

    def __getitem__(self, index):
        return self.items[index]


# (method, args, kwargs, exception type, exact message; "{cls}" is the class name, None when
# the message is the interpreter's own)
BAD_CALLS = [
    # binding
    ("add", (), {}, TypeError, "{cls}.add() missing 1 required positional argument: 'messages'"),
    ("add", (MSG, None, None, None, None, None, None), {}, TypeError,
     "{cls}.add() takes from 1 to 6 positional arguments but 7 were given"),
    ("add", (MSG,), {"bogus": 1}, TypeError,
     "{cls}.add() got an unexpected keyword argument 'bogus'"),
    ("add", (MSG,), {"messages": MSG}, TypeError,
     "{cls}.add() got multiple values for argument 'messages'"),
    ("search", tuple(range(8)), {}, TypeError,
     "{cls}.search() takes from 1 to 7 positional arguments but 8 were given"),
    ("get", (ID,), {"id": ID}, TypeError, "{cls}.get() got an unexpected keyword argument 'id'"),
    ("get", (ID,), {"memory_id": ID}, TypeError,
     "{cls}.get() got multiple values for argument 'memory_id'"),
    ("get", (ID, ID), {}, TypeError, "{cls}.get() takes 1 positional arguments but 2 were given"),
    ("get", (), {}, TypeError, "{cls}.get() missing 1 required positional argument: 'memory_id'"),
    ("update", (), {}, TypeError,
     "{cls}.update() missing 2 required positional arguments: 'memory_id' and 'new_text'"),
    ("update", (ID,), {}, TypeError,
     "{cls}.update() missing 1 required positional argument: 'new_text'"),
    ("get_all", (None,) * 5, {}, TypeError,
     "{cls}.get_all() takes from 0 to 4 positional arguments but 5 were given"),
    ("delete_all", (None,) * 4, {}, TypeError,
     "{cls}.delete_all() takes from 0 to 3 positional arguments but 4 were given"),
    ("delete_all", (), {"filters": "{}"}, TypeError,
     "{cls}.delete_all() got an unexpected keyword argument 'filters'"),
    ("history", (), {"memory": ID}, TypeError,
     "{cls}.history() got an unexpected keyword argument 'memory'"),
    ("reset", (1,), {}, TypeError, "{cls}.reset() takes no arguments (1 given)"),
    # messages
    ("add", ("user: hi",), {}, TypeError,
     "argument 'messages': a str cannot be taken as a list of messages"),
    ("add", ([["user", "hi"]],), {}, TypeError,
     "argument 'messages': 'list' object is not an instance of 'tuple'"),
    ("add", ([("user", "hi", "x")],), {}, ValueError,
     "expected tuple of length 2, but got tuple of length 3"),
    ("add", ([("user",)],), {}, ValueError,
     "expected tuple of length 2, but got tuple of length 1"),
    ("add", ({"user": "hi"},), {}, TypeError,
     "argument 'messages': 'dict' object is not an instance of 'Sequence'"),
    ("add", ({("user", "hi")},), {}, TypeError,
     "argument 'messages': 'set' object is not an instance of 'Sequence'"),
    ("add", ((m for m in MSG),), {}, TypeError,
     "argument 'messages': 'generator' object is not an instance of 'Sequence'"),
    ("add", (None,), {}, TypeError, "argument 'messages': 'None' is not an instance of 'Sequence'"),
    ("add", ([("user", 1)],), {}, TypeError,
     "argument 'messages': 'int' object is not an instance of 'str'"),
    ("add", ([(b"user", "hi")],), {}, TypeError,
     "argument 'messages': 'bytes' object is not an instance of 'str'"),
    ("add", ([("user", "hi"), ("user", None)],), {}, TypeError,
     "argument 'messages': 'None' is not an instance of 'str'"),
    ("add", (Failing(KeyError("k")),), {}, KeyError, "'k'"),
    # A reported length is a hint only: a huge one is read item by item like a small one.
    ("add", (range(10**10),), {}, TypeError,
     "argument 'messages': 'int' object is not an instance of 'tuple'"),
    ("add", (Claiming(2**62, [("user", 1)]),), {}, TypeError,
     "argument 'messages': 'int' object is not an instance of 'str'"),
    ("add", (Failing(TypeError("bad item")),), {}, TypeError, "argument 'messages': bad item"),
    ("add", ([("\ud800", "hi")],), {}, UnicodeEncodeError, None),
    # optional texts and flags
    ("add", (MSG,), {"user_id": 7}, TypeError,
     "argument 'user_id': 'int' object is not an instance of 'str'"),
    ("add", (MSG,), {"agent_id": b"a"}, TypeError,
     "argument 'agent_id': 'bytes' object is not an instance of 'str'"),
    ("add", (MSG,), {"run_id": ["r"]}, TypeError,
     "argument 'run_id': 'list' object is not an instance of 'str'"),
    ("add", (MSG,), {"metadata": {"a": 1}}, TypeError,
     "argument 'metadata': 'dict' object is not an instance of 'str'"),
    ("add", (MSG,), {"infer": 1}, TypeError,
     "argument 'infer': 'int' object is not an instance of 'bool'"),
    ("add", (MSG,), {"infer": "yes"}, TypeError,
     "argument 'infer': 'str' object is not an instance of 'bool'"),
    ("add", (MSG,), {"infer": np.int64(1)}, TypeError,
     "argument 'infer': 'int64' object is not an instance of 'bool'"),
    # the type of every argument is checked before any text is parsed
    ("add", (MSG,), {"metadata": "{", "infer": 0}, TypeError,
     "argument 'infer': 'int' object is not an instance of 'bool'"),
    ("add", (MSG,), {"metadata": "{"}, RuntimeError,
     "Invalid metadata JSON: EOF while parsing an object at line 1 column 1"),
    ("add", (MSG,), {"metadata": ""}, RuntimeError,
     "Invalid metadata JSON: EOF while parsing a value at line 1 column 0"),
    ("add", (MSG,), {"metadata": '{"a": 1} x'}, RuntimeError,
     "Invalid metadata JSON: trailing characters at line 1 column 10"),
    ("add", (MSG,), {"metadata": '{"a": 1, "a": 2}'}, RuntimeError,
     "Invalid metadata JSON: duplicate key `a` at line 1 column 12"),
    # search
    ("search", (5,), {}, TypeError, "argument 'query': 'int' object is not an instance of 'str'"),
    ("search", ("q",), {"limit": None}, TypeError,
     "argument 'limit': 'NoneType' object cannot be interpreted as an integer"),
    ("search", ("q",), {"limit": 1.5}, TypeError,
     "argument 'limit': 'float' object cannot be interpreted as an integer"),
    ("search", ("q",), {"limit": "5"}, TypeError,
     "argument 'limit': 'str' object cannot be interpreted as an integer"),
    ("search", ("q",), {"limit": -1}, OverflowError, "can't convert negative int to unsigned"),
    ("search", ("q",), {"limit": Indexable(-3)}, OverflowError,
     "can't convert negative int to unsigned"),
    ("search", ("q",), {"limit": 2**64}, OverflowError, "int too big to convert"),
    ("search", ("q",), {"rerank": 0}, TypeError,
     "argument 'rerank': 'int' object is not an instance of 'bool'"),
    ("search", ("q",), {"filters": {"a": 1}}, TypeError,
     "argument 'filters': 'dict' object is not an instance of 'str'"),
    ("search", ("q",), {"filters": "{", "rerank": 1}, TypeError,
     "argument 'rerank': 'int' object is not an instance of 'bool'"),
    ("search", ("q",), {"filters": "nope"}, RuntimeError,
     "Invalid filters JSON: expected ident at line 1 column 2"),
    # memory ids
    ("get", (None,), {}, TypeError, "argument 'memory_id': 'None' is not an instance of 'str'"),
    ("get", (1234,), {}, TypeError,
     "argument 'memory_id': 'int' object is not an instance of 'str'"),
    ("get", ("not-a-uuid",), {}, RuntimeError, "Invalid UUID: invalid character: expected an optional prefix of `urn:uuid:` followed by "
     "[0-9a-fA-F-], found `n` at 1"),
    ("get", (" " + ID,), {}, RuntimeError, "Invalid UUID: invalid character: expected an optional prefix of `urn:uuid:` followed by "
     "[0-9a-fA-F-], found ` ` at 1"),
    ("get", (ID + " ",), {}, RuntimeError,
     "Invalid UUID: invalid character: expected an optional prefix of `urn:uuid:` followed by "
     "[0-9a-fA-F-], found ` ` at 37"),
    ("get", ("URN:UUID:" + ID,), {}, RuntimeError, "Invalid UUID: invalid character: expected an optional prefix of `urn:uuid:` followed by "
     "[0-9a-fA-F-], found `U` at 1"),
    # The found character is shown whole: a multi-byte one, and a NUL that ends no text.
    ("get", ("\u00e9" + ID[1:],), {}, RuntimeError,
     "Invalid UUID: invalid character: expected an optional prefix of `urn:uuid:` followed by "
     "[0-9a-fA-F-], found `\u00e9` at 1"),
    ("get", (ID[:9] + "\U0001F600" + ID[10:],), {}, RuntimeError,
     "Invalid UUID: invalid character: expected an optional prefix of `urn:uuid:` followed by "
     "[0-9a-fA-F-], found `\U0001F600` at 10"),
    ("get", (ID[:5] + "\0" + ID[6:],), {}, RuntimeError,
     "Invalid UUID: invalid character: expected an optional prefix of `urn:uuid:` followed by "
     "[0-9a-fA-F-], found `\0` at 6"),
    ("get", (ID[:-1],), {}, RuntimeError,
     "Invalid UUID: invalid group length in group 5: expected 12, found 11"),
    ("get", (ID.replace("-", "")[:-1],), {}, RuntimeError,
     "Invalid UUID: invalid length: expected length 32 for simple format, found 31"),
    ("get", (ID.replace("-", ":"),), {}, RuntimeError,
     "Invalid UUID: invalid character: expected an optional prefix of `urn:uuid:` followed by "
     "[0-9a-fA-F-], found `:` at 9"),
    ("get", (ID.replace("9f00", "9g00"),), {}, RuntimeError,
     "Invalid UUID: invalid character: expected an optional prefix of `urn:uuid:` followed by "
     "[0-9a-fA-F-], found `g` at 21"),
    ("history", ("",), {}, RuntimeError,
     "Invalid UUID: invalid length: expected length 32 for simple format, found 0"),
    ("delete", ("{" + ID,), {}, RuntimeError, "Invalid UUID: invalid character: expected an optional prefix of `urn:uuid:` followed by "
     "[0-9a-fA-F-], found `{{` at 1"),
    # update: both texts are taken before the id is parsed
    ("update", ("bad", 3), {}, TypeError,
     "argument 'new_text': 'int' object is not an instance of 'str'"),
    ("update", (3, "t"), {}, TypeError,
     "argument 'memory_id': 'int' object is not an instance of 'str'"),
    ("update", ("bad", "t"), {}, RuntimeError,
     "Invalid UUID: invalid length: expected length 32 for simple format, found 3"),
    # scope operations
    ("get_all", (), {"user_id": 1}, TypeError,
     "argument 'user_id': 'int' object is not an instance of 'str'"),
    ("get_all", (), {"filters": "[1,"}, RuntimeError,
     "Invalid filters JSON: EOF while parsing a value at line 1 column 3"),
    ("get_all", (), {"filters": 1}, TypeError,
     "argument 'filters': 'int' object is not an instance of 'str'"),
    ("delete_all", (), {"run_id": 1.0}, TypeError,
     "argument 'run_id': 'float' object is not an instance of 'str'"),
]


def bad_call_id(case):
    method, args, kwargs, exc, _ = case
    return f"{method}-{exc.__name__}-{len(args)}-{'-'.join(kwargs)}"


def check_raises(call, cls_name, exc, message):
    with pytest.raises(BaseException) as caught:
        call()
    assert type(caught.value) is exc, repr(caught.value)
    if message is not None:
        assert str(caught.value) == message.format(cls=cls_name)
    return caught.value


@pytest.mark.parametrize("case", BAD_CALLS, ids=bad_call_id)
def test_blocking_engine_refuses_bad_arguments(engine, peer, case):
    method, args, kwargs, exc, message = case
    check_raises(lambda: getattr(engine, method)(*args, **kwargs), "PyMemoryEngine", exc, message)
    assert peer.requests() == []


def test_awaitable_engine_refuses_bad_arguments_from_the_call(peer, run):
    async def main():
        engine = await _kolv.PyAsyncMemoryEngine.create(engine_config(peer))
        for method, args, kwargs, exc, message in BAD_CALLS:
            check_raises(lambda: getattr(engine, method)(*args, **kwargs),
                         "PyAsyncMemoryEngine", exc, message)
        return engine

    engine = run(main())
    # Outside a running loop the checks still come first.
    for method, args, kwargs, exc, message in BAD_CALLS:
        check_raises(lambda: getattr(engine, method)(*args, **kwargs),
                     "PyAsyncMemoryEngine", exc, message)
    assert peer.requests() == []


def test_a_replaced_type_error_keeps_the_cause_of_the_original():
    root = LookupError("root")
    error = TypeError("wrapped")
    error.__cause__ = root

    class Raising:
        def __len__(self):
            return 1

        def __getitem__(self, index):
            raise error

    raised = check_raises(lambda: _kolv.PyMemoryEngine('{"history": {"db_path": ":memory:"}}')
                          .add(Raising()), "PyMemoryEngine", TypeError,
                          "argument 'messages': wrapped")
    assert raised is not error
    assert raised.__cause__ is root


MISSING_BASE_URL = ("Invalid config: missing field `base_url` at line 1 column 10")

CONFIG_CASES = [
    # (args, kwargs, exception type, message)
    (("",), {}, RuntimeError, "Invalid config: EOF while parsing a value at line 1 column 0"),
    (("[]",), {}, RuntimeError, None),
    (('{"llm": {}}',), {}, RuntimeError, MISSING_BASE_URL),
    ((1,), {}, TypeError, "argument 'config_json': 'int' object is not an instance of 'str'"),
    (("{}", "{}"), {}, TypeError,
     "{cls}() takes from 0 to 1 positional arguments but 2 were given"),
    ((), {"config": "{}"}, TypeError, "{cls}() got an unexpected keyword argument 'config'"),
]


@pytest.mark.parametrize("args,kwargs,exc,message", CONFIG_CASES)
def test_constructor_refuses_bad_configuration(args, kwargs, exc, message):
    raised = check_raises(lambda: _kolv.PyMemoryEngine(*args, **kwargs),
                          "PyMemoryEngine.__new__", exc, message)
    if exc is RuntimeError:
        assert str(raised).startswith("Invalid config: ")


@pytest.mark.parametrize("args,kwargs,exc,message", CONFIG_CASES)
def test_create_refuses_bad_configuration_without_a_loop(args, kwargs, exc, message):
    raised = check_raises(lambda: _kolv.PyAsyncMemoryEngine.create(*args, **kwargs),
                          "PyAsyncMemoryEngine.create", exc, message)
    if exc is RuntimeError:
        assert str(raised).startswith("Invalid config: ")


def test_create_with_valid_text_and_no_running_loop_raises_asyncio_error():
    with pytest.raises(RuntimeError, match="no running event loop"):
        _kolv.PyAsyncMemoryEngine.create('{"history": {"db_path": ":memory:"}}')


async def create_engine(config):
    return await _kolv.PyAsyncMemoryEngine.create(config)


def test_methods_need_a_running_loop(peer, run):
    engine = run(create_engine(engine_config(peer)))
    with pytest.raises(RuntimeError, match="no running event loop"):
        engine.get_all()
    with pytest.raises(RuntimeError, match="no running event loop"):
        engine.reset()
    assert peer.requests() == []


def test_a_sequence_claiming_a_huge_length_is_added_whole(engine, peer):
    result = engine.add(Claiming(2**62, MSG), infer=False)
    assert [r.action for r in result.results] == ["ADD"]
    assert [r.new_value for r in result.results] == ["I like tea"]


@pytest.mark.parametrize("flag", [np.bool_(False), np.False_])
def test_numpy_booleans_are_read_as_flags(engine, peer, flag):
    # infer=False: a raw add embeds each message; no chat request is made.
    result = engine.add(MSG, infer=flag)
    assert [r.action for r in result.results] == ["ADD"]
    assert peer.paths() == ["/v1/embeddings"]
