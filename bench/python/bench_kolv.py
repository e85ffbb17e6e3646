"""End-to-end figures of the Python module, measured in one run and printed as ratios.

    PYTHONPATH=build/python .venv/bin/python bench/python/bench_kolv.py [--rounds N]

1. Raw add and search through `_kolv` against the same steps written in plain Python
   (httpx for the embedding call, numpy for the cosine top-k, sqlite3 for the history row),
   both on one zero-latency local peer (tests/python/peers/unrecorded_openai_peer.py). Ratio = plain Python time / `_kolv` time (> 1: `_kolv`
   is faster).
2. 64 awaitable adds in flight against a peer that answers after 50 ms. Ratio = total time /
   the ideal overlapped time, taken as one 50 ms round trip, as the time of one add alone on
   the same peer, and as the time the peer needs for the same 64 requests sent at once by
   aiohttp; target <= 1.1.
3. `import _kolv` and engine construction (no network) in milliseconds; targets 20 and 50.
"""

import argparse
import asyncio
import json
import sqlite3
import statistics
import subprocess
import sys
import time
import uuid
from pathlib import Path

import aiohttp
import httpx
import numpy as np

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "python"))

import _kolv  # noqa: E402
from conftest import Peer, engine_config  # noqa: E402

TEXTS = [f"memory number {i} about tea, coffee and the weather" for i in range(64)]


def kolv_add_search(peer, rounds):
    engine = _kolv.PyMemoryEngine(engine_config(peer))
    start = time.perf_counter()
    for i in range(rounds):
        engine.add([("user", TEXTS[i % len(TEXTS)])], user_id="u", infer=False)
        engine.search(TEXTS[(i * 7) % len(TEXTS)], user_id="u", limit=5)
    return time.perf_counter() - start


class PlainPython:
    """The raw add and search written directly: one embedding request, numpy cosine top-k
    over the stored vectors, one history row per add."""

    def __init__(self, peer):
        self.client = httpx.Client(base_url=f"{peer.url}/v1",
                                   headers={"Authorization": "Bearer sk-test"})
        self.db = sqlite3.connect(":memory:")
        self.db.execute("CREATE TABLE memory_history (id TEXT PRIMARY KEY, memory_id TEXT, "
                        "old_memory TEXT, new_memory TEXT, event TEXT, created_at TEXT "
                        "DEFAULT CURRENT_TIMESTAMP)")
        self.ids, self.payloads, self.vectors = [], [], np.zeros((0, 8), dtype=np.float32)

    def embed(self, texts):
        reply = self.client.post("/embeddings", json={"model": "peer-embed", "input": texts})
        reply.raise_for_status()
        return [item["embedding"] for item in reply.json()["data"]]

    def add(self, text, user_id):
        (vector,) = self.embed([text])
        memory_id = str(uuid.uuid4())
        now = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
        self.ids.append(memory_id)
        self.payloads.append({"text": text, "user_id": user_id, "created_at": now,
                              "updated_at": now})
        self.vectors = np.vstack([self.vectors, np.asarray(vector, dtype=np.float32)])
        self.db.execute("INSERT INTO memory_history (id, memory_id, new_memory, event) "
                        "VALUES (?, ?, ?, 'ADD')", (str(uuid.uuid4()), memory_id, text))
        self.db.commit()

    def search(self, query, user_id, limit):
        (vector,) = self.embed([query])
        q = np.asarray(vector, dtype=np.float32)
        mask = np.array([p["user_id"] == user_id for p in self.payloads])
        norms = np.linalg.norm(self.vectors, axis=1) * np.linalg.norm(q)
        scores = np.where(mask, self.vectors @ q / np.maximum(norms, 1e-12), -np.inf)
        top = np.argsort(-scores)[:limit]
        return [(self.ids[i], float(scores[i]), self.payloads[i]) for i in top
                if np.isfinite(scores[i])]


def python_add_search(peer, rounds):
    plain = PlainPython(peer)
    start = time.perf_counter()
    for i in range(rounds):
        plain.add(TEXTS[i % len(TEXTS)], "u")
        plain.search(TEXTS[(i * 7) % len(TEXTS)], "u", 5)
    return time.perf_counter() - start


