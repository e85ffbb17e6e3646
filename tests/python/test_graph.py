"""Graph memory end to end on both engine classes against the local OpenAI-compatible peer:
relations returned by adds, the contradiction step, BM25-ranked graph search, failures that
leave the vector side standing, and the scope operations reaching the graph."""

import json

import pytest

import _kolv
from conftest import engine_config

CHAT = "/v1/chat/completions"
EMBED = "/v1/embeddings"
# Substrings of the graph system prompts and the fact prompt, to route scripted replies.
ENTITIES = "extracts entities from text"
RELATIONS = "relationship extraction system"
DELETIONS = "graph memory manager"
FACTS = "Personal Information Organizer"


@pytest.fixture
def make(peer, engines):
    # Wider bag-of-words vectors keep different entity names apart.
    peer.control("config", {"dims": 64})
    return lambda **sections: engines(engine_config(peer, **sections))


@pytest.fixture
def eng(make):
    return make(graph={})


def reply(peer, match, content, **extra):
    peer.script(CHAT, {"content": content, "match": match, **extra})


def graph_replies(peer, entities, relations, deletions=()):
    reply(peer, ENTITIES, json.dumps({"entities": [list(e) for e in entities]}))
    reply(peer, RELATIONS, json.dumps({"relations": [list(r) for r in relations]}))
    reply(peer, DELETIONS, json.dumps({"deletions": [list(d) for d in deletions]}))


def triples(relations):
    return [(r.source, r.relationship, r.destination) for r in relations]


def chat_bodies(peer):
    return [json.loads(r["body"]) for r in peer.requests() if r["path"] == CHAT]


def test_add_returns_relations_and_search_ranks_them(eng, peer):
    graph_replies(peer, [("Alice", "Person"), ("Acme", "Organization"), ("Paris", "Location")],
                  [("Alice", "works_at", "Acme"), ("Alice", "lives_in", "Paris")])
    added = eng.add([("user", "Alice works at Acme and lives in Paris")], user_id="alice",
                    infer=False)
    assert repr(added) == "AddResult(count=1, relations=2)"
    relations = added.relations
    assert all(type(r) is _kolv.PyGraphRelation for r in relations)
    assert triples(relations) == [("Alice", "works_at", "Acme"), ("Alice", "lives_in", "Paris")]
    assert repr(relations[0]) == "GraphRelation(Alice -[works_at]-> Acme)"
    with pytest.raises(AttributeError):
        relations[0].source = "x"

    graph = chat_bodies(peer)
    assert [b["messages"][1]["content"] for b in graph[:2]] == [
        "Alice works at Acme and lives in Paris",
        "Entities: Alice, Acme, Paris\nText: Alice works at Acme and lives in Paris"]
    assert all(b["response_format"] == {"type": "json_object"} for b in graph)
    assert graph[2]["messages"][1]["content"].startswith(
        "Here are the existing memories:\nAlice -- works_at -- Acme\nAlice -- lives_in -- Paris\n")

    peer.reset()
    peer.control("config", {"dims": 64})
    reply(peer, ENTITIES, '{"entities": [["Alice", "Person"]]}', sticky=True)
    found = eng.search("where does alice live", user_id="alice")
    assert repr(found) == "SearchResult(count=1, relations=2)"
    # Both relations touch Alice; "live" is no token of either ("lives" is), so both score
    # alike on "alice" and keep their stored order. "lives" lifts the second.
    assert triples(found.relations) == [("Alice", "works_at", "Acme"),
                                        ("Alice", "lives_in", "Paris")]
    ranked = eng.search("alice lives where", user_id="alice", limit=1)
    assert triples(ranked.relations) == [("Alice", "lives_in", "Paris")]
    assert eng.search("alice", user_id="bob").relations == []


