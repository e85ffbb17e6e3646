"""Flat index search against FAISS and numpy brute force on the same data, in the same run.

    python bench/vector/run_flat_bench.py [--build build] [--rows 10000,100000] [--dim 1536]
                                          [--memory-rows 100000] [--memory-dim 384]

Builds nothing: run after configuring with -DKOLV_BUILD_BENCH=ON and building the target
kolv_flat_bench; needs the packages of bench/vector/requirements.txt. Writes the data once per
size to a temporary file that both sides read: random normal float32 vectors, queries, and
two scattered scopes, every tenth row (10 %) and every hundredth (1 %), each one user's; the
other rows belong to --users users.
Prints median milliseconds per query: kolv (the cost of a call on a tiny index set aside),
FAISS IndexFlatIP over normalised vectors (unfiltered: the whole set; scoped: an index of
that scope alone, as a per-user index would be), numpy, and the ratio kolv / FAISS (at most
1.0 is the goal). Both run with the CPUs this process may use. Then the resident bytes per
stored memory against vector plus payload JSON text (goal: at most 1.2x).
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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from faiss_baseline import faiss_index, time_faiss  # noqa: E402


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


def scope_flags(rows):
    flags = np.zeros(rows, dtype=np.uint8)
    flags[0::10] = 1   # 10 %
    flags[5::100] = 2  # 1 %
    return flags


def run_kolv(exe, matrix, queries, flags, k, users):
    with tempfile.NamedTemporaryFile(suffix=".bin", delete=False) as f:
        path = f.name
        f.write(matrix.tobytes())
        f.write(queries.tobytes())
        f.write(flags.tobytes())
    try:
        out = subprocess.run([exe, path, str(len(matrix)), str(matrix.shape[1]),
                              str(len(queries)), str(k), str(users)], check=True, capture_output=True,
                             text=True)
    finally:
        os.unlink(path)
    return json.loads(out.stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--rows", default="10000,100000")
    parser.add_argument("--dim", type=int, default=1536)
    parser.add_argument("--queries", type=int, default=20)
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("--seed", type=int, default=20240501)
    parser.add_argument("--users", type=int, default=97,
                        help="users holding the rows outside the two scopes")
    parser.add_argument("--memory-rows", type=int, default=100000)
    parser.add_argument("--memory-dim", type=int, default=384)
    parser.add_argument("--repeat", type=int, default=3,
                        help="repetitions, each timing every side again in turn")
    parser.add_argument("--before", help="another kolv_flat_bench (an earlier build) to time "
                        "on the same data, for a before/after figure")
    args = parser.parse_args()

    import faiss
    exe = os.path.join(args.build, "bench", "vector", "kolv_flat_bench")
    if not os.path.exists(exe):
        sys.exit("missing %s: configure with -DKOLV_BUILD_BENCH=ON and build kolv_flat_bench" % exe)
    cpus = len(os.sched_getaffinity(0))
    print("numpy %s, BLAS kernel: %s; faiss %s; CPUs usable: %d of %d" % (
        np.__version__, blas_kernel(), faiss.__version__, cpus, os.cpu_count()))
    # FAISS runs with one OpenMP thread per usable CPU and with one thread; on a busy machine
    # the second is often faster, and the better of the two is the baseline.
    header = "%3s %8s %5s %-10s %9s %9s %9s %9s %9s %9s %7s %6s" % (
        "rep", "rows", "dim", "filter", "kolv ms", "-call ms", "before ms", "faiss ms",
        "faiss 1t", "numpy ms", "ratio", "same")
    lines = []
    calls = []
    scopes = (("none", "unfiltered", 0), ("10% scope", "scope-1", 1), ("1% scope", "scope-2", 2))
    for rows in [int(r) for r in args.rows.split(",")]:
        rng = np.random.default_rng(args.seed)
        matrix = rng.standard_normal((rows, args.dim), dtype=np.float32)
        queries = rng.standard_normal((args.queries, args.dim), dtype=np.float32)
        flags = scope_flags(rows)
        norms = np.linalg.norm(matrix, axis=1)
        indexes, numpy_times = {}, {}
        for name, key, flag in scopes:
            ids = np.arange(rows) if flag == 0 else np.flatnonzero(flags == flag)
            indexes[key] = (faiss_index(faiss, matrix[ids]), ids)
            numpy_times[key] = time_numpy(lambda q: numpy_search(
                matrix, norms, q, args.k, None if flag == 0 else ids), queries)
        for rep in range(1, args.repeat + 1):
            ours = run_kolv(exe, matrix, queries, flags, args.k, args.users)
            before = (run_kolv(args.before, matrix, queries, flags, args.k, args.users)
                      if args.before else None)
            call = ours["tiny"]["median_ms"]
            calls.append(call)
            for name, key, _ in scopes:
                index, ids = indexes[key]
                faiss_ms, _ = time_faiss(faiss, index, queries, args.k, ids, cpus)
                faiss_1t, _ = time_faiss(faiss, index, queries, args.k, ids, 1)
                np_ms, np_top = numpy_times[key]
                mine = ours[key]
                same = sum(a == b for a, b in zip(mine["top"], np_top))
                lines.append("%3d %8d %5d %-10s %9.3f %9.3f %9s %9.3f %9.3f %9.3f %7.2f %3d/%d" % (
                    rep, rows, args.dim, name, mine["median_ms"], mine["median_ms"] - call,
                    "%.3f" % before[key]["median_ms"] if before else "-", faiss_ms, faiss_1t,
                    np_ms, (mine["median_ms"] - call) / min(faiss_ms, faiss_1t), same,
                    len(np_top)))
    print(header)
    print("\n".join(lines))
    print("a call on a tiny index: %.4f-%.4f ms (set aside in -call ms and the ratio)" % (
        min(calls), max(calls)))

    rng = np.random.default_rng(args.seed)
    matrix = rng.standard_normal((args.memory_rows, args.memory_dim), dtype=np.float32)
    queries = rng.standard_normal((2, args.memory_dim), dtype=np.float32)
    for label, binary in (("kolv", exe), ("before", args.before)):
        if not binary:
            continue
        got = run_kolv(binary, matrix, queries, scope_flags(args.memory_rows), args.k,
                       args.users)
        budget = got["vector_bytes"] + got["payload_bytes"]
        print("%-6s %d x %d: %.0f resident bytes per memory, vector %d + payload text %.0f = %.0f"
              " (%.2fx)" % (label, args.memory_rows, args.memory_dim,
                            got["resident_bytes_per_memory"], got["vector_bytes"],
                            got["payload_bytes"], budget, got["resident_bytes_per_memory"] / budget))


if __name__ == "__main__":
    main()
