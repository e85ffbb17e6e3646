"""Upstash-Vector-compatible REST peer: stores vectors with metadata and evaluates filters.

Usage:
    python upstash_peer.py [--token TOKEN]

Listens on 127.0.0.1 at an ephemeral port, prints the port as the first line of standard
output, then serves HTTP/1.1 with keep-alive (always with Content-Length) until SIGTERM.

Every request outside /_control/ is recorded, must carry "Authorization: Bearer TOKEN"
(default token "test-token"; else 401), and is answered by POST /{op} or /{op}/{namespace}
(the namespace segment percent-decoded; none means the default namespace "") with a
{"result": ...} envelope:

  upsert  [{"id", "vector", "metadata"?}, ...] (or one object)   -> "Success"
  query   {"vector", "topK", "includeMetadata", "includeVectors", "filter"?}
          -> [{"id", "score", "metadata"?, "vector"?}, ...] best first; score is
             (1 + cosine) / 2; only entries passing the filter expression
  fetch   {"ids", "includeMetadata", "includeVectors"} -> one entry or null per id
  range   {"cursor", "limit", ...} -> {"nextCursor", "vectors": [...]}: entries in the order
          they were first stored; the cursor is an offset, "" once the last page is served
  delete  [id, ...] -> {"deleted": n}
  reset   (no body) -> "Success"

Filter expressions: comparisons "path = lit", "!=", "<", "<=", ">", ">=", "path IN (lit, ...)",
"path NOT IN (...)", "path GLOB 'pattern'" joined by AND / OR (AND binds tighter), NOT and
parentheses. A path is dot-separated keys into the stored metadata. Literals: single- or
double-quoted texts in which a backslash takes the next character literally, numbers, true,
false, null. Numbers compare as doubles; texts byte for byte; a path that the entry lacks
fails every comparison; ordering comparisons hold for numbers only; GLOB is case-sensitive
with "*", "?" and "[...]" classes. A malformed filter is a 400 {"error", "status"}.

Control protocol (JSON bodies and replies; GET or POST; control requests are not recorded):

  /_control/script    {"op": "query", "replies": [{"status", "body" (text), "json",
                      "content_type", "truncate"}, ...]} queues replies for the next requests
                      of that op ("*" for any); a queued reply is used once, after the
                      request is recorded and instead of the normal answer. "truncate": N
                      announces the whole body but sends only its first N bytes, then closes.
  /_control/requests  [{"method", "path" (raw), "headers": {lower-case name: value},
                      "body"}, ...] in arrival order
  /_control/clear     forgets the recorded requests and queued replies, keeps the data
"""

import argparse
import fnmatch
import json
import math
import sys
import os
import socket
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote

OPS = ("upsert", "query", "fetch", "range", "delete", "reset")


class FilterError(Exception):
    pass


_MISSING = object()


def tokenize(text):
    tokens = []
    i = 0
    n = len(text)
    while i < n:
        c = text[i]
        if c.isspace():
            i += 1
        elif c in "(),":
            tokens.append(("punct", c))
            i += 1
        elif c in "=<>!":
            two = text[i:i + 2]
            if two in ("!=", "<=", ">="):
                tokens.append(("op", two))
                i += 2
            elif c in "=<>":
                tokens.append(("op", c))
                i += 1
            else:
                raise FilterError("unexpected '!' at %d" % i)
        elif c in "'\"":
            quote = c
            i += 1
            out = []
            while True:
                if i >= n:
                    raise FilterError("unterminated string literal")
                ch = text[i]
                if ch == "\\":
                    if i + 1 >= n:
                        raise FilterError("unterminated string literal")
                    out.append(text[i + 1])
                    i += 2
                elif ch == quote:
                    i += 1
                    break
                else:
                    out.append(ch)
                    i += 1
            tokens.append(("str", "".join(out)))
        elif c == "-" or c.isdigit():
            j = i + 1
            while j < n and (text[j].isdigit() or text[j] in ".eE+-"):
                if text[j] in "+-" and text[j - 1] not in "eE":
                    break
                j += 1
            word = text[i:j]
            try:
                value = float(word) if any(ch in word for ch in ".eE") else int(word)
            except ValueError:
                raise FilterError("bad number %r" % word)
            tokens.append(("num", value))
            i = j
        elif c.isalpha() or c == "_":
            j = i
            while j < n and (text[j].isalnum() or text[j] in "_."):
                j += 1
            word = text[i:j]
            upper = word.upper()
            if upper in ("AND", "OR", "NOT", "IN", "GLOB"):
                tokens.append(("kw", upper))
            elif word in ("true", "false"):
                tokens.append(("bool", word == "true"))
            elif word == "null":
                tokens.append(("null", None))
            else:
                tokens.append(("path", word))
            i = j
        else:
            raise FilterError("unexpected character %r at %d" % (c, i))
    return tokens


