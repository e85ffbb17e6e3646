"""Graph memory kept on a real graph server, end to end through both engine classes, with
the official Python driver reading back what the engine wrote."""

import json
import os
import struct

import pytest

from conftest import engine_config
from drivers import build
from neo4j_peer import PASSWORD, USER, Neo4jServer
from test_graph import ENTITIES, graph_replies, reply, triples

neo4j = pytest.importorskip("neo4j")


@pytest.fixture(scope="session")
def server():
    try:
        started = Neo4jServer()
    except Exception as error:  # noqa: BLE001 - any failure to start means no server
        if os.environ.get("CI") == "true":
            pytest.fail(f"graph server did not start: {error}")
        pytest.skip(f"graph server did not start: {error}")
    yield started
    started.stop()


@pytest.fixture
def reader(server):
    """The official driver on the same server, the database emptied before each test."""
    driver = neo4j.GraphDatabase.driver(server.uri(), auth=(USER, PASSWORD))
    driver.execute_query("MATCH (n) DETACH DELETE n", database_="neo4j")
    yield driver
    driver.close()


def graph_section(server, **extra):
    return {"provider": "neo4j", "neo4j_url": server.uri(), "neo4j_username": USER,
            "neo4j_password": PASSWORD, **extra}


@pytest.fixture
def make(peer, server, reader, engines):
    peer.control("config", {"dims": 64})
    return lambda **graph: engines(engine_config(peer, graph=graph_section(server, **graph)))


def search_replies(peer):
    peer.reset()
    peer.control("config", {"dims": 64})
    reply(peer, ENTITIES, '{"entities": [["Alice", "Person"]]}', sticky=True)


def test_add_search_delete_all_and_reset_on_the_server(make, peer, reader):
    eng = make()
    graph_replies(peer, [("Alice", "Person"), ("Acme", "Organization")],
                  [("Alice", "works_at", "Acme")])
    added = eng.add([("user", "Alice works at Acme")], user_id="alice", infer=False)
    assert triples(added.relations) == [("Alice", "works_at", "Acme")]

    records, _, _ = reader.execute_query(
        "MATCH (s:Entity)-[r:RELATES]->(d:Entity) RETURN s, r, d", database_="neo4j")
    assert len(records) == 1
    s, r, d = records[0]["s"], records[0]["r"], records[0]["d"]
    assert (s["name"], s["entity_type"], s["user_id"], s["agent_id"], s["run_id"]) == (
        "Alice", "Person", "alice", "", "")
    assert d["name"] == "Acme" and s["mentions"] == 1 and d["mentions"] == 1
    assert isinstance(s["created_at"], int) and isinstance(r["created_at"], int)
    assert (r["relationship"], r["valid"], r["mentions"], r["user_id"]) == (
        "works_at", True, 1, "alice")
    # The embedding is kept as 32-bit floats: each value survives a float32 round trip.
    embedding = s["embedding"]
    assert len(embedding) == 64
    assert all(struct.unpack("f", struct.pack("f", x))[0] == x for x in embedding)

    search_replies(peer)
    found = eng.search("alice", user_id="alice")
    assert triples(found.relations) == [("Alice", "works_at", "Acme")]
    assert eng.search("alice", user_id="bob").relations == []

    eng.delete_all(user_id="alice")
    assert reader.execute_query("MATCH (n) RETURN count(n) AS n",
                                database_="neo4j").records[0]["n"] == 0

    peer.reset()
    peer.control("config", {"dims": 64})
    graph_replies(peer, [("Bob", "Person"), ("Tea", "Drink")], [("Bob", "likes", "Tea")])
    eng.add([("user", "Bob likes tea")], user_id="bob", infer=False)
    eng.reset()
    assert reader.execute_query("MATCH (n) RETURN count(n) AS n",
                                database_="neo4j").records[0]["n"] == 0


def test_data_outlives_the_engine_and_counts_mentions(make, peer, reader):
    for user in ["alice", "bob"]:
        eng = make()
        graph_replies(peer, [("Alice", "Person"), ("Paris", "Location")],
                      [("Alice", "lives_in", "Paris")])
        eng.add([("user", "Alice lives in Paris")], user_id=user, infer=False)
        eng.close()
    record = reader.execute_query(
        "MATCH (s:Entity {name: 'Alice'})-[r:RELATES]->() RETURN s.mentions AS n, "
        "r.mentions AS m, s.user_id AS u", database_="neo4j").records[0]
    assert (record["n"], record["m"], record["u"]) == (2, 2, "alice")
    # A third engine finds the relation; the node belongs to the first user only.
    eng = make()
    search_replies(peer)
    assert triples(eng.search("alice", user_id="alice").relations) == [
        ("Alice", "lives_in", "Paris")]
    assert eng.search("alice", user_id="bob").relations == []


@pytest.mark.parametrize("graph,prefix", [
    ({"neo4j_password": "wrong"},
     "Graph store error: constraint creation error: Neo.ClientError.Security.Unauthorized: "),
    ({"neo4j_database": "nosuchdb"},
     "Graph store error: constraint creation error: Neo.ClientError.Database.DatabaseNotFound: "),
    ({"neo4j_url": "bolt://neo4j:hunter2@127.0.0.1:1"},
     "Graph store error: Neo4j connection error: the URI must not carry a user name or password"),
])
def test_construction_errors(peer, server, graph, prefix):
    for kind in ["blocking", "awaitable"]:
        config = engine_config(peer, graph=graph_section(server, **graph))
        with pytest.raises(RuntimeError) as caught:
            build(kind, config)
        assert str(caught.value).startswith(prefix)
        assert "hunter2" not in str(caught.value) and "wrong" not in str(caught.value)
