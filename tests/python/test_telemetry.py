"""Telemetry end to end: init and shutdown states, the console log, and the spans a real OTLP
receiver gets from both engine classes.

init_telemetry works once per process, so every case runs its own fresh interpreter."""

import base64
import json
import os
import re
import socket
import subprocess
import sys
import textwrap
import urllib.request

import pytest
import trustme
from opentelemetry.proto.collector.trace.v1 import trace_service_pb2

import _kolv
from conftest import PEERS, Peer, engine_config

CHAT = "/v1/chat/completions"
LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) ")


class Receiver(Peer):
    """The OTLP/gRPC receiver peer; `endpoint` is its gRPC address."""

    def __init__(self, *args):
        super().__init__("otlp_receiver.py", *args)
        self.grpc_port = int(self.proc.stdout.readline())
        self.endpoint = f"http://127.0.0.1:{self.grpc_port}"

    def _get(self, path):
        with urllib.request.urlopen(f"{self.url}{path}", timeout=60) as reply:
            return json.loads(reply.read())

    def raw(self):
        return self._get("/requests")

    def wait(self, count):
        recorded = self._get(f"/wait?count={count}&timeout_ms=30000")
        assert len(recorded) >= count
        return recorded

    def requests(self):
        return [trace_service_pb2.ExportTraceServiceRequest.FromString(
            base64.b64decode(r["body_b64"])) for r in self.raw()]

    def spans(self):
        """(resource attributes, scope name, span) for every span received."""
        out = []
        for request in self.requests():
            for rs in request.resource_spans:
                resource = attributes(rs.resource.attributes)
                for ss in rs.scope_spans:
                    out.extend((resource, ss.scope.name, s) for s in ss.spans)
        return out


def value(any_value):
    kind = any_value.WhichOneof("value")
    return getattr(any_value, kind) if kind else None


def attributes(kvs):
    return {kv.key: value(kv.value) for kv in kvs}


@pytest.fixture
def receiver():
    r = Receiver()
    yield r
    r.stop()


def closed_port():
    """A loopback port nobody listens on."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_fresh(code, **env):
    """Runs `code` in a new interpreter with telemetry variables cleared, then `env` set (a
    value of None removes the variable). Returns the finished process; stdout is bytes-exact."""
    full = {k: v for k, v in os.environ.items()
            if not k.startswith("OTEL_") and k not in ("KOLV_LOG", "NO_COLOR")}
    full["PYTHONPATH"] = os.path.dirname(os.path.abspath(_kolv.__file__))
    full["OTEL_BSP_SCHEDULE_DELAY"] = "20"
    full["NO_COLOR"] = "1"
    for k, v in env.items():
        if v is None:
            full.pop(k, None)
        else:
            full[k] = v
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=full,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    return result


def console(result):
    """The console lines of a run, without their time stamps."""
    lines = [line for line in result.stdout.splitlines() if LINE.match(line)]
    return [line.split(" ", 1)[1] for line in lines]


def init_call(endpoint, service_name=None):
    config = {"otlp_endpoint": endpoint}
    if service_name is not None:
        config["service_name"] = service_name
    return f"_kolv.init_telemetry({json.dumps(json.dumps(config))})"


# --- states -------------------------------------------------------------------------------

def test_the_three_states_and_their_edge_cases(receiver):
    result = run_fresh(f"""
        import _kolv
        def attempt(*args):
            try:
                return repr(_kolv.init_telemetry(*args))
            except Exception as e:
                return f"{{type(e).__name__}}: {{e}}"
        print(repr(_kolv.shutdown_telemetry()))
        print(attempt("not json"))
        print(attempt(7))
        print(attempt('{{"otlp_endpoint": "not a uri"}}'))
        print(attempt('{{"otlp_endpoint": "ftp://127.0.0.1:1"}}'))
        print(attempt({json.dumps(json.dumps({"otlp_endpoint": receiver.endpoint}))}))
        print(attempt())
        print(attempt('{{"otlp_endpoint": "not a uri"}}'))
        print(repr(_kolv.shutdown_telemetry()))
        print(attempt())
        print(repr(_kolv.shutdown_telemetry()))
        """, KOLV_LOG="warn")
    out = result.stdout.splitlines()
    assert out[0] == "None"
    assert out[1].startswith("RuntimeError: Invalid telemetry config: ")
    assert out[2] == "TypeError: argument 'config_json': 'int' object is not an instance of 'str'"
    assert out[3] == ("RuntimeError: Failed to init telemetry: Configuration error: OTLP exporter: "
                      "invalid endpoint `not a uri`: the scheme must be http or https")
    assert out[4].startswith("RuntimeError: Failed to init telemetry: Configuration error: "
                             "OTLP exporter: invalid endpoint `ftp://")
    # Neither the unreadable text nor the failed exporter installed anything.
    assert out[5] == "None"
    already = ("RuntimeError: Failed to init telemetry: Configuration error: "
               "telemetry already initialized")
    assert out[6] == already
    # The exporter is built first, so its own error comes before the state's.
    assert out[7].startswith("RuntimeError: Failed to init telemetry: Configuration error: "
                             "OTLP exporter: ")
    assert out[8] == "None"
    assert out[9] == already
    assert out[10].endswith(" WARN kolv_telemetry: failed to shutdown telemetry provider "
                            "error=the span processor is already shut down")
    assert out[11] == "None"
    assert len(out) == 12


def test_init_takes_its_arguments_by_position_or_keyword():
    result = run_fresh("""
        import _kolv
        for call in (lambda: _kolv.init_telemetry(config_json=3),
                     lambda: _kolv.init_telemetry(None, None),
                     lambda: _kolv.init_telemetry(other=None)):
            try:
                call()
            except TypeError as e:
                print(e)
        print(_kolv.init_telemetry.__text_signature__, _kolv.shutdown_telemetry.__text_signature__)
        print(_kolv.init_telemetry.__module__, _kolv.__all__[8:])
        """)
    assert result.stdout.splitlines() == [
        "argument 'config_json': 'int' object is not an instance of 'str'",
        "init_telemetry() takes from 0 to 1 positional arguments but 2 were given",
        "init_telemetry() got an unexpected keyword argument 'other'",
        "(config_json=None) ()",
        "_kolv ['init_telemetry', 'shutdown_telemetry']",
    ]


# --- where spans go and what they carry ------------------------------------------------------

OPERATIONS = """
    import asyncio, json, _kolv
    CONFIG = {config!r}
    e = _kolv.PyMemoryEngine(CONFIG)
    mid = e.add([("user", "I like tea")], user_id="u1", infer=False).results[0].id
    e.search("tea", user_id="u1", limit=3)
    e.get(mid)
    e.update(mid, "I like green tea")
    e.history(mid)
    e.get_all(user_id="u1")
    e.delete(mid)
    e.delete_all(user_id="u1", agent_id="a1")
    e.reset()
    async def main():
        a = await _kolv.PyAsyncMemoryEngine.create(CONFIG)
        added = await a.add([("user", "I like coffee")], user_id="u2", run_id="r2", infer=False)
        amid = added.results[0].id
        await a.search("coffee", user_id="u2", limit=2, rerank=False)
        await a.get(amid)
        await a.update(amid, "I like black coffee")
        await a.history(amid)
        await a.get_all(run_id="r2")
        await a.delete(amid)
        await a.delete_all(user_id="u2")
        await a.reset()
        return amid
    amid = asyncio.run(main())
    _kolv.shutdown_telemetry()
    print(json.dumps([mid, amid]))
