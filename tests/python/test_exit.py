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
import socket
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import _kolv
from conftest import PEERS, OpenAIPeer, engine_config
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


def child_env(**extra):
    return dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(_kolv.__file__)),
                **extra)


def run_child(peer, telemetry, release_at, delay_ms):
    peer.reset()
    peer.script("/v1/embeddings", peer.embedding_reply("tea", hold=True, sticky=True,
                                                       released_delay_ms=delay_ms))
    env = child_env(OTEL_BSP_SCHEDULE_DELAY="20")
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


# argv: the sub-interpreter module, configuration. A sub-interpreter's import is refused; the
# main interpreter's then works as ever.
SUBINTERPRETER = """
import asyncio, importlib, sys

interpreters = importlib.import_module(sys.argv[1])
SUB = '''
import os
try:
    import _kolv
except ImportError as e:
    os.write(1, f"ImportError: {e}\\\\n".encode())
else:
    os.write(1, b"imported\\\\n")
'''
interpreter = interpreters.create()
interpreters.run_string(interpreter, SUB)
interpreters.destroy(interpreter)

import _kolv

async def main():
    engine = await _kolv.PyAsyncMemoryEngine.create(sys.argv[2])
    return await engine.search("coffee", user_id="u")

print("main", type(asyncio.run(main())).__name__, flush=True)
"""


def test_a_subinterpreter_cannot_import_the_module_and_the_main_one_still_can(peers):
    peers[0].reset()
    done = subprocess.run([sys.executable, "-c", SUBINTERPRETER, subinterpreters_module(),
                           engine_config(peers[0])], env=child_env(), capture_output=True,
                          text=True, timeout=CHILD_TIMEOUT_S)
    assert done.returncode == 0, f"exit code {done.returncode}\n{done.stderr[-2000:]}"
    refusal, main = done.stdout.splitlines()
    if sys.version_info >= (3, 12):
        # The interpreter refuses it itself, as the module declares.
        assert refusal.startswith("ImportError: "), refusal
    else:
        assert refusal == ("ImportError: _kolv cannot be imported in a sub-interpreter: it "
                           "supports the main interpreter only")
    assert main == "main PySearchResult"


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
    done = subprocess.run([sys.executable, "-c", LATE_HOOK, engine_config(peers[0])],
                          env=child_env(), capture_output=True, text=True,
                          timeout=CHILD_TIMEOUT_S)
    assert done.returncode == 0, f"exit code {done.returncode}\n{done.stderr[-2000:]}"
    assert done.stdout == "Cannot start an asynchronous operation: the interpreter is exiting\n"


# argv: configuration, the peer's URL. An exit hook registered before the import (so run after
# the module's own) runs the loop until a search begun before the exit is done.
WAITING_HOOK = """
import asyncio, atexit, sys, urllib.request

loop = asyncio.new_event_loop()

def wait_for_the_search():
    try:
        loop.run_until_complete(asyncio.wait_for(search, 20))
        print("answered")
    except RuntimeError as e:
        print(e)
    except asyncio.TimeoutError:
        print("no answer")

atexit.register(wait_for_the_search)
import _kolv

config, peer = sys.argv[1:3]

async def start():
    engine = await _kolv.PyAsyncMemoryEngine.create(config)
    return engine, engine.search("tea", user_id="u")

engine, search = loop.run_until_complete(start())
urllib.request.urlopen(peer + "/_control/wait?count=1&timeout_ms=30000").read()
"""


def test_an_exit_hook_waiting_for_an_operation_begun_before_the_exit_gets_its_failure(peers):
    peer = peers[0]
    peer.reset()
    peer.script("/v1/embeddings", peer.embedding_reply("tea", hold=True, sticky=True))
    done = subprocess.run([sys.executable, "-c", WAITING_HOOK, engine_config(peer), peer.url],
                          env=child_env(), capture_output=True, text=True,
                          timeout=CHILD_TIMEOUT_S)
    peer.reset()
    assert done.returncode == 0, f"exit code {done.returncode}\n{done.stderr[-2000:]}"
    assert done.stdout == "The operation did not finish: the interpreter is exiting\n"


# argv: configuration. The loop's call_soon_threadsafe, once armed, waits for an event that an
# exit hook running after the module's own sets: the module's hook, which waits for a delivery
# under way, must not wait for it for ever.
BLOCKED_DELIVERY = """
import asyncio, atexit, sys, threading

gate = threading.Event()
atexit.register(gate.set)
import _kolv

entered = threading.Event()

class Loop(asyncio.SelectorEventLoop):
    armed = False

    def call_soon_threadsafe(self, *args, **kwargs):
        if self.armed and threading.current_thread() is not threading.main_thread():
            entered.set()
            gate.wait()
        return super().call_soon_threadsafe(*args, **kwargs)

loop = Loop()

async def start():
    engine = await _kolv.PyAsyncMemoryEngine.create(sys.argv[1])
    loop.armed = True
    return engine, engine.search("tea", user_id="u")

engine, search = loop.run_until_complete(start())
print("delivering" if entered.wait(30) else "not delivered", flush=True)
"""


def test_a_delivery_stuck_in_the_loop_does_not_hold_the_exit(peers):
    peer = peers[0]
    peer.reset()
    done = subprocess.run([sys.executable, "-c", BLOCKED_DELIVERY, engine_config(peer)],
                          env=child_env(), capture_output=True, text=True,
                          timeout=CHILD_TIMEOUT_S)
    assert done.returncode == 0, f"exit code {done.returncode}\n{done.stderr[-2000:]}"
    assert done.stdout == "delivering\n"


