"""Graph memory kernels against plain Python and numpy on the same data, in the same run.

    python bench/graph/run_graph_bench.py [--build build-bench] [--relations 10000]
                                          [--entities 100000] [--dim 1536] [--repeat 3]
                                          [--only bm25|embedding|add|similar]

Builds nothing: configure with -DKOLV_BUILD_BENCH=ON and build kolv_graph_bench first.

bm25: bm25::rerank of N relations against a straightforward Python implementation of the same
formula (the same tokens: lower-cased, split at everything but letters and digits), median
milliseconds per call over several queries; target ours at least 20x faster.

embedding: FlatGraph search_by_embedding over M entities of D dimensions (one relation each,
all in one scope, threshold 0.5) against numpy cosine (a float32 matrix-vector product over
precomputed norms, then the rows at or above the threshold, best first); target ratio
ours / numpy at most 1.0.

add: the store's share of one graph add (200 new entities with 64-dim vectors, 100 relations,
a search per entity, one soft delete) with 1,000 and with 20,000 entities stored in the add's
own scope, the two runs side by side, several times; printed with the ratio 20k / 1k, once
with stored entities that carry no embedding (target at most 2x) and once with 64-dim ones
(where the scans over the scope's own vectors grow with it), then with the 20,000 spread over
100 users. similar: one add of 5,000 entities whose vectors all lie above the threshold of each
other (target under 5 s).

Both add cases run the add's searches two ways in the same run: one search_by_embedding per
vector ("single") and one search_by_embeddings for all of them ("batched", what the add
pipeline does), printed with the ratio single / batched.
"""

import argparse
import json
import math
import os
import random
import re
import subprocess
import sys
import tempfile
import time

# Settings some machines carry for old OpenBLAS builds; they slow a current numpy, so they
# are dropped for this process alone before numpy loads.
_SLOW = ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")
if any(v in os.environ for v in _SLOW):
    env = {k: v for k, v in os.environ.items() if k not in _SLOW}
    os.execve(sys.executable, [sys.executable] + sys.argv, env)

import numpy as np  # noqa: E402

TOKEN = re.compile(r"[^\W_]+")


def tokenize(text):
    return TOKEN.findall(text.lower())


def bm25_rerank(results, query, limit):
    """The ranking formula written out plainly: k1 = 1.2, b = 0.75."""
    if not results:
        return []
    terms = tokenize(query)
    if not terms:
        return [(r, None) for r in results[:limit]]
    docs = [tokenize(f"{s} {r} {d}") for s, r, d in results]
    n = len(docs)
    avgdl = sum(len(d) for d in docs) / n
    idf = {}
    for t in set(terms):
        df = sum(1 for d in docs if t in d)
        idf[t] = math.log((n - df + 0.5) / (df + 0.5) + 1)
    scores = []
    for d in docs:
        dl = len(d)
        score = 0.0
        for t in terms:
            tf = d.count(t)
            if tf:
                score += idf[t] * tf * 2.2 / (tf + 1.2 * (0.25 + 0.75 * dl / avgdl))
        scores.append(score)
    order = sorted(range(n), key=lambda i: -scores[i])
    return [(results[i], scores[i]) for i in order[:limit]]


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def run_bm25(exe, count, seed):
    rng = random.Random(seed)
    people = ["alice", "Bob", "carol", "Émile", "zoë", "Dmitri", "USER", "Priya", "kenji", "Ana"]
    things = ["acme", "paris", "Berlin", "tennis", "green tea", "software engineer", "Rex",
              "Saturday", "jazz", "the Louvre", "Kyoto", "pizza", "a red bike", "Oslo", "chess"]
    kinds = ["works_at", "lives_in", "loves_playing", "is_friend_of", "plays_on", "likes",
             "visited", "owns", "is_a", "studies_at", "moved_to", "speaks"]
    relations = []
    for _ in range(count):
        source = rng.choice(people + things)
        relations.append([source, rng.choice(kinds), rng.choice(things + people)])
    queries = ["where does alice work", "Who is Bob's friend in Paris?", "what does zoë like",
               "USER loves playing tennis on Saturday", "émile moved to berlin", "green tea"]
    limit = 10
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump({"relations": relations, "queries": queries, "limit": limit}, f)
        path = f.name
    try:
        out = subprocess.run([exe, "bm25", path, "5"], check=True, capture_output=True,
                             text=True)
    finally:
        os.unlink(path)
    ours = json.loads(out.stdout)

    triples = [tuple(r) for r in relations]
    times, same = [], 0
    for _ in range(5):
        for q, theirs in zip(queries, ours["scores"]):
            t0 = time.perf_counter()
            ranked = bm25_rerank(triples, q, limit)
            times.append((time.perf_counter() - t0) * 1e3)
    for q, theirs in zip(queries, ours["scores"]):
        mine = [float(np.float32(s)) for _, s in bm25_rerank(triples, q, limit)]
        same += all(abs(a - b) <= 1e-6 * max(1.0, abs(a)) for a, b in zip(mine, theirs))
    python_ms = median(times)
    print("bm25::rerank, %d relations, limit %d, %d queries (scores equal on %d/%d):"
          % (count, limit, len(queries), same, len(queries)))
    print("  ours %.3f ms   python %.3f ms   python / ours %.1fx"
          % (ours["median_ms"], python_ms, python_ms / ours["median_ms"]))