def overlapped_adds(peer, in_flight):
    """(time of `in_flight` adds gathered, time of one add alone), best of a few runs."""
    async def main():
        engine = await _kolv.PyAsyncMemoryEngine.create(engine_config(peer))
        batch = lambda: [engine.add([("user", TEXTS[i])], infer=False)  # noqa: E731
                         for i in range(in_flight)]
        await asyncio.gather(*batch())  # opens the connections
        together, alone = [], []
        for _ in range(5):
            start = time.perf_counter()
            await asyncio.gather(*batch())
            together.append(time.perf_counter() - start)
            start = time.perf_counter()
            await engine.add([("user", TEXTS[0])], infer=False)
            alone.append(time.perf_counter() - start)
        return min(together), min(alone)

    return asyncio.run(main())


def overlapped_requests(peer, in_flight):
    """The same number of embedding requests sent at once by a plain asyncio HTTP client: what
    the peer itself needs to answer them (its own work runs on one thread)."""
    async def main():
        async with aiohttp.ClientSession(connector=aiohttp.TCPConnector(limit=0)) as session:
            async def one(i):
                async with session.post(f"{peer.url}/v1/embeddings",
                                        json={"model": "peer-embed", "input": [TEXTS[i]]}) as r:
                    return await r.json()

            await asyncio.gather(*(one(i) for i in range(in_flight)))
            best = float("inf")
            for _ in range(5):
                start = time.perf_counter()
                await asyncio.gather(*(one(i) for i in range(in_flight)))
                best = min(best, time.perf_counter() - start)
            return best

    return asyncio.run(main())


def median_ms(code, runs):
    samples = []
    for _ in range(runs):
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                             check=True).stdout
        samples.append(float(out))
    return statistics.median(samples) * 1000


IMPORT_CODE = "import time; t = time.perf_counter(); import _kolv; print(time.perf_counter() - t)"
CONSTRUCT_CODE = (
    "import json, time, _kolv; c = json.dumps({'history': {'db_path': ':memory:'}}); "
    "t = time.perf_counter(); e = _kolv.PyMemoryEngine(c); print(time.perf_counter() - t)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=1000)
    args = parser.parse_args()

    fast = Peer("unrecorded_openai_peer.py", "--dims", 8)
    slow = Peer("unrecorded_openai_peer.py", "--dims", 8, "--delay-ms", 50)
    try:
        python_add_search(fast, 50)  # warm both paths once
        kolv_add_search(fast, 50)
        kolv_time = kolv_add_search(fast, args.rounds)
        python_time = python_add_search(fast, args.rounds)
        together, alone = overlapped_adds(slow, 64)
        baseline = overlapped_requests(slow, 64)
    finally:
        fast.stop()
        slow.stop()
    import_ms = median_ms(IMPORT_CODE, 15)
    construct_ms = median_ms(CONSTRUCT_CODE, 15)

    print(f"raw add + search, {args.rounds} rounds on a zero-latency peer:")
    print(f"  _kolv {kolv_time * 1000 / args.rounds:.3f} ms/round, plain Python "
          f"{python_time * 1000 / args.rounds:.3f} ms/round, ratio python/_kolv "
          f"{python_time / kolv_time:.2f} (target > 1)")
    print(f"64 awaitable adds in flight, 50 ms peer: {together * 1000:.1f} ms; total/ideal "
          f"{together / 0.050:.3f} against one 50 ms round trip, {together / alone:.3f} against "
          f"one add alone ({alone * 1000:.1f} ms), {together / baseline:.3f} against the same "
          f"64 requests from aiohttp ({baseline * 1000:.1f} ms) (target <= 1.1)")
    print(f"import _kolv: {import_ms:.2f} ms (target 20 ms), ratio {import_ms / 20:.2f}")
    print(f"engine construction: {construct_ms:.2f} ms (target 50 ms), ratio "
          f"{construct_ms / 50:.2f}")
    print(json.dumps({"add_search_python_over_kolv": round(python_time / kolv_time, 3),
                      "overlap_total_over_50ms": round(together / 0.050, 3),
                      "overlap_total_over_one_add": round(together / alone, 3),
                      "overlap_total_over_aiohttp": round(together / baseline, 3),
                      "import_ms": round(import_ms, 2), "construct_ms": round(construct_ms, 2)}))


if __name__ == "__main__":
    main()
