"""OpenAI-compatible peer that also reports the lifecycle of its client connections.

Usage:
    python lifecycle_peer.py [--dims N]

Listens on 127.0.0.1 at an ephemeral port, prints the port as the first line of standard
output, then serves HTTP/1.1 with keep-alive until SIGTERM.

  .../chat/completions  answered with the next scripted chat reply, else with the content "{}"
  .../embeddings        the vectors of openai_peer.embed_text, one per input text

Control protocol (control requests are never recorded):

  POST /_control/chat      {"replies": [{"content": TEXT, "hold": BOOL}, ...]} appended to the
                           queue of chat replies; a held reply waits for /_control/release,
                           or ends without a reply when the client closes its connection
  POST /_control/release   lets every held request reply
  GET  /_control/requests  [{"path", "body"}, ...] in arrival order
  GET  /_control/wait?count=N[&timeout_ms=T]
                           blocks until N requests have been recorded, then as /requests
  GET  /_control/wait_aborted?count=N[&timeout_ms=T]
                           blocks until the clients of N held requests have closed their
                           connections, then answers {"aborted": N}
  GET  /_control/wait_idle[?timeout_ms=T]
                           blocks until no client connection other than this one is open,
                           then answers {"connections": total connections ever accepted}
  The waits give up after T ms (default 30000) with status 408.

A client that lets go of all its connections (an engine that has been dropped) is thereby
observable without waiting for a fixed time.
"""

import argparse
import json
import os
import select
import signal
import socket
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
from openai_peer import embed_text  # noqa: E402


class State:
    def __init__(self, dims):
        self.dims = dims
        self.lock = threading.Condition()
        self.requests = []
        self.chat_replies = []
        self.generation = 0
        self.open_connections = 0
        self.accepted = 0
        self.aborted = 0


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def handle(self):
        state = self.server.state
        with state.lock:
            state.open_connections += 1
            state.accepted += 1
        try:
            super().handle()
        finally:
            with state.lock:
                state.open_connections -= 1
                state.lock.notify_all()

    def send_json(self, value, status=200):
        body = json.dumps(value, separators=(",", ":")).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def do_GET(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def dispatch(self):
        state = self.server.state
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        path, _, query = self.path.partition("?")
        if path.startswith("/_control/"):
            self.control(path[len("/_control/"):], raw, query)
            return
        with state.lock:
            state.requests.append({"path": path, "body": raw.decode("utf-8", "replace")})
            state.lock.notify_all()
        if path.endswith("/embeddings"):
            texts = json.loads(raw or b"{}").get("input", [])
            if isinstance(texts, str):
                texts = [texts]
            self.send_json({"data": [{"index": i, "embedding": embed_text(t, state.dims)}
                                     for i, t in enumerate(texts)]})
        elif path.endswith("/chat/completions"):
            with state.lock:
                reply = state.chat_replies.pop(0) if state.chat_replies else {"content": "{}"}
                generation = state.generation
            if reply.get("hold") and not self.hold(generation):
                return
            self.send_json({"choices": [{"index": 0, "message": {
                "role": "assistant", "content": reply["content"]}}]})
        else:
            self.send_json({"error": "no route"}, 404)

    def hold(self, generation):
        """Waits for a release; False when the client closed the connection first."""
        state = self.server.state
        while True:
            with state.lock:
                if state.lock.wait_for(lambda: state.generation != generation, 0.01):
                    return True
            readable, _, _ = select.select([self.connection], [], [], 0)
            if readable and self.connection.recv(1, socket.MSG_PEEK) == b"":
                with state.lock:
                    state.aborted += 1
                    state.lock.notify_all()
                self.close_connection = True
                return False

    def control(self, name, raw, query):
        state = self.server.state
        params = dict(p.split("=", 1) for p in query.split("&") if p)
        timeout = int(params.get("timeout_ms", "30000")) / 1000.0
        if name == "chat":
            with state.lock:
                state.chat_replies.extend(json.loads(raw)["replies"])
            self.send_json({"ok": True})
        elif name == "release":
            with state.lock:
                state.generation += 1
                state.lock.notify_all()
            self.send_json({"ok": True})
        elif name == "requests":
            with state.lock:
                self.send_json(list(state.requests))
        elif name == "wait":
            count = int(params.get("count", "1"))
            with state.lock:
                reached = state.lock.wait_for(lambda: len(state.requests) >= count, timeout)
                self.send_json(list(state.requests), 200 if reached else 408)
        elif name == "wait_aborted":
            count = int(params.get("count", "1"))
            with state.lock:
                reached = state.lock.wait_for(lambda: state.aborted >= count, timeout)
                self.send_json({"aborted": state.aborted}, 200 if reached else 408)
        elif name == "wait_idle":
            with state.lock:
                reached = state.lock.wait_for(lambda: state.open_connections <= 1, timeout)
                self.send_json({"connections": state.accepted}, 200 if reached else 408)
        else:
            self.send_json({"error": "unknown control " + name}, 404)


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a client that drops a held request is expected here


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dims", type=int, default=8)
    args = parser.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    server.state = State(args.dims)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