"""


def expected_spans(mid, amid):
    def scope(user=None, agent=None, run=None):
        some = lambda v: "None" if v is None else f'Some("{v}")'
        return {"user_id": some(user), "agent_id": some(agent), "run_id": some(run)}
    origin = {"level": "INFO", "target": "kolv_store::engine"}
    rows = [
        ("add", {**scope("u1"), "infer": False, "msg_count": 1}),
        ("search", {"query": "tea", **scope("u1"), "limit": 3, "rerank": True}),
        ("get", {"memory_id": mid}),
        ("update", {"memory_id": mid}),
        ("history", {"memory_id": mid}),
        ("get_all", scope("u1")),
        ("delete", {"memory_id": mid}),
        ("delete_all", scope("u1", "a1")),
        ("reset", {}),
        ("add", {**scope("u2", None, "r2"), "infer": False, "msg_count": 1}),
        ("search", {"query": "coffee", **scope("u2"), "limit": 2, "rerank": False}),
        ("get", {"memory_id": amid}),
        ("update", {"memory_id": amid}),
        ("history", {"memory_id": amid}),
        ("get_all", scope(None, None, "r2")),
        ("delete", {"memory_id": amid}),
        ("delete_all", scope("u2")),
        ("reset", {}),
    ]
    return [(name, {**origin, **fields}) for name, fields in rows]


def test_every_operation_of_both_classes_exports_its_span_with_exact_fields(receiver, peer):
    result = run_fresh(OPERATIONS.format(config=engine_config(peer)),
                       OTEL_EXPORTER_OTLP_TRACES_ENDPOINT=receiver.endpoint)
    mid, amid = json.loads(result.stdout.splitlines()[-1])
    # The configured endpoint was the default one; the variable applies only when it is empty,
    # so the run above exported nowhere reachable.
    assert receiver.raw() == []

    code = OPERATIONS.format(config=engine_config(peer)).replace(
        "import asyncio, json, _kolv", "import asyncio, json, _kolv\n    " + init_call(""))
    result = run_fresh(code, OTEL_EXPORTER_OTLP_TRACES_ENDPOINT=receiver.endpoint,
                       OTEL_EXPORTER_OTLP_ENDPOINT="http://127.0.0.1:1")
    mid, amid = json.loads(result.stdout.splitlines()[-1])
    spans = receiver.spans()
    roots = sorted((s for _, _, s in spans if not s.parent_span_id),
                   key=lambda s: s.start_time_unix_nano)
    assert [(s.name, attributes(s.attributes)) for s in roots] == expected_spans(mid, amid)
    for resource, scope, s in spans:
        assert resource["service.name"] == "kolv"
        assert resource["telemetry.sdk.language"] == "cpp"
        assert scope == "kolv"
        assert len(s.trace_id) == 16 and len(s.span_id) == 8
        assert s.start_time_unix_nano <= s.end_time_unix_nano
    assert len({s.trace_id for s in roots}) == len(roots)
    # The embedding client's event sits under the operation that called it.
    by_id = {s.span_id: s for _, _, s in spans}
    search = [s for s in roots if s.name == "search"][0]
    assert [(e.name, attributes(e.attributes)["target"]) for e in search.events] == [
        ("sending embedding request", "kolv_embedding::openai")]
    assert all(s.parent_span_id in by_id for _, _, s in spans if s.parent_span_id)


def test_events_of_the_clients_and_both_branches_nest_under_the_operation(receiver, peer):
    config = engine_config(peer, reranker={"provider": "llm", "base_url": f"{peer.url}/v1",
                                           "api_key": "sk-test", "model": "peer-chat"})
    peer.script(CHAT,
                {"content": '{"facts": ["Likes green tea"]}'},
                {"content": '{"memory": [{"id": "0", "text": "Likes green tea", "event": "ADD"}]}'},
                {"status": 500, "json": {"error": "scoring down"}})
    result = run_fresh(f"""
        import _kolv, threading
        {init_call(receiver.endpoint, "tests")}
        e = _kolv.PyMemoryEngine({config!r})
        e.add([("user", "I like green tea")], user_id="u1")
        e.search("tea", user_id="u1")
        _kolv.shutdown_telemetry()
        """, KOLV_LOG="warn,kolv_store::engine=info")
    spans = [s for _, _, s in receiver.spans()]
    assert sorted(s.name for s in spans) == ["add", "search"]
    add, search = sorted(spans, key=lambda s: s.start_time_unix_nano)
    assert [(e.name, attributes(e.attributes)["target"]) for e in add.events] == [
        ("sending chat completion request", "kolv_llm::openai"),
        ("fact extraction response", "kolv_store::pipeline"),
        ("extracted facts", "kolv_store::engine"),
        ("sending embedding request", "kolv_embedding::openai"),
        ("sending chat completion request", "kolv_llm::openai"),
        ("memory update response", "kolv_store::pipeline"),
        ("sending embedding request", "kolv_embedding::openai"),
        ("memory operations completed", "kolv_store::engine"),
    ]
    completed = attributes(add.events[-1].attributes)
    assert (completed["level"], completed["count"], completed["relations"]) == ("INFO", 1, 0)
    warn = [e for e in search.events if e.name == "LLM rerank scoring failed, using 0.5"]
    assert len(warn) == 1
    fields = attributes(warn[0].attributes)
    assert fields["level"] == "WARN" and fields["target"] == "kolv_reranker::llm"
    assert fields["error"].startswith("LLM error: ")
    # The console shows the WARN inside its operation's span, which its filter lets through.
    lines = [line for line in console(result) if "kolv_reranker" in line]
    assert len(lines) == 1
    assert lines[0].startswith(' WARN search{query=tea user_id=Some("u1") agent_id=None '
                               'run_id=None limit=5 rerank=true}: kolv_reranker::llm: '
                               'LLM rerank scoring failed, using 0.5 doc_id=')


@pytest.mark.parametrize("config, service", [
    ({"service_name": "billing"}, "billing"),
    ({}, "kolv"),
])
def test_service_name_comes_from_the_configuration_over_the_environment(receiver, config, service):
    config = {"otlp_endpoint": receiver.endpoint, **config}
    run_fresh(f"""
        import _kolv
        _kolv.init_telemetry({json.dumps(json.dumps(config))})
        _kolv.PyMemoryEngine('{{"history": {{"db_path": ":memory:"}}}}').reset()
        _kolv.shutdown_telemetry()
        """, OTEL_SERVICE_NAME="from-env", OTEL_RESOURCE_ATTRIBUTES="deployment=blue,team=a%2Cb")
    [(resource, scope, span)] = receiver.spans()
    assert span.name == "reset"
    assert resource["service.name"] == service
    assert resource["deployment"] == "blue"
    assert resource["team"] == "a,b"
    assert scope == "kolv"


def test_no_argument_exports_to_the_local_collector_as_kolv():
    try:
        receiver = Receiver("--port", 4317)
    except RuntimeError:
        if os.environ.get("CI") == "true":
            raise
        pytest.skip("port 4317 is taken on this machine")
    try:
        for init in ("_kolv.init_telemetry()", """_kolv.init_telemetry('{"service_name": "x"}')"""):
            before = len(receiver.raw())
            run_fresh(f"""
                import _kolv
                {init}
                _kolv.PyMemoryEngine('{{"history": {{"db_path": ":memory:"}}}}').reset()
                _kolv.shutdown_telemetry()
                """)
            [(resource, scope, span)] = receiver.spans()[before:]
            assert (span.name, scope) == ("reset", "kolv")
            assert resource["service.name"] == ("kolv" if init.endswith("()") else "x")
    finally:
        receiver.stop()


# --- export settings ----------------------------------------------------------------------

RESET_ONCE = """
    import _kolv
    {init}
    _kolv.PyMemoryEngine('{{"history": {{"db_path": ":memory:"}}}}').reset()
    _kolv.shutdown_telemetry()