def run_embedding(exe, rows, dim, queries, seed):
    rng = np.random.default_rng(seed)
    matrix = rng.standard_normal((rows, dim), dtype=np.float32)
    # Each query is a stored row plus noise, so a few entities pass the threshold.
    picks = rng.integers(0, rows, queries)
    query = matrix[picks] + 0.6 * rng.standard_normal((queries, dim), dtype=np.float32)
    threshold, limit = 0.5, 100
    with tempfile.NamedTemporaryFile(suffix=".bin", delete=False) as f:
        path = f.name
        f.write(matrix.tobytes())
        f.write(query.astype(np.float32).tobytes())
    try:
        out = subprocess.run([exe, "embedding", path, str(rows), str(dim), str(queries),
                              str(limit), str(threshold)],
                             check=True, capture_output=True, text=True)
    finally:
        os.unlink(path)
    ours = json.loads(out.stdout)

    norms = np.linalg.norm(matrix, axis=1)
    times, found = [], []
    for _ in range(2):
        times, found = [], []
        for q in query:
            t0 = time.perf_counter()
            sims = (matrix @ q) / (norms * np.linalg.norm(q))
            kept = np.flatnonzero(sims >= threshold)
            kept = kept[np.argsort(-sims[kept], kind="stable")][:limit]
            times.append((time.perf_counter() - t0) * 1e3)
            found.append(kept.tolist())
    numpy_ms = median(times)
    same = sum(a == b for a, b in zip(ours["found"], found))
    print("search_by_embedding, %d entities x %d dims, %d queries (same hits on %d/%d),"
          " load %.0f ms:" % (rows, dim, queries, same, queries, ours["load_ms"]))
    print("  ours %.3f ms   numpy %.3f ms   ours / numpy %.2f"
          % (ours["median_ms"], numpy_ms, ours["median_ms"] / numpy_ms))


def run_add(exe, repeat):
    def median_ms(stored, dim, users, searches):
        out = subprocess.run([exe, "add", str(stored), str(dim), str(users), "9", searches],
                             check=True, capture_output=True, text=True)
        return json.loads(out.stdout)["median_ms"]

    def row(values):
        return " ".join("%.2f" % x for x in values)

    def ratios(tops, bottoms):
        return " ".join("%.1fx" % (a / b) for a, b in zip(tops, bottoms))

    cases = [("no stored embeddings", 0, 1), ("64-dim stored embeddings", 64, 1),
             ("64-dim, stored over 100 users", 64, 100)]
    for label, dim, users in cases:
        print("add of 200 entities, 100 relations, %s:" % label)
        times = {}
        for searches in ("single", "batched"):
            small, large = [], []
            for _ in range(repeat):
                small.append(median_ms(1000, dim, users, searches))
                large.append(median_ms(20000, dim, users, searches))
            times[searches] = (small, large)
            print("  %-7s 1k stored %s ms   20k stored %s ms   20k / 1k %s"
                  % (searches, row(small), row(large), ratios(large, small)))
        for i, stored in enumerate(("1k", "20k")):
            print("  single / batched at %s stored: %s"
                  % (stored, ratios(times["single"][i], times["batched"][i])))


def run_similar(exe, repeat):
    times = {}
    for searches in ("single", "batched"):
        times[searches] = []
        for _ in range(repeat):
            out = subprocess.run([exe, "similar", "5000", searches], check=True,
                                 capture_output=True, text=True)
            times[searches].append(json.loads(out.stdout)["median_ms"] / 1e3)
    print("add of 5,000 entities with similar 8-dim vectors (target under 5 s):")
    for searches, values in times.items():
        print("  %-7s %s s" % (searches, " ".join("%.2f" % t for t in values)))
    print("  single / batched: %s" % " ".join(
        "%.1fx" % (a / b) for a, b in zip(times["single"], times["batched"])))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build-bench")
    parser.add_argument("--relations", type=int, default=10000)
    parser.add_argument("--entities", type=int, default=100000)
    parser.add_argument("--dim", type=int, default=1536)
    parser.add_argument("--queries", type=int, default=20)
    parser.add_argument("--seed", type=int, default=20240501)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--only", choices=["bm25", "embedding", "add", "similar"],
                        help="run one case alone")
    args = parser.parse_args()
    exe = os.path.join(args.build, "bench", "graph", "kolv_graph_bench")
    if not os.path.exists(exe):
        sys.exit("missing %s: configure with -DKOLV_BUILD_BENCH=ON and build kolv_graph_bench"
                 % exe)
    print("numpy %s, cores: %d" % (np.__version__, os.cpu_count()))
    cases = {"bm25": lambda: run_bm25(exe, args.relations, args.seed),
             "embedding": lambda: run_embedding(exe, args.entities, args.dim, args.queries,
                                                args.seed),
             "add": lambda: run_add(exe, args.repeat),
             "similar": lambda: run_similar(exe, args.repeat)}
    for name, run in cases.items():
        if args.only in (None, name):
            run()


if __name__ == "__main__":
    main()
