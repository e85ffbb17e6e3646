"""OTLP/gRPC trace receiver: records every ExportTraceServiceRequest and its metadata.

Usage:
    python otlp_receiver.py [--no-gzip] [--hold] [--count-only] [--reject N] [--port N]
                            [--tls CERT KEY]

Serves the OTLP trace service over plain gRPC on 127.0.0.1 (at port N, or an ephemeral one)
and a small HTTP control endpoint on an ephemeral port. Prints the control port, then the
gRPC port, one a line, and serves until SIGTERM; exits with status 3 when port N is taken.
With --no-gzip the server accepts uncompressed requests only, so a request sent with gzip is
refused (that is how tests see that the client compressed). With --hold every export is
recorded at once but answered only after GET /release. With --count-only (for benchmarks)
only the counts of /stats are kept. With --reject N every export is answered as a partial
success that rejects N of its spans (all of them if it has fewer). With --tls it serves gRPC
over TLS with the certificate and key of those PEM files.

Control endpoint (JSON replies):
  GET /requests                 [{"body_b64": serialized request, "metadata": [[key, value],
                                ...]}, ...] in arrival order
  GET /stats                    {"requests": count, "spans": count} received so far
  GET /release                  answers every held export, now and from then on
  GET /wait?count=N&timeout_ms=T
                                blocks until N requests have arrived (or T ms, default
                                10000, have passed: status 408), then answers like /requests
"""

import base64
import json
import signal
import sys
import threading
from concurrent import futures
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

import grpc
from opentelemetry.proto.collector.trace.v1 import trace_service_pb2, trace_service_pb2_grpc

records = []
span_count = 0
count_only = False
reject = 0
arrived = threading.Condition()
released = threading.Event()


class Receiver(trace_service_pb2_grpc.TraceServiceServicer):
    def Export(self, request, context):
        global span_count
        spans = sum(len(ss.spans) for rs in request.resource_spans for ss in rs.scope_spans)
        with arrived:
            span_count += spans
            if count_only:
                arrived.notify_all()
                return trace_service_pb2.ExportTraceServiceResponse()
            records.append({
                "body_b64": base64.b64encode(request.SerializeToString()).decode(),
                "metadata": [[k, v if isinstance(v, str) else base64.b64encode(v).decode()]
                             for k, v in context.invocation_metadata()],
            })
            arrived.notify_all()
        released.wait()
        response = trace_service_pb2.ExportTraceServiceResponse()
        if reject:
            response.partial_success.rejected_spans = min(reject, spans)
            response.partial_success.error_message = "span attribute limit exceeded"
        return response


class Control(BaseHTTPRequestHandler):
    def do_GET(self):
        url = urlparse(self.path)
        query = parse_qs(url.query)
        status = 200
        with arrived:
            if url.path == "/wait":
                count = int(query.get("count", ["1"])[0])
                timeout = int(query.get("timeout_ms", ["10000"])[0]) / 1000
                if not arrived.wait_for(lambda: len(records) >= count, timeout):
                    status = 408
            elif url.path == "/stats":
                body = json.dumps({"requests": len(records), "spans": span_count}).encode()
            elif url.path == "/release":
                released.set()
            elif url.path != "/requests":
                status = 404
            if url.path != "/stats":
                body = json.dumps(records).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    global count_only, reject
    args = sys.argv[1:]
    count_only = "--count-only" in args
    reject = int(args[args.index("--reject") + 1]) if "--reject" in args else 0
    options = []
    if "--hold" not in args:
        released.set()
    port = int(args[args.index("--port") + 1]) if "--port" in args else 0
    if "--no-gzip" in args:
        # Bit 0 alone: identity only.
        options.append(("grpc.compression_enabled_algorithms_bitset", 1))
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=4), options=options)
    trace_service_pb2_grpc.add_TraceServiceServicer_to_server(Receiver(), server)
    try:
        if "--tls" in args:
            at = args.index("--tls")
            with open(args[at + 1], "rb") as cert, open(args[at + 2], "rb") as key:
                credentials = grpc.ssl_server_credentials([(key.read(), cert.read())])
            grpc_port = server.add_secure_port(f"127.0.0.1:{port}", credentials)
        else:
            grpc_port = server.add_insecure_port(f"127.0.0.1:{port}")
    except RuntimeError:
        sys.exit(3)
    if grpc_port == 0:
        sys.exit(3)
    server.start()
    control = ThreadingHTTPServer(("127.0.0.1", 0), Control)
    threading.Thread(target=control.serve_forever, daemon=True).start()
    print(control.server_address[1], flush=True)
    print(grpc_port, flush=True)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    stop.wait()
    released.set()
    server.stop(0)
    control.shutdown()


if __name__ == "__main__":
    main()