"""


def test_headers_from_the_environment_reach_the_collector(receiver):
    run_fresh(RESET_ONCE.format(init=init_call(receiver.endpoint)),
              OTEL_EXPORTER_OTLP_HEADERS="X-Tenant=acme%20corp, authorization=Bearer t0k")
    [record] = receiver.raw()
    metadata = dict(record["metadata"])
    assert metadata["x-tenant"] == "acme corp"
    assert metadata["authorization"] == "Bearer t0k"


@pytest.mark.parametrize("receiver_args, compression, arrives", [
    ((), "gzip", True),
    (("--no-gzip",), None, True),
    # A receiver that refuses gzip gets nothing: the request really was compressed.
    (("--no-gzip",), "gzip", False),
])
def test_gzip_compression(receiver_args, compression, arrives):
    receiver = Receiver(*receiver_args)
    try:
        result = run_fresh(RESET_ONCE.format(init=init_call(receiver.endpoint)),
                           OTEL_EXPORTER_OTLP_COMPRESSION=compression,
                           KOLV_LOG="kolv_telemetry=debug")
        assert bool(receiver.raw()) == arrives
        dropped = [line for line in console(result) if "spans dropped" in line]
        assert bool(dropped) == (not arrives)
    finally:
        receiver.stop()


def test_a_collector_that_is_down_drops_batches_without_failing_operations(peer):
    result = run_fresh(f"""
        import _kolv
        {init_call(f"http://127.0.0.1:{closed_port()}")}
        e = _kolv.PyMemoryEngine({engine_config(peer)!r})
        for i in range(5):
            e.add([("user", f"text {{i}}")], user_id="u1", infer=False)
        print("found", len(e.get_all(user_id="u1")))
        _kolv.shutdown_telemetry()
        """, KOLV_LOG="kolv_telemetry=debug")
    assert "found 5" in result.stdout
    dropped = [line for line in console(result) if "spans dropped" in line]
    assert dropped and all(line.startswith("DEBUG kolv_telemetry::batch: spans dropped count=")
                           and "reason=export failed" in line for line in dropped)


def test_only_the_spans_a_collector_rejects_count_as_dropped(peer):
    receiver = Receiver("--reject", "1")
    try:
        result = run_fresh(f"""
            import _kolv
            {init_call(receiver.endpoint)}
            e = _kolv.PyMemoryEngine({engine_config(peer)!r})
            for i in range(3):
                e.add([("user", f"text {{i}}")], user_id="u1", infer=False)
            print("found", len(e.get_all(user_id="u1")))
            _kolv.shutdown_telemetry()
            """, KOLV_LOG="kolv_telemetry=debug", OTEL_BSP_SCHEDULE_DELAY="600000")
        assert "found 3" in result.stdout
        # Nothing is due before shutdown: one batch of every span, one of them rejected.
        spans = receiver.spans()
        assert len(receiver.requests()) == 1 and len(spans) >= 4
        dropped = [line for line in console(result) if "spans dropped" in line]
        assert dropped == [
            "DEBUG kolv_telemetry::batch: spans dropped count=1 reason=export failed "
            "error=collector rejected 1 spans: span attribute limit exceeded"], result.stdout
    finally:
        receiver.stop()


def test_no_secret_reaches_a_span_an_event_or_the_console(receiver, peer):
    secrets = ["sk-llm-secret-3141", "sk-embed-secret-2718", "otlp-header-secret-1618",
               "neo4j-secret-5772"]
    neo4j = engine_config(peer, graph={
        "provider": "neo4j", "neo4j_url": f"bolt://127.0.0.1:{closed_port()}",
        "neo4j_username": "neo4j", "neo4j_password": secrets[3]})
    config = engine_config(peer)
    config = config.replace('"sk-test"', json.dumps(secrets[0]), 1)
    config = config.replace('"sk-test"', json.dumps(secrets[1]), 1)
    assert secrets[0] in config and secrets[1] in config
    peer.script(CHAT,
                {"content": '{"facts": ["Likes tea"]}'},
                {"content": '{"memory": [{"id": "0", "text": "Likes tea", "event": "ADD"}]}'})
    result = run_fresh(f"""
        import _kolv
        {init_call(receiver.endpoint)}
        e = _kolv.PyMemoryEngine({config!r})
        e.add([("user", "I like tea")], user_id="u1")
        e.search("tea", user_id="u1")
        try:
            _kolv.PyMemoryEngine({neo4j!r})
        except RuntimeError as error:
            print("graph store refused:", error)
        _kolv.shutdown_telemetry()
        """, KOLV_LOG="trace", OTEL_EXPORTER_OTLP_HEADERS=f"x-key={secrets[2]}")
    assert "graph store refused: " in result.stdout
    assert len(receiver.spans()) == 2
    exported = b"".join(base64.b64decode(r["body_b64"]) for r in receiver.raw())
    for secret in secrets:
        assert secret.encode() not in exported
        assert secret not in result.stdout and secret not in result.stderr
    # The header itself was sent, as it should be.
    assert dict(receiver.raw()[0]["metadata"])["x-key"] == secrets[2]


FAILED_INIT = """
    import _kolv
    try:
        {init}
    except RuntimeError as e:
        print(e)
    _kolv.PyMemoryEngine('{{"history": {{"db_path": ":memory:"}}}}').reset()
    print("still running")