def test_contradicted_relation_is_soft_deleted_yet_returned(eng, peer):
    graph_replies(peer, [("Alice", "Person"), ("Paris", "Location")],
                  [("Alice", "lives_in", "Paris")])
    eng.add([("user", "Alice lives in Paris")], user_id="alice", infer=False)
    peer.reset()
    peer.control("config", {"dims": 64})
    graph_replies(peer, [("Alice", "Person"), ("Berlin", "Location")],
                  [("Alice", "lives_in", "Berlin")],
                  deletions=[("Alice", "lives_in", "Paris"), ("Alice", "lives_in", "Berlin")])
    moved = eng.add([("user", "Alice moved to Berlin")], user_id="alice", infer=False)
    assert triples(moved.relations) == [("Alice", "lives_in", "Berlin")]

    peer.reset()
    peer.control("config", {"dims": 64})
    reply(peer, ENTITIES, '{"entities": [["Alice", "Person"]]}', sticky=True)
    assert eng.search("alice", user_id="alice").relations == []


def test_failing_graph_branch_leaves_the_vector_result(eng, peer):
    reply(peer, FACTS, '{"facts": ["Likes tea"]}')
    reply(peer, "Likes tea", '{"memory": [{"id": "x", "text": "Likes tea", "event": "ADD"}]}')
    peer.script(CHAT, {"status": 500, "body": "down", "match": ENTITIES})
    added = eng.add([("user", "I like tea")], user_id="alice")
    assert [(r.action, r.new_value) for r in added.results] == [("ADD", "Likes tea")]
    assert added.relations == []
    assert [m.text for m in eng.get_all(user_id="alice")] == ["Likes tea"]

    # A raw add degrades the same way.
    reply(peer, ENTITIES, "not json")
    raw = eng.add([("user", "plain")], user_id="alice", infer=False)
    assert [r.new_value for r in raw.results] == ["plain"] and raw.relations == []


def test_inference_add_runs_both_branches(eng, peer):
    reply(peer, FACTS, '{"facts": []}')
    graph_replies(peer, [("Alice", "Person")], [("Alice", "likes", "tea")])
    added = eng.add([("system", "s"), ("user", "Alice likes tea")], user_id="alice")
    assert added.results == []
    assert triples(added.relations) == [("Alice", "likes", "tea")]
    entity_call = [b for b in chat_bodies(peer) if ENTITIES in b["messages"][0]["content"]]
    assert entity_call[0]["messages"][1]["content"] == "system: s\nuser: Alice likes tea"


def test_delete_all_and_reset_reach_the_graph(eng, peer):
    for user in ["alice", "bob"]:
        graph_replies(peer, [("Alice", "Person")], [("Alice", "is", "here")])
        eng.add([("user", "Alice is here")], user_id=user, infer=False)
    reply(peer, ENTITIES, '{"entities": [["Alice", "Person"]]}', sticky=True)
    assert len(eng.search("alice", user_id="bob").relations) == 1
    eng.delete_all(user_id="alice")
    assert eng.search("alice", user_id="alice").relations == []
    assert len(eng.search("alice", user_id="bob").relations) == 1
    eng.reset()
    assert eng.search("alice").relations == []


@pytest.mark.parametrize("graph,message", [
    ({"provider": "Flat"}, "Configuration error: unknown graph provider: Flat"),
    ({"provider": "neo4j", "neo4j_url": "bolt://127.0.0.1:1", "neo4j_password": "p"},
     "Configuration error: neo4j_username is required"),
    ({"llm": {"provider": "nope", "base_url": "http://127.0.0.1:1", "api_key": "",
              "model": "m"}},
     "Configuration error: unknown LLM provider: nope"),
])
def test_graph_configuration_errors_fail_construction(make, graph, message):
    with pytest.raises(RuntimeError) as caught:
        make(graph=graph)
    assert str(caught.value) == message


def test_graph_section_with_its_own_llm(make, peer):
    eng = make(graph={"llm": {"provider": "openai", "base_url": f"{peer.url}/v1",
                              "api_key": "sk-graph", "model": "graph-chat"}})
    reply(peer, ENTITIES, "{}")
    eng.add([("user", "hello")], infer=False)
    calls = chat_bodies(peer)
    assert [b["model"] for b in calls] == ["graph-chat"]
