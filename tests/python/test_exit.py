"""Interpreter exit with awaitable operations in flight: the process ends normally, with or
without telemetry, wherever in the shutdown the answers arrive; a sub-interpreter destroyed
with operations in flight is never delivered to, and the process goes on.

Each exit run is a fresh interpreter that starts searches, waits until the peer holds their
requests, stops its loop with the futures pending and exits normally. The interpreter itself
lets the peer answer, from a chosen point of its shutdown (see RELEASE_POINTS). The runs go
through a small pool, each worker with a peer of its own, bounded in number and in
wall-clock time; a run killed by a signal, failing or hung fails the test."""

import importlib.util
import os
import signal
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import _kolv
from conftest import OpenAIPeer, engine_config
from test_telemetry import Receiver

SEARCHES = 2
RUNS = 120
WALL_CLOCK_S = 20.0
CHILD_TIMEOUT_S = 60
POOL = 4

# Where a run lets the peer answer:
#   teardown     the interpreter's own state is cleared, the last step before it is deleted
#                (an answer then arrives while the interpreter goes or after it has gone);
#   atexit       an exit hook registered after the import, so run before the module's own;
#   atexit-held  the same hook, which then keeps the interpreter lock until it returns (a
#                long switch interval keeps other threads from taking it): the answer is
#                being delivered, or waits for the lock, when the module's hook runs.
# and how long the peer then waits to answer, so that the answers land all along the
# shutdown's last steps. Most runs release at the teardown, the narrowest window.
ANSWER_DELAYS_MS = [0, 3, 6, 10, 15]
CASES = ([("teardown", delay) for delay in ANSWER_DELAYS_MS] * 2
         + [(point, delay) for point in ("atexit", "atexit-held") for delay in (0, 6)])

# argv: configuration, the peer's URL, telemetry configuration ("" for none), release point.
# Prints how many searches were in flight when the loop stopped.
CHILD = """
import asyncio, atexit, codecs, socket, sys, time, urllib.request
import _kolv

config, peer, telemetry, release_at = sys.argv[1:5]
if telemetry:
    _kolv.init_telemetry(telemetry)

class Release:
    # The connection is made now, the request written later: late in the shutdown the
    # interpreter can no longer make a connection.
    def __init__(self):
        host, port = peer.rsplit("/", 1)[1].split(":")
        self.connection = socket.create_connection((host, int(port)))
        self.request = (b"POST /_control/release HTTP/1.1\\r\\nHost: peer\\r\\n"
                        b"Content-Length: 2\\r\\n\\r\\n{{}}")

    def send(self):
        self.connection.sendall(self.request)

    def search(self, encoding):
        return None

    def __del__(self):
        if release_at == "teardown":
            self.send()

async def start():
    engine = await _kolv.PyAsyncMemoryEngine.create(config)
    searches = [engine.search("tea", user_id="u") for _ in range({searches})]
    urllib.request.urlopen(peer + "/_control/wait?count={searches}&timeout_ms=30000").read()
    return engine, searches

loop = asyncio.new_event_loop()
engine, searches = loop.run_until_complete(start())
release = Release()
if release_at == "atexit":
    atexit.register(release.send)
elif release_at == "atexit-held":
    def send_and_hold(send=release.send):
        sys.setswitchinterval(60)
        send()
        held_until = time.monotonic() + 0.05
        while time.monotonic() < held_until:
            pass
    atexit.register(send_and_hold)
else:
    # Only the codec registry holds it, and the registry goes with the interpreter's state.
    codecs.register(release.search)
del release
print(sum(not s.done() for s in searches), flush=True)
""".format(searches=SEARCHES)


def run_child(peer, telemetry, release_at, delay_ms):
    peer.reset()
    peer.script("/v1/embeddings", peer.embedding_reply("tea", hold=True, sticky=True,
                                                       released_delay_ms=delay_ms))
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(_kolv.__file__)),
               OTEL_BSP_SCHEDULE_DELAY="20")
    args = [sys.executable, "-c", CHILD, engine_config(peer), peer.url, telemetry, release_at]
    outcome = {"case": f"released at {release_at}, answered {delay_ms} ms later"}
    try:
        done = subprocess.run(args, env=env, capture_output=True, text=True,
                              timeout=CHILD_TIMEOUT_S)
    except subprocess.TimeoutExpired:
        return {**outcome, "hung": True}
    return {**outcome, "returncode": done.returncode, "stdout": done.stdout,
            "stderr": done.stderr[-2000:]}


def run_children(peers, telemetry, runs=RUNS, wall_clock_s=WALL_CLOCK_S):
    """The outcomes of the runs started before the wall-clock bound passed; worker i takes
    every POOL-th run, on peers[i]."""
    deadline = time.monotonic() + wall_clock_s

    def worker(index):
        outcomes = []
        for run in range(index, runs, len(peers)):
            if time.monotonic() > deadline:
                break
            outcomes.append(run_child(peers[index], telemetry, *CASES[run % len(CASES)]))
        return outcomes

    with ThreadPoolExecutor(max_workers=len(peers)) as pool:
        return [o for outcomes in pool.map(worker, range(len(peers))) for o in outcomes]