"""

EXPORTER_ERROR = "Failed to init telemetry: Configuration error: OTLP exporter: "
VALUE_RULE = "`: values must be printable ASCII"
KEY_RULE = "`: keys may hold only 0-9, a-z, '_', '.' and '-'"
RESERVED = "`: reserved by gRPC or HTTP/2"


@pytest.mark.parametrize("headers, error", [
    ("authorization=Bearer s\u00e9cret-4669", "invalid value for header `authorization" + VALUE_RULE),
    ("authorization=Bearer s%C3%A9cret-4669", "invalid value for header `authorization" + VALUE_RULE),
    ("x-token=cret-4669%0Anext", "invalid value for header `x-token" + VALUE_RULE),
    ("x-token=cret-4669%00", "invalid value for header `x-token" + VALUE_RULE),
    ("x token=cret-4669", "invalid header key `x token" + KEY_RULE),
    (":authority=cret-4669", "invalid header key `:authority" + KEY_RULE),
    ("grpc-status=cret-4669", "invalid header key `grpc-status" + RESERVED),
    ("x=1,Grpc-Timeout=cret-4669", "invalid header key `grpc-timeout" + RESERVED),
    ("TE=cret-4669", "invalid header key `te" + RESERVED),
    ("user-agent=cret-4669", "invalid header key `user-agent" + RESERVED),
    ("host=cret-4669", "invalid header key `host" + RESERVED),
    ("connection=cret-4669", "invalid header key `connection" + RESERVED),
])
def test_a_header_grpc_would_refuse_fails_init_naming_only_its_key(receiver, headers, error):
    result = run_fresh(FAILED_INIT.format(init=init_call(receiver.endpoint)),
                       OTEL_EXPORTER_OTLP_HEADERS=headers, KOLV_LOG="trace")
    assert result.stdout.splitlines() == [EXPORTER_ERROR + error, "still running"]
    assert "cret-4669" not in result.stdout + result.stderr
    assert receiver.raw() == []


@pytest.mark.parametrize("variable", [
    "OTEL_EXPORTER_OTLP_TIMEOUT", "OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "OTEL_BSP_EXPORT_TIMEOUT"])
def test_an_export_timeout_of_0_fails_init_naming_its_variable(receiver, variable):
    result = run_fresh(FAILED_INIT.format(init=init_call(receiver.endpoint)), KOLV_LOG="trace",
                       **{variable: "0"})
    assert result.stdout.splitlines() == [
        EXPORTER_ERROR + f"invalid export timeout `{variable}`: 0 would fail every export",
        "still running"]
    assert receiver.raw() == []


@pytest.mark.parametrize("env, error", [
    ({"OTEL_RESOURCE_ATTRIBUTES": "team=a,k=cret-4669%FF"},
     "invalid value for resource attribute `k`: values must be UTF-8"),
    ({"OTEL_RESOURCE_ATTRIBUTES": "k%C0%AF=cret-4669"},
     "invalid resource attribute key `k\\xc0\\xaf`: keys must be UTF-8"),
])
def test_a_resource_that_is_not_utf8_fails_init_naming_only_its_key(receiver, env, error):
    result = run_fresh(FAILED_INIT.format(init=init_call(receiver.endpoint)), KOLV_LOG="trace",
                       **env)
    assert result.stdout.splitlines() == [EXPORTER_ERROR + error, "still running"]
    assert "cret-4669" not in result.stdout + result.stderr
    assert receiver.raw() == []


@pytest.mark.parametrize("headers", [None, "x-key=trace-secret-2236"])
def test_grpc_traces_never_show_a_header_value(receiver, headers):
    result = run_fresh(RESET_ONCE.format(init=init_call(receiver.endpoint)),
                       OTEL_EXPORTER_OTLP_HEADERS=headers, GRPC_TRACE="all",
                       GRPC_VERBOSITY="debug", KOLV_LOG="trace")
    assert [s.name for _, _, s in receiver.spans()] == ["reset"]
    traced = [line for line in console(result) if "SEND_INITIAL_METADATA" in line]
    if headers is None:
        # Nothing to hide: the tracers the variable names print the calls.
        assert traced
        return
    assert dict(receiver.raw()[0]["metadata"])["x-key"] == "trace-secret-2236"
    assert traced == []
    output = result.stdout + result.stderr
    # Neither as text, nor in part, nor as the hex of a frame dump.
    for fragment in ("trace-secret", "secret-2236", "74 72 61 63 65 2d 73"):
        assert fragment not in output


@pytest.mark.parametrize("endpoint, env, shown", [
    ("http://alice:s3cret-1414@127.0.0.1:1", {},
     "invalid endpoint `http://127.0.0.1:1`: the endpoint must not carry a user name or password"),
    ("", {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT": "HTTPS://alice:s3cret-1414@collector/v1"},
     "invalid endpoint `HTTPS://collector`: the endpoint must not carry a user name or "
     "password"),
    ("grpc://alice:s3cret-1414@127.0.0.1:1", {},
     "invalid endpoint `grpc://127.0.0.1:1`: the scheme must be http or https"),
    # Malformed: whatever the rest parses as, nothing up to the last '@' shows, and after a '/',
    # '?' or '#' that comes before it no host is sure to be one.
    ("http://alice:s3cret-1414/x@127.0.0.1:1", {}, "invalid endpoint `http://`: invalid port"),
    ("http://alice:s3cret#1414@127.0.0.1:1", {}, "invalid endpoint `http://`: invalid port"),
    ("", {"OTEL_EXPORTER_OTLP_ENDPOINT": "http://alice:s3cret?1414@x@127.0.0.1:1"},
     "invalid endpoint `http://`: invalid port"),
    ("http://alice:s3cret@1414@127.0.0.1:99999/?token=1414", {},
     "invalid endpoint `http://127.0.0.1:99999`: the endpoint must not carry a user name or "
     "password"),
])
def test_an_endpoint_with_user_information_is_refused_without_showing_it(endpoint, env, shown):
    result = run_fresh(FAILED_INIT.format(init=init_call(endpoint)), KOLV_LOG="trace", **env)
    assert result.stdout.splitlines() == [EXPORTER_ERROR + shown, "still running"]
    assert "alice" not in result.stdout + result.stderr
    assert "s3cret" not in result.stdout + result.stderr
    assert "1414" not in result.stdout + result.stderr


def test_a_failed_export_shows_the_endpoint_without_its_path_query_or_fragment():
    port = closed_port()
    endpoint = (f"http://127.0.0.1:{port}/v1/path-secret-2071?token=query-secret-2071"
                "#frag-secret-2071")
    result = run_fresh(RESET_ONCE.format(init=init_call(endpoint)), KOLV_LOG="trace")
    dropped = [line for line in console(result) if "spans dropped" in line]
    assert dropped, result.stdout
    for line in dropped:
        assert f" reason=export failed error=export to http://127.0.0.1:{port} failed: " in line
    assert "secret-2071" not in result.stdout + result.stderr


def test_schemes_are_case_insensitive(receiver):
    endpoint = receiver.endpoint.replace("http://", "HTTP://")
    run_fresh(RESET_ONCE.format(init=init_call(endpoint)))
    assert [s.name for _, _, s in receiver.spans()] == ["reset"]


@pytest.mark.parametrize("names, host, arrives", [
    (("127.0.0.1", "localhost"), "localhost", True),
    (("127.0.0.1", "localhost"), "127.0.0.1", True),
    (("other.example",), "localhost", False),
    (("other.example",), "127.0.0.1", False),
])
def test_tls_checks_the_certificate_against_the_endpoint_host(tmp_path, names, host, arrives):
    ca = trustme.CA()
    cert = ca.issue_cert(*names)
    ca.cert_pem.write_to_path(str(tmp_path / "ca.pem"))
    cert.private_key_pem.write_to_path(str(tmp_path / "server.key"))
    cert.cert_chain_pems[0].write_to_path(str(tmp_path / "server.pem"))
    for blob in cert.cert_chain_pems[1:]:
        blob.write_to_path(str(tmp_path / "server.pem"), append=True)
    receiver = Receiver("--tls", tmp_path / "server.pem", tmp_path / "server.key")
    try:
        result = run_fresh(RESET_ONCE.format(init=init_call(f"https://{host}:{receiver.grpc_port}")),
                           GRPC_DEFAULT_SSL_ROOTS_FILE_PATH=str(tmp_path / "ca.pem"),
                           KOLV_LOG="kolv_telemetry=debug")
        assert [s.name for _, _, s in receiver.spans()] == (["reset"] if arrives else [])
        dropped = [line for line in console(result) if "spans dropped" in line]
        assert bool(dropped) == (not arrives)
    finally:
        receiver.stop()


@pytest.mark.parametrize("variable", [
    "OTEL_BSP_EXPORT_TIMEOUT", "OTEL_EXPORTER_OTLP_TIMEOUT", "OTEL_EXPORTER_OTLP_TRACES_TIMEOUT"])
def test_a_timeout_past_the_range_means_forever(receiver, variable):
    result = run_fresh(RESET_ONCE.format(init=init_call(receiver.endpoint)),
                       KOLV_LOG="kolv_telemetry=debug", **{variable: "18446744073709551615"})
    assert [s.name for _, _, s in receiver.spans()] == ["reset"]
    assert not [line for line in console(result) if "spans dropped" in line]


@pytest.mark.parametrize("delay", ["0", "9223372036854775808"])
def test_extreme_schedule_delays_still_export(receiver, delay):
    run_fresh(RESET_ONCE.format(init=init_call(receiver.endpoint)),
              OTEL_BSP_SCHEDULE_DELAY=delay)
    assert [s.name for _, _, s in receiver.spans()] == ["reset"]


# --- the console --------------------------------------------------------------------------

@pytest.mark.parametrize("no_color, coloured", [(None, True), ("", True), ("1", False)])
def test_no_color(no_color, coloured):
    result = run_fresh(f"""
        import _kolv
        {init_call(f"http://127.0.0.1:{closed_port()}")}
        _kolv.PyMemoryEngine('{{"history": {{"db_path": ":memory:"}}}}')
        """, KOLV_LOG="info", NO_COLOR=no_color)
    lines = [line for line in result.stdout.splitlines() if "MemoryEngine initialized" in line]
    assert len(lines) == 1
    assert ("\x1b[" in lines[0]) == coloured
    plain = re.sub(r"\x1b\[[0-9;]*m", "", lines[0])
    assert LINE.match(plain)
    assert plain.split(" ", 1)[1] == (
        " INFO kolv_store::engine: MemoryEngine initialized reranker=false graph=false")


CONSTRUCT_AND_WARN = """
    import _kolv
    {init}
    e = _kolv.PyMemoryEngine('{{"history": {{"db_path": ":memory:"}}}}')
    e.reset()
    _kolv.shutdown_telemetry()
    _kolv.shutdown_telemetry()
