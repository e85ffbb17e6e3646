"""End to end on both engine classes against the local OpenAI-compatible peer, with an
in-memory history: every operation, its Python results and its engine errors."""

import json
import re

import numpy as np
import pytest

import _kolv
from conftest import engine_config

TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
MEMORY_ID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
UNKNOWN = "0190c3a4-51e2-7c3b-9f00-5a6b7c8d9e0f"
CHAT = "/v1/chat/completions"
EMBED = "/v1/embeddings"


class Indexable:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.fixture
def make(peer, engines):
    return lambda **sections: engines(engine_config(peer, **sections))


@pytest.fixture
def eng(make):
    return make()


def bodies(peer, path):
    return [json.loads(r["body"]) for r in peer.requests() if r["path"] == path]


def add_raw(eng, *texts, **kwargs):
    result = eng.add([("user", t) for t in texts], infer=False, **kwargs)
    return [r.id for r in result.results]


def test_raw_add_stores_each_non_system_message(eng, peer):
    result = eng.add([("system", "be brief"), ("user", "I like tea"), ("assistant", "Noted, tea")],
                     user_id="alice", run_id="r1", metadata='{"topic": "drinks", "a": [1, 2.5]}',
                     infer=False)
    assert repr(result) == "AddResult(count=2, relations=0)"
    assert [(r.action, r.old_value, r.new_value) for r in result.results] == [
        ("ADD", None, "I like tea"), ("ADD", None, "Noted, tea")]
    ids = [r.id for r in result.results]
    assert all(MEMORY_ID.match(i) for i in ids)
    assert ids[0] < ids[1]
    assert result.relations == []
    assert repr(result.results[0]) == f"MemoryActionResult(id='{ids[0]}', action='ADD')"

    (request,) = peer.requests()
    assert request["path"] == EMBED
    assert request["body"] == '{"model":"peer-embed","input":["I like tea","Noted, tea"]}'
    headers = {k.lower(): v for k, v in request["headers"]}
    assert headers["authorization"] == "Bearer sk-test"

    item = eng.get(ids[0])
    assert (item.id, item.text, item.user_id, item.agent_id, item.run_id) == (
        ids[0], "I like tea", "alice", None, "r1")
    assert item.metadata == '{"a":[1,2.5],"topic":"drinks"}'
    assert TIME.match(item.created_at) and item.updated_at == item.created_at
    assert item.score is None
    assert repr(item) == f"MemoryItem(id='{ids[0]}', text='I like tea')"

    (event,) = eng.history(ids[1])
    assert (event.memory_id, event.action, event.old_value, event.new_value) == (
        ids[1], "ADD", None, "Noted, tea")
    assert MEMORY_ID.match(event.id) and TIME.match(event.created_at)
    assert repr(event) == f"MemoryEvent(id='{event.id}', action='ADD')"
    assert len(peer.requests()) == 1  # reads call no service


@pytest.mark.parametrize("metadata,stored", [
    (None, "null"),
    ("null", "null"),
    ('"just text"', '"just text"'),
    ('[1, {"b": true, "a": null}]', '[1,{"a":null,"b":true}]'),
    ('  {"z": 1.0, "é": "ü"}  ', '{"z":1.0,"é":"ü"}'),
])
def test_metadata_reads_back_as_compact_json(eng, metadata, stored):
    (memory_id,) = add_raw(eng, "a memory", metadata=metadata)
    assert eng.get(memory_id).metadata == stored


def test_empty_and_system_only_adds_change_nothing(eng, peer):
    for messages in ([], (), [("system", "rules")]):
        result = eng.add(messages, infer=False)
        assert repr(result) == "AddResult(count=0, relations=0)"
        assert result.results == [] and result.relations == []
    assert peer.requests() == []
    assert eng.get_all() == []


def test_messages_may_be_any_sequence_of_tuples(eng):
    from collections import namedtuple

    Message = namedtuple("Message", "role content")
    result = eng.add((Message("user", "from a named tuple"), ("", "empty role")), infer=False)
    assert [r.new_value for r in result.results] == ["from a named tuple", "empty role"]


