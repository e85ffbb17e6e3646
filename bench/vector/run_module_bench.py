"""Scoped search through `_kolv` against FAISS IndexFlatIP on a per-scope index, same run.

    PYTHONPATH=build/python python bench/vector/run_module_bench.py [--rows 100000] [--dim 1536]
                                                                    [--repeats 3]

Adds ROWS memories (infer=False) through the awaitable engine, each message "m<i>" embedded by
bench/vector/vector_peer.py as random normal float32 values; every tenth memory is user
"scope-1" (10 %), every hundredth "scope-2" (1 %), the rest one of 97 other users. Then, in
each of REPEATS repetitions, times the searches for each scope two ways:
- back to back: one scope's searches over all the queries in a row, as FAISS runs them, so
  that the scope's vectors stay in the caches from one query to the next; each right after
  the same query on the tiny engine below, so that the cost set aside is taken
  under the same load;
- interleaved: the searches of both scopes (and of the tiny engine below) taken in turn for
  each query, as a server serving several users would, so that each search finds the other
  scope's vectors in the caches.
kolv runs through the module, with the time of the same search on a tiny engine of K
memories of the same user (the engine's own cost: the embedding request, the K result objects)
set aside (column "call ms"). FAISS runs on an index of that scope's vectors alone, with one OpenMP
thread per usable CPU and with one thread, the better of the two as the baseline, in the same
repetition. Ratio = kolv / FAISS (at most 1.0 is the goal). Needs the packages of
bench/vector/requirements.txt.
"""

import argparse
import asyncio
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).parent))
import _kolv  # noqa: E402
from faiss_baseline import faiss_index, time_faiss  # noqa: E402
from vector_peer import vector  # noqa: E402


def user_of(i):
    if i % 10 == 0:
        return "scope-1"
    if i % 100 == 5:
        return "scope-2"
    return "user-%d" % (i % 97)


def config(port, dim):
    url = "http://127.0.0.1:%d/v1" % port
    return json.dumps({
        "llm": {"provider": "openai", "base_url": url, "api_key": "sk-bench", "model": "none"},
        "embedding": {"provider": "openai", "base_url": url, "api_key": "sk-bench",
                      "model": "bench", "dims": dim},
        "vector": {"provider": "flat", "collection_name": "bench", "dims": dim},
        "history": {"db_path": ":memory:"},
    })


async def fill(engine, indices, in_flight=32):
    queue = list(indices)

    async def worker():
        while queue:
            i = queue.pop()
            await engine.add([("user", "m%d" % i)], user_id=user_of(i), infer=False)

    await asyncio.gather(*(worker() for _ in range(in_flight)))


async def search_once(engine, user, q, k, times, tops):
    t0 = time.perf_counter()
    found = await engine.search("m%d" % q, user_id=user, limit=k)
    times.append((time.perf_counter() - t0) * 1e3)
    tops.append([int(m.text[1:]) for m in found.memories])


async def time_interleaved(searches, queries, k, rounds):
    """Median milliseconds and last top ids of each (engine, user) search, taken in turn for
    every query so that a change in the machine's load reaches all of them alike."""
    times = [[] for _ in searches]
    tops = [[] for _ in searches]
    for _ in range(rounds):
        tops = [[] for _ in searches]
        for q in queries:
            for n, (engine, user) in enumerate(searches):
                await search_once(engine, user, q, k, times[n], tops[n])
    return [statistics.median(t) for t in times], tops


