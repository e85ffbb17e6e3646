"""Flat index search against numpy brute-force cosine on the same data, in the same run.

    python bench/vector/run_flat_bench.py [--build build] [--rows 10000,100000] [--dim 1536]

Builds nothing: run after configuring with -DKOLV_BUILD_BENCH=ON and building the target
kolv_flat_bench. Writes the data once per size to a temporary file that both sides read:
random normal float32 vectors, queries, and a scope flag that keeps 10% of the rows. Prints
median milliseconds per query for both sides, their ratio (ours / numpy; at most 1.0 is the
goal), and resident bytes per stored memory against vector plus payload bytes.
"""

import argparse
import json
import os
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


def numpy_search(matrix, norms, query, k, rows=None):
    """Cosine top-k by brute force: a float32 matrix-vector product, then partial selection."""
    qn = np.linalg.norm(query)
    if rows is None:
        scores = (matrix @ query) / (norms * qn)
        ids = np.arange(len(scores))
    else:
        scores = (matrix[rows] @ query) / (norms[rows] * qn)
        ids = rows
    k = min(k, len(scores))
    part = np.argpartition(-scores, k - 1)[:k]
    order = part[np.argsort(-scores[part], kind="stable")]
    return ids[order]


def numpy_search_mask_after(matrix, norms, query, k, rows):
    """The other brute-force form for a filter: score every row, then keep the scope."""
    qn = np.linalg.norm(query)
    scores = ((matrix @ query) / (norms * qn))[rows]
    k = min(k, len(scores))
    part = np.argpartition(-scores, k - 1)[:k]
    return rows[part[np.argsort(-scores[part], kind="stable")]]


def time_numpy(fn, queries, *args):
    times, tops = [], []
    for _ in range(2):
        times, tops = [], []
        for q in queries:
            t0 = time.perf_counter()
            top = fn(q, *args)
            times.append((time.perf_counter() - t0) * 1e3)
            tops.append(top.tolist())
    return float(np.median(times)), tops


def blas_kernel():
    try:
        from threadpoolctl import threadpool_info
        info = [i for i in threadpool_info() if i.get("internal_api") == "openblas"]
        if info:
            return "%s, %d threads" % (info[0].get("architecture"), info[0].get("num_threads"))
    except ImportError:
        pass
    return "unknown (threadpoolctl not installed)"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--rows", default="10000,100000")
    parser.add_argument("--dim", type=int, default=1536)
    parser.add_argument("--queries", type=int, default=20)
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("--seed", type=int, default=20240501)
    args = parser.parse_args()

    exe = os.path.join(args.build, "bench", "vector", "kolv_flat_bench")
    if not os.path.exists(exe):
        sys.exit("missing %s: configure with -DKOLV_BUILD_BENCH=ON and build kolv_flat_bench" % exe)
    print("numpy %s, BLAS kernel: %s, cores: %d" % (np.__version__, blas_kernel(), os.cpu_count()))
    header = "%8s %5s %-9s %10s %10s %7s %6s" % ("rows", "dim", "filter", "kolv ms", "numpy ms",
                                                   "ratio", "same")
    lines = []
    memory = []
    for rows in [int(r) for r in args.rows.split(",")]:
        rng = np.random.default_rng(args.seed)
        matrix = rng.standard_normal((rows, args.dim), dtype=np.float32)
        queries = rng.standard_normal((args.queries, args.dim), dtype=np.float32)
        flags = (rng.random(rows) < 0.1).astype(np.uint8)
        with tempfile.NamedTemporaryFile(suffix=".bin", delete=False) as f:
            path = f.name
            f.write(matrix.tobytes())
            f.write(queries.tobytes())
            f.write(flags.tobytes())
        try:
            out = subprocess.run([exe, path, str(rows), str(args.dim), str(args.queries),
                                  str(args.k)], check=True, capture_output=True, text=True)
        finally:
            os.unlink(path)
        ours = json.loads(out.stdout)
        norms = np.linalg.norm(matrix, axis=1)
        scope_rows = np.flatnonzero(flags)
        np_plain, top_plain = time_numpy(
            lambda q: numpy_search(matrix, norms, q, args.k), queries)
        np_gather, top_gather = time_numpy(
            lambda q: numpy_search(matrix, norms, q, args.k, scope_rows), queries)
        np_after, _ = time_numpy(
            lambda q: numpy_search_mask_after(matrix, norms, q, args.k, scope_rows), queries)
        np_filtered = min(np_gather, np_after)
        for name, mine, theirs, expected in (
                ("none", ours["unfiltered"], np_plain, top_plain),
                ("10% scope", ours["filtered"], np_filtered, top_gather)):
            same = sum(a == b for a, b in zip(mine["top"], expected))
            lines.append("%8d %5d %-9s %10.3f %10.3f %7.2f %3d/%d" % (
                rows, args.dim, name, mine["median_ms"], theirs, mine["median_ms"] / theirs,
                same, len(expected)))
        budget = ours["vector_bytes"] + ours["payload_bytes"]
        memory.append("%8d rows: %.0f resident bytes per memory, vector %d + payload %.0f = %.0f"
                      " (%.2fx)" % (rows, ours["resident_bytes_per_memory"], ours["vector_bytes"],
                                    ours["payload_bytes"], budget,
                                    ours["resident_bytes_per_memory"] / budget))
    print(header)
    print("\n".join(lines))
    print("\n".join(memory))


if __name__ == "__main__":
    main()
