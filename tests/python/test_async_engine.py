"""What only the awaitable class does: futures on the caller's loop, operations that overlap,
outlive the Python object, complete without being awaited, and stop when cancelled."""

import asyncio
import gc
import json

import pytest

import _kolv
from conftest import Peer, engine_config

EMBED = "/v1/embeddings"
CHAT = "/v1/chat/completions"


async def create(config):
    return await _kolv.PyAsyncMemoryEngine.create(config)


class LifecyclePeer(Peer):
    """The peer of lifecycle_peer.py: chat replies can be held, and it tells when all client
    connections are closed."""

    def __init__(self):
        super().__init__("lifecycle_peer.py", "--dims", 8)

    def control(self, name, body=None, query=""):
        import urllib.request

        data = None if body is None else json.dumps(body).encode()
        url = f"{self.url}/_control/{name}" + (f"?{query}" if query else "")
        request = urllib.request.Request(url, data=data, method="GET" if body is None else "POST")
        with urllib.request.urlopen(request, timeout=120) as reply:
            return json.loads(reply.read())


@pytest.fixture
def lifecycle():
    peer = LifecyclePeer()
    yield peer
    peer.control("release", {})
    peer.stop()


def test_create_with_the_default_configuration(tmp_path, monkeypatch, run):
    monkeypatch.chdir(tmp_path)  # the default history file lands here

    async def main():
        future = _kolv.PyAsyncMemoryEngine.create()
        assert isinstance(future, asyncio.Future)
        engine = await future
        assert type(engine) is _kolv.PyAsyncMemoryEngine
        return await engine.get_all(), await engine.history(
            "0190c3a4-51e2-7c3b-9f00-5a6b7c8d9e0f")

    listed, history = run(main())
    assert listed == [] and history == []
    assert (tmp_path / "kolv_history.db").exists()


def test_methods_return_futures_of_the_running_loop(peer, run):
    async def main():
        engine = await create(engine_config(peer))
        future = engine.get_all()
        assert isinstance(future, asyncio.Future)
        assert future.get_loop() is asyncio.get_running_loop()
        first, second = await future, await engine.get_all()
        assert first == [] and first is not second

    run(main())


def test_an_add_that_is_never_awaited_still_stores_its_memories(peer, run):
    async def main():
        engine = await create(engine_config(peer))
        done = asyncio.Event()
        future = engine.add([("user", "left alone")], infer=False)
        future.add_done_callback(lambda _: done.set())
        del future  # the running task keeps it alive until it has set the outcome
        await done.wait()
        return [m.text for m in await engine.get_all()]

    assert run(main()) == ["left alone"]


def test_operations_on_one_engine_overlap(peer, run):
    async def main():
        engine = await create(engine_config(peer))
        await engine.add([("user", "green tea")], infer=False)
        peer.reset()
        # The first search's embedding request is held by the peer; the second search must
        # finish while it waits, so the two run at the same time.
        peer.script(EMBED, peer.embedding_reply("held query", hold=True, match="held query"))
        held = engine.search("held query")
        await asyncio.to_thread(peer.wait, 1)
        free = await engine.search("green tea")
        assert [m.text for m in free.memories] == ["green tea"]
        assert not held.done()
        peer.release()
        result = await held
        assert type(result) is _kolv.PySearchResult

    run(main())


def test_gathered_searches_each_yield_their_own_result(peer, run):
    async def main():
        engine = await create(engine_config(peer))
        await engine.add([("user", "green tea"), ("user", "black coffee")], infer=False)
        tea, coffee = await asyncio.gather(engine.search("tea", limit=1),
                                           engine.search("coffee", limit=1))
        return tea.memories[0].text, coffee.memories[0].text

    assert run(main()) == ("green tea", "black coffee")


def test_dropping_the_object_does_not_break_running_operations(peer, run):
    async def main():
        engine = await create(engine_config(peer))
        peer.script(EMBED, peer.embedding_reply("outlives its engine object", hold=True))
        pending = engine.add([("user", "outlives its engine object")], infer=False)
        await asyncio.to_thread(peer.wait, 1)
        del engine
        gc.collect()
        peer.release()
        result = await pending
        return [(r.action, r.new_value) for r in result.results]

    assert run(main()) == [("ADD", "outlives its engine object")]


