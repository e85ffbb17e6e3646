"""A raw add that fails at its k-th message: the error reaches the caller, and what the messages
before it wrote stays (their vector entries and history rows), as the add writes in message
order and undoes nothing. Each failure comes from a real store: the Upstash peer refusing an
upsert, SQLite refusing a history row."""

import json
import sqlite3

import pytest

import _kolv
from conftest import Peer, engine_config

MESSAGES = [("user", "first"), ("user", "second"), ("user", "third")]


@pytest.fixture
def upstash():
    peer = Peer("upstash_peer.py")
    yield peer
    peer.stop()


def upstash_control(peer, name, body):
    import urllib.request
    request = urllib.request.Request(f"{peer.url}/_control/{name}", method="POST",
                                     data=json.dumps(body).encode())
    with urllib.request.urlopen(request, timeout=60) as reply:
        return json.loads(reply.read())


def test_an_index_insert_failing_at_the_second_message(peer, upstash):
    engine = _kolv.PyMemoryEngine(engine_config(peer, vector={
        "provider": "upstash", "collection_name": "c", "dims": 8,
        "upstash_url": upstash.url, "upstash_token": "test-token"}))
    upstash_control(upstash, "script", {"op": "upsert", "replies": [
        {"status": 200, "json": {"result": "Success"}},
        {"status": 500, "body": "no room"}]})
    with pytest.raises(RuntimeError) as raised:
        engine.add(MESSAGES, user_id="u", infer=False)
    assert str(raised.value) == \
        "Vector store error: Upstash HTTP 500 Internal Server Error: no room"

    upserts = [json.loads(r["body"]) for r in upstash_control(upstash, "requests", {})
               if r["path"].startswith("/upsert")]
    assert [u[0]["metadata"]["text"] for u in upserts] == ["first", "second"]
    # The first memory keeps its history row; nothing follows the failed insert.
    first = upserts[0][0]["id"]
    assert [(e.action, e.new_value) for e in engine.history(first)] == [("ADD", "first")]
    assert engine.history(upserts[1][0]["id"]) == []


def test_a_history_write_failing_at_the_second_message(peer, tmp_path):
    path = tmp_path / "history.db"
    engine = _kolv.PyMemoryEngine(engine_config(peer, history={"db_path": str(path)}))
    with sqlite3.connect(path) as db:
        db.execute("CREATE TRIGGER second_row_fails BEFORE INSERT ON memory_history "
                   "WHEN (SELECT count(*) FROM memory_history) >= 1 "
                   "BEGIN SELECT RAISE(ABORT, 'disk quota exceeded'); END")
    with pytest.raises(RuntimeError) as raised:
        engine.add(MESSAGES, user_id="u", infer=False)
    assert str(raised.value) == 'SQLite error: Error("disk quota exceeded")'

    # Both entries before the failure stay; the third message was never written.
    stored = {m.text: m.id for m in engine.get_all(user_id="u")}
    assert sorted(stored) == ["first", "second"]
    assert [(e.action, e.new_value) for e in engine.history(stored["first"])] == [("ADD", "first")]
    assert engine.history(stored["second"]) == []