# argv: configuration, seconds to sleep before exiting. Event loops in daemon threads keep
# searches in flight until the interpreter exits under them.
DAEMON_LOOPS = """
import asyncio, sys, threading, time
import _kolv

config, linger = sys.argv[1], float(sys.argv[2])
ready = threading.Barrier(3)

def serve():
    async def main():
        engine = await _kolv.PyAsyncMemoryEngine.create(config)
        ready.wait()
        pending = set()
        while True:
            while len(pending) < 24:
                pending.add(asyncio.ensure_future(engine.search("tea", user_id="u")))
            _, pending = await asyncio.wait(pending, return_when=asyncio.FIRST_COMPLETED)
    asyncio.run(main())

for _ in range(2):
    threading.Thread(target=serve, daemon=True).start()
ready.wait(30)
time.sleep(linger)
"""
LINGER_S = [0.0, 0.02, 0.05, 0.1, 0.2]


def run_daemon_loop_children(config, env, flags, runs=60, wall_clock_s=WALL_CLOCK_S):
    deadline = time.monotonic() + wall_clock_s

    def one(run):
        if time.monotonic() > deadline:
            return None
        linger = LINGER_S[run % len(LINGER_S)]
        outcome = {"case": f"exit {linger} s after the loops started"}
        try:
            done = subprocess.run([sys.executable, *flags, "-c", DAEMON_LOOPS, config,
                                   str(linger)], env=env, capture_output=True, text=True,
                                  timeout=CHILD_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            return {**outcome, "hung": True}
        return {**outcome, "returncode": done.returncode, "stderr": done.stderr[-2000:]}

    with ThreadPoolExecutor(max_workers=POOL) as pool:
        outcomes = [o for o in pool.map(one, range(runs)) if o is not None]
    assert outcomes, "no run started"
    failed = [o for o in outcomes if o.get("hung") or o["returncode"] != 0]
    assert not failed, f"{len(failed)} of {len(outcomes)} runs failed:\n" + "\n".join(
        describe(o) for o in failed[:5])


@pytest.fixture(scope="module")
def tls_peer(tmp_path_factory):
    certs = tmp_path_factory.mktemp("certs")
    subprocess.run([sys.executable, str(PEERS / "tls_certs.py"), str(certs)], check=True,
                   capture_output=True)
    peer = OpenAIPeer("--dims", 8, "--tls-cert", certs / "server.pem", "--tls-key",
                      certs / "server.key")
    # Every answer closes its connection, so that handshakes go on until the exit.
    peer.script("/v1/embeddings", peer.embedding_reply("tea", sticky=True,
                                                       headers={"Connection": "close"}))
    yield peer, certs / "ca.pem"
    peer.stop()


def test_exit_under_daemon_loops_with_https_requests_in_flight(tls_peer):
    """No worker may still be inside OpenSSL when its exit handler frees its state."""
    peer, ca = tls_peer
    url = peer.url.replace("http://", "https://")
    run_daemon_loop_children(engine_config(peer, **https_sections(url)),
                             child_env(SSL_CERT_FILE=str(ca)), [])


def test_exit_under_daemon_loops_in_development_mode(peers):
    """The interpreter ends a daemon thread that asks for its lock back during finalization by
    unwinding it, also from inside the module's calls (development mode makes those windows
    wide): the unwind must pass, and nothing of Python be touched on its way."""
    peers[1].reset()
    run_daemon_loop_children(engine_config(peers[1]), child_env(), ["-X", "dev"])


def https_sections(url):
    return {
        "llm": {"provider": "openai", "base_url": f"{url}/v1", "api_key": "sk-test",
                "model": "peer-chat"},
        "embedding": {"provider": "openai", "base_url": f"{url}/v1", "api_key": "sk-test",
                      "model": "peer-embed", "dims": 8},
    }


# argv: the collector's endpoint. A daemon thread shuts telemetry down while the main thread
# returns: the interpreter ends that thread when it asks for the interpreter lock back.
SHUTDOWN_FROM_A_THREAD = """
import json, sys, threading
import _kolv

endpoint = sys.argv[1]
_kolv.init_telemetry(json.dumps({"otlp_endpoint": endpoint}))
engine = _kolv.PyMemoryEngine(json.dumps({
    "embedding": {"provider": "openai", "base_url": endpoint + "/v1", "api_key": "sk-test",
                  "model": "peer-embed", "dims": 8},
    "vector": {"provider": "flat", "collection_name": "tests", "dims": 8},
    "history": {"db_path": ":memory:"}}))
try:
    engine.search("tea", user_id="u")
except RuntimeError:
    pass
threading.Thread(target=_kolv.shutdown_telemetry, daemon=True).start()
"""


def test_telemetry_shut_down_from_a_daemon_thread_at_exit_ends_the_process_normally():
    endpoint = f"http://127.0.0.1:{closed_port()}"
    env = child_env(OTEL_BSP_EXPORT_TIMEOUT="500")

    def one(_):
        done = subprocess.run([sys.executable, "-c", SHUTDOWN_FROM_A_THREAD, endpoint], env=env,
                              capture_output=True, text=True, timeout=CHILD_TIMEOUT_S)
        return {"case": "shutdown from a daemon thread", "returncode": done.returncode,
                "stderr": done.stderr[-2000:]}

    with ThreadPoolExecutor(max_workers=POOL) as pool:
        outcomes = list(pool.map(one, range(12)))
    failed = [o for o in outcomes if o["returncode"] != 0]
    assert not failed, f"{len(failed)} of {len(outcomes)} runs failed:\n" + "\n".join(
        describe(o) for o in failed[:3])


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
