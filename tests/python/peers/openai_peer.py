"""Scripted OpenAI-compatible HTTP peer: chat completions, embeddings and a rerank endpoint.

Usage:
    python openai_peer.py [--dims N] [--delay-ms MS] [--chat-reply TEXT]
                          [--tls-cert PEM --tls-key PEM]

Listens on 127.0.0.1 at an ephemeral port, prints the port as the first line of standard
output, then serves HTTP/1.1 with keep-alive (always with Content-Length) until SIGTERM.
With --tls-cert/--tls-key it also serves HTTPS on the same port: a connection that opens with
a TLS handshake gets TLS, any other plain HTTP (so the control endpoints stay plain); see
tls_certs.py for a throwaway certificate authority.

Every request outside /_control/ is recorded and then answered by the first matching scripted
reply of its path, or else by the default handler chosen by the end of the path (so any base
URL works, e.g. /v1/chat/completions or /chat/completions):

  .../chat/completions   {"id": "chatcmpl-peer", "object": "chat.completion", "model": <request
                         model>, "choices": [{"index": 0, "message": {"role": "assistant",
                         "content": <chat reply>}, "finish_reason": "stop"}]}
  .../embeddings         {"object": "list", "model": <request model>, "data": [{"object":
                         "embedding", "index": i, "embedding": embed_text(text_i, dims)}, ...]}
                         one vector per text of "input" (a string or a list), in input order.
  .../rerank             {"results": [{"index": i, "relevance_score": s}, ...]} best first, cut
                         to "top_n"; s is the share of the query's words found in document i.
  anything else          404 {"error": "no route"}

embed_text() is a bag-of-words vector of unit length: texts sharing words are near, the same
text always gives the same vector. It is importable from this module, and /_control/embed
returns it, so tests can compute expected vectors.

Control protocol (JSON bodies and replies; control requests are never recorded):

  POST /_control/script    {"path": "/v1/embeddings", "replies": [REPLY, ...]}
      Appends the replies to the queue of that exact path; the path "*" serves every path.
      A request takes the first reply of its own queue, then of "*", whose "match" (when
      given) is a substring of the raw request body. A reply is used once unless "sticky".
      REPLY keys, all optional:
        "status"     status code, default 200
        "json"       any JSON value, sent compact as the body
        "body"       the body as text (UTF-8)
        "body_b64"   the body as base64 bytes (for bodies that are not UTF-8)
        "content"    shorthand: a chat completion whose first choice has this content
        "headers"    {"Name": "value"} extra reply headers; Content-Type defaults to
                     application/json
        "delay_ms"   wait before replying (on top of --delay-ms)
        "hold"       true: keep the request open until POST /_control/release
        "released_delay_ms"  with "hold": wait this long once released, then reply
        "truncate"   N: announce the full Content-Length, send only N bytes, then close
        "match"      substring the raw request body must contain
        "sticky"     true: the reply stays queued and answers every matching request
  GET  /_control/requests  [{"method", "path" (without query), "query", "headers": [[name,
                           value], ...] as received, "body" (UTF-8, invalid bytes replaced),
                           "body_b64", "client": "127.0.0.1:<port>"}, ...] in arrival order
  GET  /_control/wait?count=N[&timeout_ms=T]
                           blocks until N requests have been recorded (or T ms, default
                           10000, have passed: status 408), then answers like /requests
  POST /_control/release   lets every held request reply
  POST /_control/reset     forgets queues and records, releases held requests and restores
                           the defaults of the command line
  POST /_control/config    {"chat_reply": text, "dims": N, "delay_ms": N}: new defaults
  POST /_control/embed     {"texts": [...]} -> {"vectors": [...]} the default vectors
"""

import argparse
import base64
import hashlib
import json
import math
import os
import re
import signal
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

_WORD = re.compile(r"\w+")


def words(text):
    return _WORD.findall(text.lower())


def embed_text(text, dims):
    """Unit-length bag-of-words vector of `text`, each value rounded to 6 decimals."""
    vec = [0.0] * dims
    tokens = words(text) or [text]
    for token in tokens:
        digest = hashlib.sha256(token.encode("utf-8")).digest()
        index = int.from_bytes(digest[:4], "big") % dims
        vec[index] += 1.0 if digest[4] & 1 else -1.0
    norm = math.sqrt(sum(v * v for v in vec))
    if norm == 0.0:  # opposite signs cancelled out
        vec[0], norm = 1.0, 1.0
    return [round(v / norm, 6) for v in vec]