class Parser:
    """Recursive descent over the tokens; the result is a predicate on metadata."""

    def __init__(self, tokens):
        self.tokens = tokens
        self.pos = 0

    def peek(self):
        return self.tokens[self.pos] if self.pos < len(self.tokens) else (None, None)

    def take(self, kind=None, value=None):
        tok = self.peek()
        if tok[0] is None or (kind and tok[0] != kind) or (value is not None and tok[1] != value):
            raise FilterError("unexpected %r, wanted %s %s" % (tok, kind, value))
        self.pos += 1
        return tok

    def parse(self):
        pred = self.expr()
        if self.pos != len(self.tokens):
            raise FilterError("trailing %r" % (self.peek(),))
        return pred

    def expr(self):
        parts = [self.conj()]
        while self.peek() == ("kw", "OR"):
            self.take()
            parts.append(self.conj())
        return parts[0] if len(parts) == 1 else (lambda m: any(p(m) for p in parts))

    def conj(self):
        parts = [self.unary()]
        while self.peek() == ("kw", "AND"):
            self.take()
            parts.append(self.unary())
        return parts[0] if len(parts) == 1 else (lambda m: all(p(m) for p in parts))

    def unary(self):
        tok = self.peek()
        if tok == ("kw", "NOT"):
            self.take()
            inner = self.unary()
            return lambda m: not inner(m)
        if tok == ("punct", "("):
            self.take()
            inner = self.expr()
            self.take("punct", ")")
            return inner
        return self.comparison()

    def literal(self):
        kind, value = self.peek()
        if kind not in ("str", "num", "bool", "null"):
            raise FilterError("expected a literal, got %r" % (self.peek(),))
        self.pos += 1
        return value

    def literal_list(self):
        self.take("punct", "(")
        values = []
        if self.peek() != ("punct", ")"):
            values.append(self.literal())
            while self.peek() == ("punct", ","):
                self.take()
                values.append(self.literal())
        self.take("punct", ")")
        return values

    def comparison(self):
        _, path = self.take("path")
        kind, value = self.peek()
        if kind == "op":
            self.take()
            lit = self.literal()
            return lambda m: compare(lookup(m, path), value, lit)
        if (kind, value) == ("kw", "IN"):
            self.take()
            lits = self.literal_list()
            return lambda m: any(compare(lookup(m, path), "=", x) for x in lits)
        if (kind, value) == ("kw", "NOT"):
            self.take()
            self.take("kw", "IN")
            lits = self.literal_list()
            return lambda m: lookup(m, path) is not _MISSING and not any(
                compare(lookup(m, path), "=", x) for x in lits)
        if (kind, value) == ("kw", "GLOB"):
            self.take()
            _, pattern = self.take("str")
            return lambda m: isinstance(lookup(m, path), str) and fnmatch.fnmatchcase(
                lookup(m, path), pattern)
        raise FilterError("expected an operator after %s" % path)


def is_number(x):
    return isinstance(x, (int, float)) and not isinstance(x, bool)


def lookup(metadata, path):
    value = metadata
    for key in path.split("."):
        if not isinstance(value, dict) or key not in value:
            return _MISSING
        value = value[key]
    return value


def compare(field, op, lit):
    if field is _MISSING:
        return False
    if op in ("=", "!="):
        if is_number(field) and is_number(lit):
            equal = float(field) == float(lit)
        elif type(field) is type(lit) and not isinstance(field, (dict, list)):
            equal = field == lit
        else:
            equal = False
        return equal if op == "=" else not equal
    if not (is_number(field) and is_number(lit)):
        return False
    a, b = float(field), float(lit)
    return {"<": a < b, "<=": a <= b, ">": a > b, ">=": a >= b}[op]


def compile_filter(text):
    return Parser(tokenize(text)).parse()


def cosine(a, b):
    dot = sum(x * y for x, y in zip(a, b))
    na = math.sqrt(sum(x * x for x in a))
    nb = math.sqrt(sum(y * y for y in b))
    if na == 0 or nb == 0:
        return 0.0
    return dot / (na * nb)


class State:
    def __init__(self, token):
        self.token = token
        self.lock = threading.Lock()
        self.spaces = {}  # namespace -> {id: {"vector": [...], "metadata": ...}}
        self.requests = []
        self.scripts = {}


def entry_json(vid, entry, include_metadata, include_vectors):
    out = {"id": vid}
    if include_metadata and "metadata" in entry and entry["metadata"] is not None:
        out["metadata"] = entry["metadata"]
    if include_vectors:
        out["vector"] = entry["vector"]
    return out