def describe(outcome):
    if outcome.get("hung"):
        return f"{outcome['case']}: hung"
    code = outcome["returncode"]
    how = f"killed by {signal.Signals(-code).name}" if code < 0 else f"exit code {code}"
    return f"{outcome['case']}: {how}\n{outcome['stderr']}"


@pytest.fixture(scope="module")
def peers():
    started = [OpenAIPeer("--dims", 8) for _ in range(POOL)]
    yield started
    for peer in started:
        peer.stop()


@pytest.fixture(scope="module")
def receiver():
    peer = Receiver()
    yield peer
    peer.stop()


@pytest.mark.parametrize("telemetry", [False, True], ids=["plain", "telemetry"])
def test_exit_with_searches_in_flight_ends_the_process_normally(peers, receiver, telemetry):
    telemetry_config = f'{{"otlp_endpoint": "{receiver.endpoint}"}}' if telemetry else ""
    outcomes = run_children(peers, telemetry_config)
    assert outcomes, "no run started"
    failed = [o for o in outcomes if o.get("hung") or o["returncode"] != 0]
    assert not failed, f"{len(failed)} of {len(outcomes)} runs failed:\n" + "\n".join(
        describe(o) for o in failed[:5])
    # Every run exited with all of its searches in flight: the peer held them until then.
    assert [o["stdout"] for o in outcomes] == [f"{SEARCHES}\n"] * len(outcomes)


def subinterpreters_module():
    for name in ("_xxsubinterpreters", "_interpreters"):
        if importlib.util.find_spec(name) is not None:
            return name
    pytest.skip("this Python has no sub-interpreter module")


# argv: the sub-interpreter module, configuration, the peer's URL, rounds. Each round runs a
# sub-interpreter that awaits one search and leaves two held at the peer in flight, destroys
# it and only then lets the peer answer; the main interpreter then runs a search of its own.
SUBINTERPRETERS = """
import asyncio, importlib, json, sys, urllib.request
import _kolv

interpreters = importlib.import_module(sys.argv[1])
config, peer, rounds = sys.argv[2], sys.argv[3], int(sys.argv[4])

SUB = f'''
import asyncio, os, urllib.request
import _kolv

async def start():
    engine = await _kolv.PyAsyncMemoryEngine.create({config!r})
    found = await engine.search("coffee", user_id="u")
    left = [engine.search("tea", user_id="u") for _ in range(2)]
    urllib.request.urlopen({peer!r} + "/_control/wait?count=3&timeout_ms=30000").read()
    return found, left

loop = asyncio.new_event_loop()
found, left = loop.run_until_complete(start())
os.write(1, f"{{type(found).__name__}} {{sum(not f.done() for f in left)}}\\\\n".encode())
'''

def control(name, body):
    request = urllib.request.Request(f"{peer}/_control/{name}", json.dumps(body).encode())
    urllib.request.urlopen(request).read()

for _ in range(rounds):
    control("reset", {})
    control("script", {"path": "/v1/embeddings", "replies": [
        {"match": "tea", "hold": True, "sticky": True,
         "json": {"object": "list", "data": [{"object": "embedding", "index": 0,
                                              "embedding": [1, 0, 0, 0, 0, 0, 0, 0]}]}}]})
    interpreter = interpreters.create()
    interpreters.run_string(interpreter, SUB)
    interpreters.destroy(interpreter)
    control("release", {})

async def main():
    engine = await _kolv.PyAsyncMemoryEngine.create(config)
    return await engine.search("coffee", user_id="u")

print("main", type(asyncio.run(main())).__name__, flush=True)
"""


def test_a_destroyed_subinterpreter_gets_no_outcome_and_the_process_goes_on(peers):
    module = subinterpreters_module()
    peer = peers[0]
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(_kolv.__file__)))
    rounds = 5
    done = subprocess.run(
        [sys.executable, "-c", SUBINTERPRETERS, module, engine_config(peer), peer.url,
         str(rounds)], env=env, capture_output=True, text=True, timeout=CHILD_TIMEOUT_S)
    assert done.returncode == 0, f"exit code {done.returncode}\n{done.stderr[-2000:]}"
    # Each sub-interpreter got its own search's outcome and exited with the other two in
    # flight; the main interpreter's own still arrives.
    assert done.stdout.splitlines() == ["PySearchResult 2"] * rounds + ["main PySearchResult"]


# argv: configuration. An exit hook registered before the import runs after the module's own.
LATE_HOOK = """
import asyncio, atexit, sys

def late():
    async def attempt():
        try:
            await engine.search("tea", user_id="u")
        except RuntimeError as e:
            return str(e)
        return "started"
    print(asyncio.run(attempt()), flush=True)

atexit.register(late)
import _kolv

async def build():
    return await _kolv.PyAsyncMemoryEngine.create(sys.argv[1])

engine = asyncio.run(build())
"""


def test_an_operation_started_after_the_modules_exit_hook_is_refused(peers):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(_kolv.__file__)))
    done = subprocess.run([sys.executable, "-c", LATE_HOOK, engine_config(peers[0])], env=env,
                          capture_output=True, text=True, timeout=CHILD_TIMEOUT_S)
    assert done.returncode == 0, f"exit code {done.returncode}\n{done.stderr[-2000:]}"
    assert done.stdout == "Cannot start an asynchronous operation: the interpreter is exiting\n"
