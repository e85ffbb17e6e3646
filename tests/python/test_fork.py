"""Engines across os.fork(): a child builds and runs engines of both classes on runtimes of its
own, the parent's engines refuse to run in the child and are dropped there without waiting for
threads that stayed in the parent, an awaitable operation running at the fork fails in the
child, and the parent carries on as before.

Every scenario runs in a fresh interpreter, which forks; each child reports through a pipe and
is killed when it has not exited within the bound, so a hang fails the test instead of stalling
the run."""

import json
import os
import subprocess
import sys
import textwrap

import _kolv
from conftest import engine_config
from test_telemetry import Receiver, attributes

REFUSAL = ("This engine was built before the process forked and cannot run in it: "
           "build a new engine in this process")
LEFT_IN_PARENT = "The operation was running when the process forked: it goes on in the parent only"

# Prepended to every scenario: `in_child(work)` runs work() in a forked child that exits
# through the interpreter's normal shutdown, and returns {"report": what work returned,
# "exit": its exit code}, or {"hung": ...} when the child did not end within CHILD_BOUND.
# A scenario that forks by itself ends its child with exit_with() and waits with collect().
HARNESS = """
import asyncio, gc, json, os, select, signal, sys, time
import _kolv

CHILD_BOUND = 45.0

def in_child(work):
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        try:
            report = work()
        except Exception as e:
            report = {"escaped": f"{type(e).__name__}: {e}"}
        exit_with(write_end, report)
    os.close(write_end)
    return collect(pid, read_end)

def exit_with(write_end, report):
    # The write end stays open until the process has ended, so the parent's end-of-file also
    # says that the interpreter's shutdown finished. SystemExit passes every caller (an
    # enclosing in_child of a grandchild included) on its way out.
    os.write(write_end, json.dumps(report).encode())
    sys.exit(0)

def collect(pid, read_end):
    received = b""
    deadline = time.monotonic() + CHILD_BOUND
    while True:
        ready, _, _ = select.select([read_end], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            os.close(read_end)
            return {"hung": received.decode()}
        chunk = os.read(read_end, 65536)
        if not chunk:
            break
        received += chunk
    os.close(read_end)
    _, status = os.waitpid(pid, 0)
    return {"report": json.loads(received or b"null"), "exit": os.waitstatus_to_exitcode(status)}

async def use_async(config, user):
    engine = await _kolv.PyAsyncMemoryEngine.create(config)
    await engine.add([("user", f"{user} drinks tea")], user_id=user, infer=False)
    found = await engine.search("tea", user_id=user)
    return engine, [m.text for m in found.memories]

def use_blocking(config, user):
    engine = _kolv.PyMemoryEngine(config)
    engine.add([("user", f"{user} drinks tea")], user_id=user, infer=False)
    return engine, [m.text for m in engine.get_all(user_id=user)]
"""


def run_scenario(body, **env):
    """Runs HARNESS + body in a fresh interpreter; returns the JSON of its last output line."""
    full = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(_kolv.__file__)), **env)
    result = subprocess.run([sys.executable, "-c", HARNESS + textwrap.dedent(body)], env=full,
                            capture_output=True, text=True, timeout=240)
    assert result.returncode == 0, result.stdout + result.stderr
    return json.loads(result.stdout.splitlines()[-1])


def test_a_child_runs_awaitable_engines_of_its_own_after_the_parent_used_one(peer):
    outcome = run_scenario(f"""
        CONFIG = {engine_config(peer)!r}
        parent, before = asyncio.run(use_async(CONFIG, "parent"))

        def child():
            _, mine = asyncio.run(use_async(CONFIG, "child"))
            # The child's own runtime is in turn left behind by a fork of the child.
            return {{"child": mine,
                     "grandchild": in_child(lambda: asyncio.run(use_async(CONFIG, "grandchild"))[1])}}

        forked = in_child(child)

        async def after():
            return [m.text for m in await parent.get_all(user_id="parent")]
        print(json.dumps({{"before": before, "forked": forked, "after": asyncio.run(after())}}))
        """)
    assert outcome == {
        "before": ["parent drinks tea"],
        "forked": {"report": {"child": ["child drinks tea"],
                              "grandchild": {"report": ["grandchild drinks tea"], "exit": 0}},
                   "exit": 0},
        "after": ["parent drinks tea"],
    }


