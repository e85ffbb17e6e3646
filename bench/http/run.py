"""HTTP client benchmark: kolv's embedding client against httpx and aiohttp.

Usage: python bench/http/run.py [--build-dir build] [--requests 2000] [--peer fast|scripted]

Starts one local embeddings endpoint, then sends the same embedding requests through each
client, one at a time and 64 in flight, and prints requests per second with the ratio of
kolv's rate to each other client's. The C++ side is build/bench/http/kolv_http_bench (configure
with -DKOLV_BUILD_BENCH=ON). The default endpoint is multiprocess_embeddings_peer.py (asyncio,
several processes); --peer scripted uses the test peer instead, which limits every client to its own speed.
Exits with status 1 when kolv is slower than either client in a mode.
"""

import argparse
import asyncio
import json
import os
import subprocess
import sys
import time

import aiohttp
import httpx

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
MODES = [("one at a time", 1), ("64 in flight", 64)]
HEADERS = {"Authorization": "Bearer bench", "Content-Type": "application/json"}


def start_peer(kind):
    if kind == "fast":
        cmd = [sys.executable, os.path.join(HERE, "multiprocess_embeddings_peer.py"), "--workers", "3"]
    else:
        cmd = [sys.executable, os.path.join(ROOT, "tests", "python", "peers", "openai_peer.py"),
               "--dims", "256"]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
    port = int(proc.stdout.readline())
    return proc, "http://127.0.0.1:%d/v1" % port


def body(worker, i):
    return {"model": "bench", "input": ["benchmark text %d-%d" % (worker, i)]}


async def drive(post, total, in_flight):
    async def worker(w, share):
        for i in range(share):
            data = await post(body(w, i))
            assert data["data"][0]["embedding"]

    shares = [total // in_flight + (1 if w < total % in_flight else 0) for w in range(in_flight)]
    await asyncio.gather(*(worker(w, s) for w, s in enumerate(shares)))


async def timed(post, total, in_flight):
    await drive(post, min(total, 200), in_flight)  # warm up
    start = time.perf_counter()
    await drive(post, total, in_flight)
    return total / (time.perf_counter() - start)


async def run_httpx(url, total, in_flight):
    limits = httpx.Limits(max_connections=in_flight, max_keepalive_connections=in_flight)
    async with httpx.AsyncClient(limits=limits, timeout=None) as client:
        async def post(payload):
            reply = await client.post(url + "/embeddings", json=payload, headers=HEADERS)
            reply.raise_for_status()
            return reply.json()
        return await timed(post, total, in_flight)


async def run_aiohttp(url, total, in_flight):
    connector = aiohttp.TCPConnector(limit=in_flight)
    async with aiohttp.ClientSession(connector=connector) as session:
        async def post(payload):
            async with session.post(url + "/embeddings", json=payload, headers=HEADERS) as reply:
                reply.raise_for_status()
                return await reply.json()
        return await timed(post, total, in_flight)


def run_kolv(binary, url, total, in_flight):
    out = subprocess.run([binary, url, str(total), str(in_flight)], check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])["rps"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    parser.add_argument("--requests", type=int, default=2000)
    parser.add_argument("--peer", choices=["fast", "scripted"], default="fast")
    args = parser.parse_args()

    binary = os.path.join(args.build_dir, "bench", "http", "kolv_http_bench")
    if not os.path.exists(binary):
        sys.exit("%s is missing: configure with -DKOLV_BUILD_BENCH=ON and build kolv_http_bench"
                 % binary)

    proc, url = start_peer(args.peer)
    slower = False
    try:
        print("%d embedding requests to %s (%s peer)\n" % (args.requests, url, args.peer))
        print("%-14s %-8s %12s %14s" % ("mode", "client", "requests/s", "kolv / client"))
        for name, in_flight in MODES:
            ours = run_kolv(binary, url, args.requests, in_flight)
            print("%-14s %-8s %12.0f %14s" % (name, "kolv", ours, ""))
            for client, runner in (("httpx", run_httpx), ("aiohttp", run_aiohttp)):
                theirs = asyncio.run(runner(url, args.requests, in_flight))
                ratio = ours / theirs
                slower |= ratio < 1.0
                print("%-14s %-8s %12.0f %13.2fx" % (name, client, theirs, ratio))
    finally:
        proc.terminate()
        proc.wait()
    return 1 if slower else 0


if __name__ == "__main__":
    sys.exit(main())