def test_inference_add_applies_the_decisions(eng, peer):
    peer.script(CHAT,
                {"content": '{"facts": ["Likes green tea"]}'},
                {"content": '{"memory": [{"id": "7", "text": "Likes green tea", "event": "ADD"}]}'})
    result = eng.add([("user", "I like green tea")], user_id="alice")
    assert [(r.action, r.old_value, r.new_value) for r in result.results] == [
        ("ADD", None, "Likes green tea")]
    first = bodies(peer, CHAT)[0]
    assert list(first) == ["model", "messages", "temperature", "max_tokens", "response_format"]
    assert first["model"] == "peer-chat"
    assert first["messages"][1] == {"role": "user", "content": "Input:\nuser: I like green tea"}
    assert first["response_format"] == {"type": "json_object"}
    assert [p for p in peer.paths() if p == CHAT] == [CHAT, CHAT]
    added = eng.get(result.results[0].id)
    assert (added.text, added.user_id) == ("Likes green tea", "alice")

    peer.reset()
    peer.script(CHAT,
                {"content": '{"facts": ["Loves green tea"]}'},
                {"content": json.dumps({"memory": [{"id": "0", "text": "Loves green tea",
                                                    "event": "UPDATE",
                                                    "old_memory": "Likes green tea"}]})})
    updated = eng.add([("user", "I love green tea")], user_id="alice")
    assert [(r.id, r.action, r.old_value, r.new_value) for r in updated.results] == [
        (added.id, "UPDATE", "Likes green tea", "Loves green tea")]
    assert eng.get(added.id).text == "Loves green tea"
    assert [e.action for e in eng.history(added.id)] == ["ADD", "UPDATE"]

    peer.reset()
    peer.script(CHAT, {"content": '{"facts": []}'})
    nothing = eng.add([("user", "hello")], user_id="alice", infer=None)
    assert repr(nothing) == "AddResult(count=0, relations=0)"
    assert peer.paths() == [CHAT]


def test_search_ranks_scopes_and_limits(eng, peer):
    tea, dog, morning = add_raw(eng, "I like green tea", "My dog is called Rex",
                                "Green tea in the morning", user_id="alice")
    add_raw(eng, "green tea for bob", user_id="bob")
    peer.reset()

    found = eng.search("green tea", user_id="alice", limit=2)
    assert repr(found) == "SearchResult(count=2, relations=0)"
    assert {m.id for m in found.memories} == {tea, morning}
    scores = [m.score for m in found.memories]
    assert scores == sorted(scores, reverse=True)
    assert all(isinstance(s, float) and float(np.float32(s)) == s for s in scores)
    assert all(m.user_id == "alice" for m in found.memories)
    assert bodies(peer, EMBED) == [{"model": "peer-embed", "input": ["green tea"]}]

    for limit, count in [(True, 1), (0, 0), (Indexable(3), 3), (np.uint8(2), 2)]:
        assert len(eng.search("green tea", user_id="alice", limit=limit).memories) == count
    assert len(eng.search("green tea").memories) == 4  # limit 5 when left out
    assert [m.text for m in eng.search("green tea", user_id="carol").memories] == []
    assert found.relations == []


def test_get_all_lists_scopes_and_filters(eng):
    drinks = add_raw(eng, "tea", "coffee", user_id="alice", metadata='{"topic": "drinks"}')
    pets = add_raw(eng, "Rex", user_id="alice", agent_id="helper", metadata='{"topic": "pets"}')
    other = add_raw(eng, "water", user_id="bob")

    listed = eng.get_all()
    assert [m.id for m in listed] == sorted(drinks + pets + other)
    assert all(m.score is None for m in listed)
    assert [m.id for m in eng.get_all(user_id="alice")] == drinks + pets
    assert [m.id for m in eng.get_all(agent_id="helper")] == pets
    assert [m.id for m in eng.get_all("alice", None, None, '{"topic": "drinks"}')] == drinks
    assert [m.id for m in eng.get_all(filters='{"topic": {"in": ["pets", "x"]}}')] == pets
    assert eng.get_all(user_id="") == []

    first, second = eng.get_all(), eng.get_all()
    assert first is not second and first[0] is not second[0]


