"""The FAISS side of the vector benchmarks: an IndexFlatIP over normalised vectors (cosine
order) and its median time per single-query search."""

import statistics
import time

import numpy as np


def normalised(vectors):
    return (vectors / np.linalg.norm(vectors, axis=1, keepdims=True)).astype(np.float32)


def faiss_index(faiss, vectors):
    index = faiss.IndexFlatIP(vectors.shape[1])
    index.add(normalised(vectors))
    return index


def time_faiss(faiss, index, queries, k, ids, threads):
    """Median milliseconds per query with `threads` OpenMP threads, and each query's top
    `k` as entries of `ids`; the first of three rounds warms caches and threads."""
    faiss.omp_set_num_threads(threads)
    times, tops = [], []
    for _ in range(3):
        times, tops = [], []
        for q in normalised(queries):
            t0 = time.perf_counter()
            _, found = index.search(q.reshape(1, -1), k)
            times.append((time.perf_counter() - t0) * 1e3)
            tops.append(ids[found[0]].tolist())
    return statistics.median(times), tops