def rerank_scores(query, documents):
    query_words = set(words(query))
    scores = []
    for doc in documents:
        doc_words = set(words(doc))
        scores.append(len(query_words & doc_words) / len(query_words) if query_words else 0.0)
    return scores


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


class PeerState:
    def __init__(self, defaults):
        self.initial = dict(defaults)
        self.defaults = dict(defaults)
        self.lock = threading.Condition()
        self.queues = {}
        self.requests = []
        self.release_generation = 0

    def reset(self):
        with self.lock:
            self.defaults = dict(self.initial)
            self.queues.clear()
            self.requests.clear()
            self.release_generation += 1
            self.lock.notify_all()

    def record(self, entry):
        with self.lock:
            self.requests.append(entry)
            self.lock.notify_all()

    def take_reply(self, path, raw_body):
        with self.lock:
            for key in (path, "*"):
                queue = self.queues.get(key, [])
                for i, reply in enumerate(queue):
                    match = reply.get("match")
                    if match is not None and match.encode("utf-8") not in raw_body:
                        continue
                    if not reply.get("sticky"):
                        del queue[i]
                    return reply
        return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def version_string(self):
        return "openai-peer"

    def setup(self):
        # Replies go out in one write; without this, delayed ACKs stall each keep-alive reply.
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        context = self.server.tls_context
        # With TLS on, a connection that opens with a handshake record speaks TLS; any other
        # speaks plain HTTP, which keeps the control endpoints reachable without TLS.
        if context is not None and self.request.recv(1, socket.MSG_PEEK) == b"\x16":
            self.request = context.wrap_socket(self.request, server_side=True)
        super().setup()

    def log_message(self, format, *args):
        pass

    @property
    def state(self):
        return self.server.state

    # --- request plumbing -------------------------------------------------------------

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks)
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def send(self, status, body, headers=None, truncate=None):
        self.send_response(status)
        names = {k.lower() for k in (headers or {})}
        if "content-type" not in names:
            self.send_header("Content-Type", "application/json")
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        if truncate is not None:
            self.send_header("Connection", "close")
        # Headers and body in one write (end_headers would send the headers on their own).
        self._headers_buffer.append(b"\r\n")
        self._headers_buffer.append(body if truncate is None else body[:truncate])
        self.flush_headers()
        if truncate is not None:
            self.close_connection = True

    def send_json(self, status, value):
        self.send(status, compact(value))

    def do_GET(self):
        self.dispatch("GET")

    def do_POST(self):
        self.dispatch("POST")

    def do_PUT(self):
        self.dispatch("PUT")

    def do_DELETE(self):
        self.dispatch("DELETE")

    def dispatch(self, method):
        url = urlsplit(self.path)
        raw = self.read_body()
        if url.path.startswith("/_control/"):
            self.control(method, url, raw)
            return
        self.state.record({
            "method": method,
            "path": url.path,
            "query": url.query,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": raw.decode("utf-8", errors="replace"),
            "body_b64": base64.b64encode(raw).decode("ascii"),
            "client": "%s:%d" % self.client_address[:2],
        })
        reply = self.state.take_reply(url.path, raw)
        delay_ms = self.state.defaults.get("delay_ms", 0)
        if reply is not None:
            delay_ms += reply.get("delay_ms", 0)
        if delay_ms:
            time.sleep(delay_ms / 1000.0)
        if reply is None:
            self.default_reply(url.path, raw)
            return
        if reply.get("hold"):
            with self.state.lock:
                generation = self.state.release_generation
                self.state.lock.wait_for(lambda: self.state.release_generation != generation)
            if reply.get("released_delay_ms"):
                time.sleep(reply["released_delay_ms"] / 1000.0)
        self.scripted_reply(reply, raw)

    def scripted_reply(self, reply, raw):
        if "json" in reply:
            body = compact(reply["json"])
        elif "body_b64" in reply:
            body = base64.b64decode(reply["body_b64"])
        elif "content" in reply:
            body = compact(self.chat_completion(raw, reply["content"]))
        else:
            body = reply.get("body", "").encode("utf-8")
        self.send(reply.get("status", 200), body, reply.get("headers"), reply.get("truncate"))

    # --- default replies --------------------------------------------------------------

    @staticmethod
    def request_json(raw):
        try:
            value = json.loads(raw or b"{}")
        except ValueError:
            return {}
        return value if isinstance(value, dict) else {}

    def chat_completion(self, raw, content):
        return {
            "id": "chatcmpl-peer",
            "object": "chat.completion",
            "model": self.request_json(raw).get("model", ""),
            "choices": [{
                "index": 0,
                "message": {"role": "assistant", "content": content},
                "finish_reason": "stop",
            }],
        }

    def default_reply(self, path, raw):
        request = self.request_json(raw)
        if path.endswith("/chat/completions"):
            self.send_json(200, self.chat_completion(raw, self.state.defaults["chat_reply"]))
        elif path.endswith("/embeddings"):
            texts = request.get("input", [])
            if isinstance(texts, str):
                texts = [texts]
            dims = self.state.defaults["dims"]
            self.send_json(200, {
                "object": "list",
                "model": request.get("model", ""),
                "data": [{"object": "embedding", "index": i, "embedding": embed_text(str(t), dims)}
                         for i, t in enumerate(texts)],
            })
        elif path.endswith("/rerank"):
            documents = [d if isinstance(d, str) else str(d.get("text", ""))
                         for d in request.get("documents", [])]
            scores = rerank_scores(str(request.get("query", "")), documents)
            order = sorted(range(len(documents)), key=lambda i: -scores[i])
            top_n = request.get("top_n", len(documents))
            self.send_json(200, {"results": [{"index": i, "relevance_score": scores[i]}
                                             for i in order[:top_n]]})
        else:
            self.send_json(404, {"error": "no route"})

    # --- control ----------------------------------------------------------------------

    def control(self, method, url, raw):
        state = self.state
        name = url.path[len("/_control/"):]
        if name == "requests" and method == "GET":
            with state.lock:
                self.send_json(200, list(state.requests))
        elif name == "wait" and method == "GET":
            query = parse_qs(url.query)
            count = int(query.get("count", ["1"])[0])
            timeout = int(query.get("timeout_ms", ["10000"])[0]) / 1000.0
            with state.lock:
                reached = state.lock.wait_for(lambda: len(state.requests) >= count, timeout)
                self.send_json(200 if reached else 408, list(state.requests))
        elif name == "script" and method == "POST":
            order = self.request_json(raw)
            with state.lock:
                state.queues.setdefault(order.get("path", "*"), []).extend(order.get("replies", []))
            self.send_json(200, {"ok": True})
        elif name == "release" and method == "POST":
            with state.lock:
                state.release_generation += 1
                state.lock.notify_all()
            self.send_json(200, {"ok": True})
        elif name == "reset" and method == "POST":
            state.reset()
            self.send_json(200, {"ok": True})
        elif name == "config" and method == "POST":
            changes = self.request_json(raw)
            with state.lock:
                for key in ("chat_reply", "dims", "delay_ms"):
                    if key in changes:
                        state.defaults[key] = changes[key]
            self.send_json(200, {"ok": True})
        elif name == "embed" and method == "POST":
            texts = self.request_json(raw).get("texts", [])
            dims = state.defaults["dims"]
            self.send_json(200, {"vectors": [embed_text(t, dims) for t in texts]})
        else:
            self.send_json(404, {"error": "unknown control " + name})


class PeerServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 256  # many clients connect at once

    def handle_error(self, request, client_address):
        pass  # a client that drops its connection (or refuses our certificate) is no failure


def die_with_parent():
    """Ends this process when the test that started it ends, even when it crashed."""
    try:
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dims", type=int, default=8)
    parser.add_argument("--delay-ms", type=int, default=0)
    parser.add_argument("--chat-reply", default="ok")
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    args = parser.parse_args()

    server = PeerServer(("127.0.0.1", 0), Handler)
    server.state = PeerState(
        {"chat_reply": args.chat_reply, "dims": args.dims, "delay_ms": args.delay_ms})
    server.tls_context = None
    if args.tls_cert:
        server.tls_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server.tls_context.load_cert_chain(args.tls_cert, args.tls_key)

    def stop(*_):
        sys.stdout.flush()
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    die_with_parent()
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
