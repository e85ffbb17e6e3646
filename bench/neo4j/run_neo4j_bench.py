"""The Bolt client and Neo4jGraphStore against the official Python driver, same server, same
statements, same run.

    python bench/neo4j/run_neo4j_bench.py [--build build-bench] [--rounds 300]
                                          [--entities 1000] [--dim 256]

Starts the test graph server (tests/neo4j) on loopback, runs kolv_neo4j_bench (configure with
-DKOLV_BUILD_BENCH=ON and build it first), then the driver with auto-commit statements in one
session: "RETURN 1"; the five statements of one graph add (two entity merges, two embedding
writes, one relation merge); the embedding search over the same number of entities, limit 50
and threshold 0 (0.5 on the server's scale). After a warm-up the sides alternate twice; prints each side's best median microseconds per
call and ours / driver (target below 1).
"""

import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "python"))

import neo4j  # noqa: E402

from neo4j_peer import PASSWORD, USER, Neo4jServer  # noqa: E402

# The statements Neo4jGraphStore sends, for the driver to send the same.
MERGE_ENTITY = (
    "MERGE (e:Entity {name: $name}) ON CREATE SET e.entity_type = $entity_type, e.user_id = "
    "$user_id, e.agent_id = $agent_id, e.run_id = $run_id, e.created_at = timestamp(), "
    "e.mentions = 1 ON MATCH SET  e.mentions = e.mentions + 1")
SET_EMBEDDING = ("MATCH (e:Entity {name: $name}) CALL db.create.setNodeVectorProperty(e, "
                 "'embedding', $embedding)")
MERGE_RELATION = (
    "MATCH (s:Entity {name: $src}), (d:Entity {name: $dst}) MERGE (s)-[r:RELATES "
    "{relationship: $rel}]->(d) ON CREATE SET r.user_id = $user_id, r.agent_id = $agent_id, "
    "r.run_id = $run_id, r.created_at = timestamp(), r.mentions = 1, r.valid = true ON MATCH "
    "SET  r.mentions = r.mentions + 1")
SEARCH = (
    "MATCH (n:Entity) WHERE n.embedding IS NOT NULL AND ($user_id = '' OR n.user_id = "
    "$user_id) AND ($agent_id = '' OR n.agent_id = $agent_id) WITH n, "
    "vector.similarity.cosine(n.embedding, $embedding) AS similarity WHERE similarity >= "
    "$threshold CALL { WITH n MATCH (n)-[r:RELATES]->(m:Entity) WHERE r.valid = true RETURN "
    "n.name AS source, r.relationship AS relationship, m.name AS destination UNION WITH n "
    "MATCH (n)<-[r:RELATES]-(m:Entity) WHERE r.valid = true RETURN m.name AS source, "
    "r.relationship AS relationship, n.name AS destination } RETURN DISTINCT source, "
    "relationship, destination, similarity ORDER BY similarity DESC LIMIT $limit")


def timed(rounds, op):
    samples = []
    for i in range(rounds):
        t0 = time.perf_counter()
        op(i)
        samples.append((time.perf_counter() - t0) * 1e6)
    return statistics.median(samples)


def driver_side(uri, rounds, entities, dim):
    rng = random.Random(7)
    vec = lambda: [rng.gauss(0, 1) for _ in range(dim)]  # noqa: E731
    ids = {"user_id": "u", "agent_id": "", "run_id": ""}
    # Notifications off: the server would warn about the subquery form on every search.
    with neo4j.GraphDatabase.driver(uri, auth=(USER, PASSWORD),
                                    notifications_min_severity="OFF") as driver:
        with driver.session(database="neo4j") as s:
            s.run("MATCH (n) DETACH DELETE n").consume()
            roundtrip = timed(rounds, lambda i: s.run("RETURN 1").data())

            def add(i, prefix=("x", "y")):
                a, b = f"{prefix[0]}{i}", f"{prefix[1]}{i}"
                for name in (a, b):
                    s.run(MERGE_ENTITY, name=name, entity_type="t", **ids).consume()
                    s.run(SET_EMBEDDING, name=name, embedding=vec()).consume()
                s.run(MERGE_RELATION, src=a, dst=b, rel="r", **ids).consume()

            add_us = timed(rounds, add)
            s.run("MATCH (n) DETACH DELETE n").consume()
            for i in range(0, entities, 2):
                add(i, ("e", "f"))
            rows = []
            search = timed(rounds, lambda i: rows.append(len(s.run(
                SEARCH, embedding=vec(), threshold=0.5, user_id="u", agent_id="",
                limit=50).data())))
            s.run("MATCH (n) DETACH DELETE n").consume()
    return {"roundtrip_us": roundtrip, "add_us": add_us, "search_us": search,
            "search_rows": sum(rows) / len(rows)}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=str(ROOT / "build-bench"))
    p.add_argument("--rounds", type=int, default=300)
    p.add_argument("--entities", type=int, default=1000)
    p.add_argument("--dim", type=int, default=256)
    a = p.parse_args()
    binary = Path(a.build) / "bench" / "neo4j" / "kolv_neo4j_bench"
    server = Neo4jServer()

    def ours_once(rounds):
        return json.loads(subprocess.run(
            [str(binary), server.uri(), USER, PASSWORD, str(rounds), str(a.entities),
             str(a.dim)], check=True, capture_output=True, text=True).stdout)

    def best(runs):
        return {k: min(r[k] for r in runs) for k in runs[0]}

    try:
        # A fresh server compiles its query paths on first use: warm it up, then alternate
        # the two sides and keep each side's best median, so neither pays for the start.
        ours_once(50)
        runs = {"ours": [], "driver": []}
        for _ in range(2):
            runs["driver"].append(driver_side(server.uri(), a.rounds, a.entities, a.dim))
            runs["ours"].append(ours_once(a.rounds))
        ours, theirs = best(runs["ours"]), best(runs["driver"])
    finally:
        server.stop()
    print(f"cores: {os.cpu_count()}  rounds: {a.rounds}  entities: {a.entities}  dim: {a.dim}")
    print(f"{'median us per call':<28}{'ours':>10}{'driver':>10}{'ours/driver':>13}")
    for key, label in [("roundtrip_us", "RETURN 1"), ("add_us", "graph add (5 statements)"),
                       ("search_us", "embedding search")]:
        print(f"{label:<28}{ours[key]:>10.1f}{theirs[key]:>10.1f}{ours[key] / theirs[key]:>13.2f}")
    print(f"rows per search: ours {ours['search_rows']:.1f}, driver {theirs['search_rows']:.1f}")


if __name__ == "__main__":
    main()
