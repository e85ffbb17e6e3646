"""10,000 calls of every kind, on both engine classes, leave the process's memory where it
was: no Python references, result objects, futures or native allocations are lost per call."""

import asyncio
import ctypes
import sys

import pytest

import _kolv
from conftest import Peer, engine_config

CALLS = 10_000
WARMUP = 500
UNKNOWN = "0190c3a4-51e2-7c3b-9f00-5a6b7c8d9e0f"


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


_libc = ctypes.CDLL(None)
_libc.mallinfo2.restype = MallInfo2


def footprint():
    """(Python memory blocks in use, native heap bytes in use, resident bytes)."""
    info = _libc.mallinfo2()
    with open("/proc/self/statm") as statm:
        resident_pages = int(statm.read().split()[1])
    return sys.getallocatedblocks(), info.uordblks + info.hblkhd, resident_pages * 4096


def expect_error(call, exc):
    try:
        call()
    except exc:
        return
    raise AssertionError("no error raised")


def one_round(engine, i):
    """One call of every kind, the error paths included; the store is empty afterwards."""
    added = engine.add([("user", f"memory {i % 7}")], user_id="u", metadata='{"n": 1}',
                       infer=False)
    memory_id = added.results[0].id
    found = engine.search("memory", user_id="u", limit=3, filters='{"n": 1}')
    assert found.memories[0].id == memory_id
    engine.get(memory_id).metadata
    engine.get_all(user_id="u")
    engine.update(memory_id, "changed")
    engine.history(memory_id)
    engine.delete(memory_id)
    engine.delete_all(user_id="u")
    engine.reset()
    expect_error(lambda: engine.get(UNKNOWN), RuntimeError)
    expect_error(lambda: engine.get("not an id"), RuntimeError)
    expect_error(lambda: engine.add("text"), TypeError)
    expect_error(lambda: engine.search("q", limit=-1), OverflowError)
    expect_error(lambda: engine.add([], metadata="{"), RuntimeError)


async def one_async_round(engine, i):
    added = await engine.add([("user", f"memory {i % 7}")], user_id="u", metadata='{"n": 1}',
                             infer=False)
    memory_id = added.results[0].id
    found = await engine.search("memory", user_id="u", limit=3, filters='{"n": 1}')
    assert found.memories[0].id == memory_id
    (await engine.get(memory_id)).metadata
    await engine.get_all(user_id="u")
    await engine.update(memory_id, "changed")
    await engine.history(memory_id)
    await engine.delete(memory_id)
    await engine.delete_all(user_id="u")
    await engine.reset()
    try:
        await engine.get(UNKNOWN)
    except RuntimeError:
        pass
    expect_error(lambda: engine.get("not an id"), RuntimeError)
    expect_error(lambda: engine.add("text"), TypeError)
    expect_error(lambda: engine.search("q", limit=-1), OverflowError)
    expect_error(lambda: engine.add([], metadata="{"), RuntimeError)


def check_growth(before, after):
    blocks, heap, resident = (a - b for a, b in zip(after, before))
    # A lost reference or allocation per call would grow these by at least CALLS units.
    assert blocks < CALLS // 10, f"{blocks} more Python blocks"
    assert heap < 1 << 20, f"native heap grew by {heap} bytes"
    assert resident < 8 << 20, f"resident memory grew by {resident} bytes"


@pytest.fixture(scope="module")
def unrecorded_peer():
    peer = Peer("unrecorded_openai_peer.py", "--dims", 8)
    yield peer
    peer.stop()


@pytest.mark.parametrize("kind", ["blocking", "awaitable"])
def test_calls_do_not_grow_memory(unrecorded_peer, kind):
    config = engine_config(unrecorded_peer)
    if kind == "blocking":
        engine = _kolv.PyMemoryEngine(config)
        for i in range(WARMUP):
            one_round(engine, i)
        before = footprint()
        for i in range(CALLS):
            one_round(engine, i)
        after = footprint()
    else:
        async def main():
            engine = await _kolv.PyAsyncMemoryEngine.create(config)
            for i in range(WARMUP):
                await one_async_round(engine, i)
            start = footprint()
            for i in range(CALLS):
                await one_async_round(engine, i)
            return start, footprint()

        before, after = asyncio.run(main())
    check_growth(before, after)
