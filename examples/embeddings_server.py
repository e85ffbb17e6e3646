"""A local OpenAI-compatible embeddings endpoint serving all-MiniLM-L6-v2.

Run as a program it loads the model, listens on 127.0.0.1 (port from the first
argument, or a free one), prints the port as the first line of standard output
once it is ready, and serves POST /v1/embeddings until SIGTERM or Ctrl-C.
Importing it is cheap: `running()` starts the endpoint in a process of its own.
"""

from __future__ import annotations

import contextlib
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
from collections.abc import Iterator
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

MODEL_NAMES = ("all-MiniLM-L6-v2", "sentence-transformers/all-MiniLM-L6-v2")
_MAX_BODY = 16 * 1024 * 1024


class _RequestError(Exception):
    def __init__(
        self,
        status: HTTPStatus,
        message: str,
        param: str | None = None,
        code: str | None = None,
        kind: str = "invalid_request_error",
    ):
        super().__init__(message)
        self.status = status
        self.param = param
        self.code = code
        self.kind = kind


def _read_inputs(body: bytes) -> tuple[str, list[str]]:
    try:
        request = json.loads(body)
    except (UnicodeDecodeError, json.JSONDecodeError) as e:
        raise _RequestError(HTTPStatus.BAD_REQUEST, f"request body is not JSON: {e}")
    if not isinstance(request, dict):
        raise _RequestError(HTTPStatus.BAD_REQUEST, "request body must be a JSON object")
    model = request.get("model")
    if not isinstance(model, str):
        raise _RequestError(HTTPStatus.BAD_REQUEST, "'model' must be a string", "model")
    if model not in MODEL_NAMES:
        raise _RequestError(
            HTTPStatus.NOT_FOUND, f"model '{model}' is not served here", "model", "model_not_found"
        )
    texts = request.get("input")
    if isinstance(texts, str):
        texts = [texts]
    if not isinstance(texts, list) or not all(isinstance(t, str) for t in texts):
        raise _RequestError(
            HTTPStatus.BAD_REQUEST, "'input' must be a string or a list of strings", "input"
        )
    return model, texts


def make_server(model, port: int = 0) -> ThreadingHTTPServer:
    """An HTTP server on 127.0.0.1 answering embedding requests with `model.embed`."""

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        # Headers and body leave in separate writes; with Nagle on, the body would wait for
        # the client's delayed acknowledgement.
        disable_nagle_algorithm = True

        def log_message(self, format, *args):
            pass  # the example prints its own output; per-request lines would drown it

        def _reply(self, status: HTTPStatus, document: dict) -> None:
            body = json.dumps(document).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            if self.close_connection:
                self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)

        def _error(self, e: _RequestError) -> None:
            error = {"message": str(e), "type": e.kind, "param": e.param, "code": e.code}
            self._reply(e.status, {"error": error})

        def _read_body(self) -> bytes:
            try:
                length = int(self.headers.get("Content-Length", ""))
            except ValueError:
                length = -1
            if length < 0 or length > _MAX_BODY:
                # The unread body would be taken for the next request on this connection.
                self.close_connection = True
                if length < 0:
                    raise _RequestError(
                        HTTPStatus.LENGTH_REQUIRED, "a valid Content-Length is required"
                    )
                raise _RequestError(
                    HTTPStatus.REQUEST_ENTITY_TOO_LARGE, "request body is too large"
                )
            return self.rfile.read(length)

        def do_POST(self):
            try:
                body = self._read_body()
                if self.path.rstrip("/") != "/v1/embeddings":
                    raise _RequestError(HTTPStatus.NOT_FOUND, f"no route for POST {self.path}")
                name, texts = _read_inputs(body)
            except _RequestError as e:
                self._error(e)
                return
            try:
                vectors = model.embed(texts)
                tokens = sum(len(model.tokenizer.encode(t)) for t in texts)
            except Exception as e:  # the reply says what broke instead of a dropped connection
                self._error(
                    _RequestError(
                        HTTPStatus.INTERNAL_SERVER_ERROR,
                        f"embedding failed: {e!r}",
                        kind="server_error",
                    )
                )
                return
            self._reply(
                HTTPStatus.OK,
                {
                    "object": "list",
                    "data": [
                        {"object": "embedding", "embedding": vector.tolist(), "index": i}
                        for i, vector in enumerate(vectors)
                    ],
                    "model": name,
                    "usage": {"prompt_tokens": tokens, "total_tokens": tokens},
                },
            )

        def do_GET(self):
            self._error(_RequestError(HTTPStatus.NOT_FOUND, f"no route for GET {self.path}"))

    server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    return server


def main(argv: list[str]) -> int:
    # The matrices of one request are small: BLAS threads gain little on them and, on a busy
    # machine, spin against each other until a request takes seconds. Concurrent requests
    # run in parallel on the server's threads instead.
    for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ.setdefault(name, "1")
    from minilm import MiniLM  # numpy and the weights load only in the serving process

    port = int(argv[1]) if len(argv) > 1 else 0
    server = make_server(MiniLM.from_package(), port)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    serving = threading.Thread(target=server.serve_forever, daemon=True)
    serving.start()
    print(server.server_address[1], flush=True)
    stop.wait()
    server.shutdown()
    server.server_close()
    return 0


@contextlib.contextmanager
def running(python: str = sys.executable) -> Iterator[str]:
    """Starts the endpoint in its own process; yields its base URL ("http://127.0.0.1:PORT/v1")."""
    # A file, not a pipe, takes its standard error: nobody drains it while it serves.
    with tempfile.TemporaryFile("w+") as errors:
        process = subprocess.Popen(
            [python, str(Path(__file__).resolve())],
            stdout=subprocess.PIPE,
            stderr=errors,
            text=True,
        )
        try:
            line = process.stdout.readline().strip()
            if not line.isdigit():
                process.wait()
                errors.seek(0)
                raise RuntimeError(f"the embeddings endpoint did not start:\n{errors.read()}")
            yield f"http://127.0.0.1:{line}/v1"
        finally:
            if process.poll() is None:
                process.terminate()
            process.wait()
            process.stdout.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