def handle_op(state, op, namespace, body):
    space = state.spaces.setdefault(namespace, {})
    if op == "reset":
        space.clear()
        return 200, {"result": "Success"}
    request = json.loads(body) if body else None
    if op == "upsert":
        entries = request if isinstance(request, list) else [request]
        for e in entries:
            record = {"vector": e.get("vector") or []}
            if "metadata" in e:
                record["metadata"] = e["metadata"]
            space[e["id"]] = record
        return 200, {"result": "Success"}
    if op == "delete":
        ids = request if isinstance(request, list) else request.get("ids", [])
        deleted = 0
        for vid in ids:
            if space.pop(vid, None) is not None:
                deleted += 1
        return 200, {"result": {"deleted": deleted}}
    if op == "fetch":
        out = []
        for vid in request.get("ids", []):
            entry = space.get(vid)
            out.append(None if entry is None else entry_json(
                vid, entry, request.get("includeMetadata", False),
                request.get("includeVectors", False)))
        return 200, {"result": out}
    if op == "range":
        cursor = request.get("cursor") or "0"
        start = int(cursor)
        limit = int(request.get("limit", 100))
        items = list(space.items())
        page = items[start:start + limit]
        next_cursor = str(start + limit) if start + limit < len(items) else ""
        return 200, {"result": {"nextCursor": next_cursor, "vectors": [
            entry_json(vid, e, request.get("includeMetadata", False),
                       request.get("includeVectors", False)) for vid, e in page]}}
    if op == "query":
        pred = None
        if "filter" in request:
            try:
                pred = compile_filter(request["filter"])
            except FilterError as e:
                return 400, {"error": "invalid filter: %s" % e, "status": 400}
        hits = []
        for vid, e in space.items():
            if pred is not None and not pred(e.get("metadata") or {}):
                continue
            hits.append(((1.0 + cosine(request["vector"], e["vector"])) / 2.0, vid, e))
        hits.sort(key=lambda h: -h[0])
        out = []
        for score, vid, e in hits[:int(request.get("topK", 10))]:
            j = entry_json(vid, e, request.get("includeMetadata", False),
                           request.get("includeVectors", False))
            j["score"] = score
            out.append(j)
        return 200, {"result": out}
    return 404, {"error": "Not Found", "status": 404}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state = None

    def setup(self):
        super().setup()
        # Headers and body go out in separate writes; without this, Nagle's algorithm and the
        # client's delayed acknowledgement hold every reply back for tens of milliseconds.
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def log_message(self, fmt, *args):
        pass

    def reply(self, status, payload=None, text=None, content_type="application/json",
              truncate=None):
        data = (text if text is not None else json.dumps(payload, separators=(",", ":")))
        data = data.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if truncate is None:
            self.wfile.write(data)
        else:
            self.wfile.write(data[:truncate])
            self.wfile.flush()
            self.close_connection = True

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def control(self, name, body):
        state = self.state
        with state.lock:
            if name == "script":
                req = json.loads(body)
                state.scripts.setdefault(req["op"], []).extend(req["replies"])
                return self.reply(200, {"ok": True})
            if name == "requests":
                return self.reply(200, list(state.requests))
            if name == "clear":
                state.requests.clear()
                state.scripts.clear()
                return self.reply(200, {"ok": True})
        return self.reply(404, {"error": "no control " + name})

    def do_GET(self):
        if self.path.startswith("/_control/"):
            return self.control(self.path[len("/_control/"):], self.read_body())
        return self.reply(405, {"error": "Method Not Allowed"})

    def do_POST(self):
        raw = self.read_body()
        if self.path.startswith("/_control/"):
            return self.control(self.path[len("/_control/"):], raw)
        state = self.state
        body = raw.decode("utf-8", errors="replace")
        segments = self.path.split("?", 1)[0].lstrip("/").split("/")
        op = segments[0]
        namespace = unquote(segments[1]) if len(segments) > 1 else ""
        with state.lock:
            state.requests.append({
                "method": "POST",
                "path": self.path,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": body,
            })
            queue = state.scripts.get(op) or state.scripts.get("*")
            scripted = queue.pop(0) if queue else None
            if scripted is None:
                if self.headers.get("Authorization") != "Bearer " + state.token:
                    return self.reply(401, {"error": "Unauthorized: Invalid auth token",
                                            "status": 401})
                if op not in OPS or len(segments) > 2:
                    return self.reply(404, {"error": "Not Found", "status": 404})
                try:
                    status, payload = handle_op(state, op, namespace, body)
                except (ValueError, KeyError, TypeError, AttributeError) as e:
                    status, payload = 400, {"error": "bad request: %s" % e, "status": 400}
        if scripted is not None:
            text = scripted.get("body")
            if text is None:
                text = json.dumps(scripted.get("json"), separators=(",", ":"))
            return self.reply(scripted.get("status", 200), text=text,
                              content_type=scripted.get("content_type", "application/json"),
                              truncate=scripted.get("truncate"))
        return self.reply(status, payload)


def exit_with_parent():
    """Ends the peer when the test process that started it is gone (a crashed test)."""
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--token", default="test-token")
    args = parser.parse_args()
    Handler.state = State(args.token)
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=exit_with_parent, daemon=True).start()
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