def test_engine_errors_are_raised_by_the_await_not_the_call(peer, run):
    async def main():
        engine = await create(engine_config(peer))
        future = engine.get("0190c3a4-51e2-7c3b-9f00-5a6b7c8d9e0f")
        with pytest.raises(RuntimeError) as caught:
            await future
        assert str(caught.value) == "Not found: memory 0190c3a4-51e2-7c3b-9f00-5a6b7c8d9e0f"
        bad = _kolv.PyAsyncMemoryEngine.create(json.dumps({"vector": {"provider": "nope"}}))
        assert isinstance(bad, asyncio.Future)
        with pytest.raises(RuntimeError) as caught:
            await bad
        assert str(caught.value) == "Configuration error: unknown vector store provider: nope"
        # The engine stays usable after a failed operation.
        assert await engine.get_all() == []

    run(main())


def test_a_cancelled_add_stops_at_its_next_suspension_point(lifecycle, run):
    config = engine_config(lifecycle)

    async def main():
        engine = await create(config)
        # The fact-extraction reply is held; once released it would lead the add on to embed
        # the fact, unless the cancellation dropped the operation.
        lifecycle.control("chat", {"replies": [
            {"content": '{"facts": ["Likes green tea"]}', "hold": True}]})
        add = engine.add([("user", "I like green tea")])
        await asyncio.to_thread(lifecycle.control, "wait", None, "count=1")
        add.cancel()
        with pytest.raises(asyncio.CancelledError):
            await add
        # The operation gives up its request: the peer sees the connection closed.
        await asyncio.to_thread(lifecycle.control, "wait_aborted", None, "count=1")
        lifecycle.control("release", {})

        # The engine stays usable.
        await engine.add([("user", "still works")], infer=False)
        assert [m.text for m in await engine.get_all()] == ["still works"]

    run(main())
    gc.collect()
    # Every engine is gone once all its connections are closed; whatever the cancelled add
    # would still have sent has been recorded by then.
    asyncio.run(asyncio.to_thread(lifecycle.control, "wait_idle"))
    requests = lifecycle.control("requests")
    assert [r["path"] for r in requests] == [CHAT, EMBED], requests
    assert json.loads(requests[1]["body"])["input"] == ["still works"]


def test_a_cancelled_search_leaves_the_engine_usable(peer, run):
    async def main():
        engine = await create(engine_config(peer))
        await engine.add([("user", "green tea")], infer=False)
        peer.script(EMBED, peer.embedding_reply("slow", hold=True, match="slow"))
        search = engine.search("slow")
        await asyncio.to_thread(peer.wait, 2)
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(search, timeout=0)
        assert search.cancelled()
        peer.release()
        found = await engine.search("green tea")
        return [m.text for m in found.memories]

    assert run(main()) == ["green tea"]


def test_many_operations_in_flight_with_half_of_them_cancelled(peer, run):
    async def main():
        engine = await create(engine_config(peer))
        futures = []
        for i in range(200):
            if i % 3 == 0:
                futures.append(engine.add([("user", f"memory {i}")], infer=False))
            elif i % 3 == 1:
                futures.append(engine.search(f"memory {i}", limit=2))
            else:
                futures.append(engine.get_all())
        for future in futures[::2]:
            future.cancel()
        outcomes = await asyncio.gather(*futures, return_exceptions=True)
        for i, outcome in enumerate(outcomes):
            if i % 2 == 0:
                assert isinstance(outcome, asyncio.CancelledError), outcome
            else:
                expected = [_kolv.PyAddResult, _kolv.PySearchResult, list][i % 3]
                assert isinstance(outcome, expected), outcome
        # Every add that was not cancelled stored its memory; cancelled ones may have too.
        stored = {m.text for m in await engine.get_all()}
        assert {f"memory {i}" for i in range(1, 200, 2) if i % 3 == 0} <= stored
        await engine.reset()
        assert await engine.get_all() == []

    run(main())