def test_the_parents_engines_refuse_to_run_in_the_child_and_are_dropped_there(peer):
    outcome = run_scenario(f"""
        CONFIG = {engine_config(peer)!r}
        awaitable, _ = asyncio.run(use_async(CONFIG, "parent"))
        blocking, _ = use_blocking(CONFIG, "parent")
        kept_awaitable, _ = asyncio.run(use_async(CONFIG, "kept"))
        kept_blocking, _ = use_blocking(CONFIG, "kept")

        def refusal(call):
            try:
                call()
            except RuntimeError as e:
                return str(e)
            return "ran"

        def child():
            global awaitable, blocking
            async def calls():
                # Refused by the call itself: no future is made.
                return [refusal(lambda: awaitable.get_all(user_id="parent")),
                        refusal(lambda: awaitable.reset()),
                        refusal(lambda: awaitable.add([("user", "x")], infer=False))]
            report = {{"awaitable": asyncio.run(calls()),
                       "blocking": [refusal(lambda: blocking.get_all(user_id="parent")),
                                    refusal(lambda: blocking.reset())],
                       "new blocking": use_blocking(CONFIG, "child")[1],
                       "new awaitable": asyncio.run(use_async(CONFIG, "child"))[1]}}
            del awaitable, blocking
            gc.collect()
            report["dropped"] = True
            # kept_awaitable and kept_blocking are left to the interpreter's shutdown.
            return report

        forked = in_child(child)
        print(json.dumps({{"forked": forked,
                           "parent": [m.text for m in blocking.get_all(user_id="parent")]}}))
        """)
    assert outcome == {
        "forked": {"report": {"awaitable": [REFUSAL] * 3,
                              "blocking": [REFUSAL] * 2,
                              "new blocking": ["child drinks tea"],
                              "new awaitable": ["child drinks tea"],
                              "dropped": True},
                   "exit": 0},
        "parent": ["parent drinks tea"],
    }


def test_argument_errors_still_come_first_for_an_inherited_engine(peer):
    outcome = run_scenario(f"""
        CONFIG = {engine_config(peer)!r}
        awaitable, _ = asyncio.run(use_async(CONFIG, "parent"))

        def child():
            try:
                awaitable.get("not a uuid")
            except RuntimeError as e:
                return str(e)
            return "ran"
        print(json.dumps(in_child(child)))
        """)
    assert outcome["exit"] == 0
    assert outcome["report"].startswith("Invalid UUID: "), outcome


def test_a_child_forked_after_init_telemetry_runs_both_classes_and_shuts_down(peer):
    receiver = Receiver()
    try:
        outcome = run_scenario(f"""
            _kolv.init_telemetry({json.dumps({"otlp_endpoint": receiver.endpoint})!r})
            CONFIG = {engine_config(peer)!r}
            parent, _ = asyncio.run(use_async(CONFIG, "parent"))

            def child():
                report = {{"awaitable": asyncio.run(use_async(CONFIG, "child"))[1],
                           "blocking": use_blocking(CONFIG, "child")[1]}}
                _kolv.shutdown_telemetry()
                report["shut down"] = True
                return report

            forked = in_child(child)
            async def after():
                return await parent.get_all(user_id="parent-after")
            asyncio.run(after())
            _kolv.shutdown_telemetry()
            print(json.dumps(forked))
            """, OTEL_BSP_SCHEDULE_DELAY="20")
        assert outcome == {"report": {"awaitable": ["child drinks tea"],
                                      "blocking": ["child drinks tea"],
                                      "shut down": True},
                           "exit": 0}
        # The parent's spans, before and after the fork, are exported; the child's are not.
        users = {attributes(s.attributes).get("user_id") for _, _, s in receiver.spans()}
        assert {'Some("parent")', 'Some("parent-after")'} <= users, users
        assert 'Some("child")' not in users, users
    finally:
        receiver.stop()


def test_a_future_pending_at_the_fork_fails_in_the_child_and_completes_in_the_parent(peer):
    peer.script("/v1/embeddings", peer.embedding_reply("held tea", hold=True))
    outcome = run_scenario(f"""
        import urllib.request
        CONFIG = {engine_config(peer)!r}
        PEER = {peer.url!r}

        async def main():
            engine = await _kolv.PyAsyncMemoryEngine.create(CONFIG)
            pending = engine.add([("user", "held tea")], user_id="u", infer=False)
            # The embedding request is out and held: the add is running when the fork comes.
            urllib.request.urlopen(PEER + "/_control/wait?count=1&timeout_ms=30000").read()
            read_end, write_end = os.pipe()
            pid = os.fork()
            if pid == 0:
                os.close(read_end)
                # The loop runs on in the child, though asyncio no longer calls it running
                # here; the parent's bounded wait catches an await that never ends.
                try:
                    await pending
                    report = "completed"
                except RuntimeError as e:
                    report = str(e)
                exit_with(write_end, report)
            os.close(write_end)
            urllib.request.urlopen(urllib.request.Request(PEER + "/_control/release", b"{{}}")).read()
            child = collect(pid, read_end)
            added = await pending
            return {{"child": child, "parent": [r.action for r in added.results]}}

        print(json.dumps(asyncio.run(main())))
        """)
    assert outcome == {"child": {"report": LEFT_IN_PARENT, "exit": 0}, "parent": ["ADD"]}