async def time_back_to_back(call, searches, queries, k, rounds):
    """Median milliseconds of `call` (engine, user) and of each search, and each search's
    last top ids. Each search runs over all the queries in a row, each query's search right
    after the same query's `call`, a search of a few vectors that leaves the scope's vectors in
    the caches; so `call` is timed beside every search, under the same load. The first round
    only warms the caches."""
    calls, medians, all_tops = [], [], []
    for engine, user in searches:
        call_times, times, tops = [], [], []
        for r in range(rounds + 1):
            if r == 1:
                call_times, times = [], []
            tops = []
            for q in queries:
                await search_once(*call, q, k, call_times, [])
                await search_once(engine, user, q, k, times, tops)
        calls.append(statistics.median(call_times))
        medians.append(statistics.median(times))
        all_tops.append(tops)
    return calls, medians, all_tops


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=100000)
    parser.add_argument("--dim", type=int, default=1536)
    parser.add_argument("--queries", type=int, default=20)
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--rounds", type=int, default=20, help="rounds over the queries per "
                        "repetition: the engine's own cost varies more than a small scope's scan")
    args = parser.parse_args()

    import faiss
    cpus = len(os.sched_getaffinity(0))
    peer = subprocess.Popen([sys.executable, str(Path(__file__).parent / "vector_peer.py"),
                             str(args.dim)], stdout=subprocess.PIPE, text=True)
    try:
        port = int(peer.stdout.readline())
        engine = await _kolv.PyAsyncMemoryEngine.create(config(port, args.dim))
        tiny = await _kolv.PyAsyncMemoryEngine.create(config(port, args.dim))
        t0 = time.perf_counter()
        await fill(engine, range(args.rows))
        await fill(tiny, range(0, 10 * args.k, 10))
        fill_s = time.perf_counter() - t0
        queries = [args.rows + 1000 + q for q in range(args.queries)]
        matrix = np.stack([vector(i, args.dim) for i in range(args.rows)])
        qmat = np.stack([vector(q, args.dim) for q in queries])
        flags = np.array([user_of(i) for i in range(args.rows)])
        scopes = (("10% scope", "scope-1"), ("1% scope", "scope-2"))
        indices = []
        for _, user in scopes:
            ids = np.flatnonzero(flags == user)
            indices.append((ids, faiss_index(faiss, matrix[ids])))
        del matrix
        searches = [(engine, user) for _, user in scopes]
        print("%d x %d added in %.1f s; faiss %s; CPUs usable: %d of %d; %d queries, k %d" % (
            args.rows, args.dim, fill_s, faiss.__version__, cpus, os.cpu_count(),
            len(queries), args.k))
        print("%-4s %-10s %-12s %9s %9s %9s %9s %9s %7s %6s" % (
            "rep", "scope", "order", "kolv ms", "call ms", "-call ms", "faiss ms", "faiss 1t",
            "ratio", "same"))
        call = (tiny, "scope-1")
        ratios = {}
        for rep in range(1, args.repeats + 1):
            calls, ms, tops = await time_back_to_back(call, searches, queries, args.k,
                                                      args.rounds)
            kolv = {"back-to-back": (calls, ms, tops)}
            (alone, *ms), (_, *tops) = await time_interleaved([call] + searches, queries, args.k,
                                                              args.rounds)
            kolv["interleaved"] = ([alone] * len(searches), ms, tops)
            for n, ((name, _), (ids, index)) in enumerate(zip(scopes, indices)):
                many, faiss_tops = time_faiss(faiss, index, qmat, args.k, ids, cpus)
                one, _ = time_faiss(faiss, index, qmat, args.k, ids, 1)
                for order, (calls, ms, tops) in kolv.items():
                    ours = ms[n] - calls[n]
                    ratio = ours / min(many, one)
                    ratios.setdefault((name, order), []).append(ratio)
                    same = sum(a == b for a, b in zip(tops[n], faiss_tops))
                    print("%-4d %-10s %-12s %9.3f %9.3f %9.3f %9.3f %9.3f %7.2f %3d/%d" % (
                        rep, name, order, ms[n], calls[n], ours, many, one, ratio, same,
                        len(queries)))
        for (name, order), r in ratios.items():
            print("ratio %-10s %-12s min %.2f median %.2f max %.2f" % (
                name, order, min(r), statistics.median(r), max(r)))
    finally:
        peer.terminate()
        peer.wait()


if __name__ == "__main__":
    asyncio.run(main())
