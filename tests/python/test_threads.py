"""The blocking engine keeps the interpreter lock for its whole call: a call from a second
Python thread waits until the first thread's call has returned, then runs as usual."""

import subprocess
import sys
import threading

import _kolv
from conftest import engine_config

EMBED = "/v1/embeddings"

# Runs outside the test process, which cannot run Python while the first call blocks. Once the
# first call's request is held, it looks for a second request for a while (one that must not
# come), then lets the first call finish.
RELEASER = r"""
import json, sys, urllib.error, urllib.request
url = sys.argv[1]
def control(name, query="", body=None):
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(f"{url}/_control/{name}?{query}", data=data,
                                     method="GET" if body is None else "POST")
    with urllib.request.urlopen(request, timeout=60) as reply:
        return json.loads(reply.read())
control("wait", "count=1")
try:
    seen = len(control("wait", "count=2&timeout_ms=300"))
except urllib.error.HTTPError as error:
    seen = len(json.loads(error.read())) if error.code == 408 else -1
print(seen)
control("release", body={})
"""


def test_a_second_threads_call_waits_for_the_first(peer):
    engine = _kolv.PyMemoryEngine(engine_config(peer))
    peer.script(EMBED, peer.embedding_reply("held first", hold=True, match="held first"))
    releaser = subprocess.Popen([sys.executable, "-c", RELEASER, peer.url],
                                stdout=subprocess.PIPE, text=True)
    returned = []
    go = threading.Event()

    def second():
        go.wait()
        engine.add([("user", "then second")], infer=False)
        returned.append("second")

    other = threading.Thread(target=second)
    other.start()
    interval = sys.getswitchinterval()
    # A long switch interval keeps the second thread from taking the lock before the first call
    # starts; the call itself then keeps it however long the interval.
    sys.setswitchinterval(30)
    try:
        go.set()
        engine.add([("user", "held first")], infer=False)
        returned.append("first")
    finally:
        sys.setswitchinterval(interval)
    other.join()
    out, _ = releaser.communicate(timeout=60)

    assert out.strip() == "1"  # while the first call was held, no second request came
    assert returned == ["first", "second"]
    texts = [r["body"] for r in peer.requests()]
    assert "held first" in texts[0] and "then second" in texts[1]
    assert sorted(m.text for m in engine.get_all()) == ["held first", "then second"]