def test_update_delete_and_history(eng, peer):
    (memory_id,) = add_raw(eng, "it's raining", user_id="alice", metadata='{"k": 1}')
    before = eng.get(memory_id)
    assert repr(before) == f"MemoryItem(id='{memory_id}', text='it's raining')"
    peer.reset()

    assert eng.update(memory_id.upper().replace("-", ""), "it's sunny") is None
    assert bodies(peer, EMBED) == [{"model": "peer-embed", "input": ["it's sunny"]}]
    after = eng.get("urn:uuid:" + memory_id)
    assert (after.text, after.user_id, after.metadata, after.created_at) == (
        "it's sunny", "alice", '{"k":1}', before.created_at)
    assert TIME.match(after.updated_at)

    assert eng.delete("{" + memory_id + "}") is None
    assert eng.delete(memory_id) is None  # a second delete is no error
    history = eng.history(memory_id)
    assert [(e.action, e.old_value, e.new_value) for e in history] == [
        ("ADD", None, "it's raining"),
        ("UPDATE", "it's raining", "it's sunny"),
        ("DELETE", "it's sunny", None),
        ("DELETE", None, None),
    ]
    assert all(e.memory_id == memory_id for e in history)
    assert eng.get_all() == []

    assert eng.delete(UNKNOWN) is None
    assert [(e.action, e.old_value) for e in eng.history(UNKNOWN)] == [("DELETE", None)]


def test_delete_all_and_reset(eng):
    alice = add_raw(eng, "a1", "a2", user_id="alice")
    bob = add_raw(eng, "b1", user_id="bob")
    assert eng.delete_all(user_id="alice") is None
    assert [m.id for m in eng.get_all()] == bob
    assert [e.action for e in eng.history(alice[0])] == ["ADD"]  # no DELETE row

    assert eng.reset() is None
    assert eng.get_all() == []
    assert eng.history(bob[0]) == []
    assert eng.history(bob[0]) is not eng.history(bob[0])


def test_engine_errors_become_runtime_errors(eng, peer):
    with pytest.raises(RuntimeError) as caught:
        eng.get(UNKNOWN)
    assert type(caught.value) is RuntimeError
    assert str(caught.value) == f"Not found: memory {UNKNOWN}"
    assert caught.value.args == (f"Not found: memory {UNKNOWN}",)

    with pytest.raises(RuntimeError) as caught:
        eng.update(UNKNOWN.upper(), "new")
    assert str(caught.value) == f"Not found: memory {UNKNOWN}"
    assert peer.requests() == []  # no embedding for an unknown memory

    peer.script(EMBED, {"status": 500, "json": {"error": "down"}})
    with pytest.raises(RuntimeError) as caught:
        eng.add([("user", "x")], infer=False)
    assert str(caught.value) == 'Embedding error: HTTP 500 Internal Server Error: {"error":"down"}'
    assert eng.get_all() == []  # the object stays usable and nothing was written

    peer.script(CHAT, {"content": "not json"})
    with pytest.raises(RuntimeError) as caught:
        eng.add([("user", "x")])
    assert str(caught.value) == (
        "Serialization error: JSON parse error: expected ident at line 1 column 2\nRaw: not json")


def test_unknown_vector_provider_fails_construction(make):
    with pytest.raises(RuntimeError) as caught:
        make(vector={"provider": "nope"})
    assert str(caught.value) == "Configuration error: unknown vector store provider: nope"


def test_result_objects_are_read_only_detached_copies(eng):
    add_raw(eng, "green tea", "black tea")
    found = eng.search("tea")
    memories = found.memories
    memories.append("junk")
    memories[0] = None
    again = found.memories
    assert len(again) == 2 and all(isinstance(m, _kolv.PyMemoryItem) for m in again)
    assert again is not found.memories and again[0] is not found.memories[0]
    item = again[0]
    for name in ["id", "text", "user_id", "metadata", "score"]:
        with pytest.raises(AttributeError):
            setattr(item, name, "x")
    with pytest.raises(AttributeError):
        item.other = 1
    assert str(item) == repr(item)
    assert item != found.memories[0]  # identity only: no comparison of its own