"""

FLAT = " INFO kolv_vector: using in-memory FlatIndex"
READY = " INFO kolv_store::engine: MemoryEngine initialized reranker=false graph=false"
RESET = ' INFO reset: kolv_store::engine: MemoryEngine reset'
WARN = (" WARN kolv_telemetry: failed to shutdown telemetry provider "
        "error=the span processor is already shut down")


@pytest.mark.parametrize("directives, shown", [
    (None, []),
    ("", []),
    ("nonsense,=info", []),
    ("info", [FLAT, READY, RESET, WARN]),
    ("warn", [WARN]),
    ("kolv_store=info", [READY, RESET]),
    ("kolv_store::engine=info,kolv_store=off", [READY, RESET]),
    ("info,kolv_vector=off,kolv_telemetry=error", [READY, RESET]),
    ("warn,kolv_vector=info", [FLAT, WARN]),
])
def test_the_console_filter(receiver, directives, shown):
    result = run_fresh(CONSTRUCT_AND_WARN.format(init=init_call(receiver.endpoint)),
                       KOLV_LOG=directives)
    assert console(result) == shown
    # Whatever the console shows, the span is exported.
    assert [s.name for _, _, s in receiver.spans()] == ["reset"]
    [reset] = [s for _, _, s in receiver.spans()]
    assert [e.name for e in reset.events] == ["MemoryEngine reset"]


# --- process matters ----------------------------------------------------------------------

def test_shutdown_lets_other_python_threads_run_while_it_flushes(peer):
    receiver = Receiver("--hold")
    try:
        result = run_fresh(f"""
            import _kolv, threading, urllib.request
            {init_call(receiver.endpoint)}
            _kolv.PyMemoryEngine('{{"history": {{"db_path": ":memory:"}}}}').reset()
            order = []
            def helper():
                # Runs Python only while shutdown waits on the held export.
                urllib.request.urlopen("{receiver.url}/wait?count=1&timeout_ms=30000").read()
                order.append("helper ran during the flush")
                urllib.request.urlopen("{receiver.url}/release").read()
            t = threading.Thread(target=helper)
            t.start()
            _kolv.shutdown_telemetry()
            order.append("shutdown returned")
            t.join()
            print(order)
            """, OTEL_BSP_SCHEDULE_DELAY="600000", OTEL_EXPORTER_OTLP_TIMEOUT="60000",
            KOLV_LOG="kolv_telemetry=debug")
        assert result.stdout.splitlines()[-1] == str(
            ["helper ran during the flush", "shutdown returned"])
        assert not [line for line in console(result) if "spans dropped" in line]
        assert [s.name for _, _, s in receiver.spans()] == ["reset"]
    finally:
        receiver.stop()


def test_shutdown_against_a_collector_that_never_answers_is_bounded_as_a_whole():
    receiver = Receiver("--hold")
    try:
        result = run_fresh("""
            import _kolv
            {init}
            e = _kolv.PyMemoryEngine('{{"history": {{"db_path": ":memory:"}}}}')
            for _ in range(10):
                e.reset()
            _kolv.shutdown_telemetry()
            print("shutdown returned")
            """.format(init=init_call(receiver.endpoint)),
            OTEL_BSP_MAX_EXPORT_BATCH_SIZE="1", OTEL_BSP_EXPORT_TIMEOUT="1000",
            OTEL_EXPORTER_OTLP_TIMEOUT="600000", KOLV_LOG="kolv_telemetry=debug")
        assert result.stdout.splitlines()[-1] == "shutdown returned"
        counts = {}
        for line in console(result):
            found = re.match(r"DEBUG kolv_telemetry::batch: spans dropped count=(\d+) reason=(.*?)"
                             r"(?: error=|$)", line)
            if found:
                counts[found[2]] = counts.get(found[2], 0) + int(found[1])
        # Each span went to the collector or was dropped when the bound ran out, none answered.
        assert receiver.raw(), "the collector was reached"
        assert counts["export failed"] + counts["shutdown timed out"] == 10, counts
        assert counts["shutdown timed out"] >= 5, counts
    finally:
        receiver.stop()


def test_a_child_forked_after_init_runs_its_own_engine_and_exits(receiver, peer):
    result = run_fresh(f"""
        import os, sys, _kolv
        {init_call(receiver.endpoint)}
        CONFIG = {engine_config(peer)!r}
        _kolv.PyMemoryEngine(CONFIG).get_all(user_id="parent")
        pid = os.fork()
        if pid == 0:
            child = _kolv.PyMemoryEngine(CONFIG)
            child.add([("user", "from the child")], user_id="child", infer=False)
            print("child found", len(child.get_all(user_id="child")), flush=True)
            sys.exit(0)
        _, status = os.waitpid(pid, 0)
        print("child status", status)
        _kolv.PyMemoryEngine(CONFIG).get_all(user_id="parent-after")
        _kolv.shutdown_telemetry()
        """)
    assert "child found 1" in result.stdout
    assert "child status 0" in result.stdout
    users = [attributes(s.attributes).get("user_id") for _, _, s in receiver.spans()]
    assert sorted(users) == ['Some("parent")', 'Some("parent-after")']


def test_a_forked_child_that_never_exported_shuts_down_quietly(receiver):
    result = run_fresh(f"""
        import os, sys, _kolv
        {init_call(receiver.endpoint)}
        pid = os.fork()
        if pid == 0:
            print("child starts", flush=True)
            _kolv.shutdown_telemetry()
            print("child shut down once", flush=True)
            _kolv.shutdown_telemetry()
            print("child shut down twice", flush=True)
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        print("child status", status, flush=True)
        _kolv.shutdown_telemetry()
        print("parent shut down", flush=True)
        """, KOLV_LOG="warn")
    lines = [line.split(" ", 1)[1] if LINE.match(line) else line
             for line in result.stdout.splitlines()]
    # Nothing to shut down the first time; the second time it was.
    assert lines == ["child starts", "child shut down once", WARN, "child shut down twice",
                     "child status 0", "parent shut down"]


def test_both_branches_of_an_add_with_graph_memory_record_under_the_add(receiver, peer):
    # One reply that both readers take: no facts for the vector side, no entities for the
    # graph side.
    peer.script("*", {"content": '{"facts": [], "entities": []}', "sticky": True})
    run_fresh(f"""
        import _kolv
        {init_call(receiver.endpoint)}
        e = _kolv.PyMemoryEngine({engine_config(peer, graph={"provider": "flat"})!r})
        e.add([("user", "Alice lives in Paris")], user_id="u1")
        _kolv.shutdown_telemetry()
        """)
    [add] = [s for _, _, s in receiver.spans()]
    assert add.name == "add"
    targets = [attributes(e.attributes)["target"] for e in add.events]
    # The vector branch's fact extraction and the graph branch's entity extraction, each with
    # its chat request, all on the add's span.
    assert targets.count("kolv_llm::openai") == 2, targets
    assert "kolv_store::pipeline" in targets
    assert "kolv_graph::extraction" in targets
    assert targets[-1] == "kolv_store::engine"
