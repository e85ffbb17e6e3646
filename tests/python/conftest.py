"""Shared fixtures: local peers in their own processes and engines pointed at them.

The blocking engine keeps the interpreter lock for a whole call, so a peer living in a thread
of this process could never answer it: every peer runs as a child process and is ready once
it has printed its port.
"""

import asyncio
import json
import subprocess
import sys
import urllib.request
from pathlib import Path

import pytest

import _kolv
from drivers import build

PEERS = Path(__file__).parent / "peers"


class Peer:
    """A peer program under tests/python/peers, serving on 127.0.0.1 until stopped."""

    def __init__(self, script, *args):
        self.proc = subprocess.Popen(
            [sys.executable, str(PEERS / script), *map(str, args)],
            stdout=subprocess.PIPE,
            text=True,
        )
        line = self.proc.stdout.readline()
        if not line.strip():
            self.proc.kill()
            raise RuntimeError(f"peer {script} did not report a port")
        self.port = int(line)
        self.url = f"http://127.0.0.1:{self.port}"

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        self.proc.stdout.close()


class OpenAIPeer(Peer):
    """The scripted OpenAI-compatible peer (see its docstring for the control protocol)."""

    def __init__(self, *args):
        super().__init__("openai_peer.py", *args)

    def control(self, name, body=None, query=""):
        data = None if body is None else json.dumps(body).encode()
        url = f"{self.url}/_control/{name}" + (f"?{query}" if query else "")
        request = urllib.request.Request(url, data=data, method="GET" if body is None else "POST")
        with urllib.request.urlopen(request, timeout=60) as reply:
            return json.loads(reply.read())

    def reset(self):
        self.control("reset", {})

    def requests(self):
        return self.control("requests")

    def paths(self):
        return [r["path"] for r in self.requests()]

    def wait(self, count, timeout_ms=30000):
        """The recorded requests once `count` have arrived."""
        recorded = self.control("wait", query=f"count={count}&timeout_ms={timeout_ms}")
        assert len(recorded) >= count, f"only {len(recorded)} of {count} requests arrived"
        return recorded

    def script(self, path, *replies):
        self.control("script", {"path": path, "replies": list(replies)})

    def release(self):
        self.control("release", {})

    def embed(self, *texts):
        return self.control("embed", {"texts": list(texts)})["vectors"]

    def embedding_reply(self, *texts, **reply):
        """A scripted embeddings reply carrying the default vectors of `texts`."""
        data = [{"object": "embedding", "index": i, "embedding": v}
                for i, v in enumerate(self.embed(*texts))]
        return {"json": {"object": "list", "data": data}, **reply}


def engine_config(peer, **sections):
    """Configuration text for an engine whose LLM and embedder are the peer, with an in-memory
    history; keyword arguments replace or add whole sections."""
    config = {
        "llm": {"provider": "openai", "base_url": f"{peer.url}/v1", "api_key": "sk-test",
                "model": "peer-chat"},
        "embedding": {"provider": "openai", "base_url": f"{peer.url}/v1", "api_key": "sk-test",
                      "model": "peer-embed", "dims": 8},
        "vector": {"provider": "flat", "collection_name": "tests", "dims": 8},
        "history": {"db_path": ":memory:"},
    }
    config.update(sections)
    return json.dumps(config)


@pytest.fixture(scope="session")
def openai_session():
    peer = OpenAIPeer("--dims", 8)
    yield peer
    peer.stop()


@pytest.fixture
def peer(openai_session):
    """The OpenAI-compatible peer with empty records and queues."""
    openai_session.reset()
    yield openai_session
    openai_session.release()


@pytest.fixture
def engine(peer):
    return _kolv.PyMemoryEngine(engine_config(peer))


@pytest.fixture(params=["blocking", "awaitable"])
def engines(request):
    """Builds engines of the parametrised class from configuration texts; closes them after."""
    made = []

    def factory(config):
        driver = build(request.param, config)
        made.append(driver)
        return driver

    yield factory
    for driver in made:
        driver.close()


@pytest.fixture
def run():
    """Runs a coroutine to its end on a fresh event loop."""
    def runner(coro):
        return asyncio.run(coro)
    return runner
