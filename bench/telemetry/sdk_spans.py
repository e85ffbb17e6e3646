"""The baseline of the span export figure: the official Python SDK sends COUNT spans shaped
like ours (three attributes and one event each) to ENDPOINT, timed from the first span to the
end of shutdown. Prints "spans_per_s N".

    python sdk_spans.py ENDPOINT COUNT
"""

import sys
import time

from opentelemetry.exporter.otlp.proto.grpc.trace_exporter import OTLPSpanExporter
from opentelemetry.sdk.resources import Resource
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import BatchSpanProcessor


def main():
    endpoint, count = sys.argv[1], int(sys.argv[2])
    provider = TracerProvider(resource=Resource.create({"service.name": "kolv-bench"}))
    provider.add_span_processor(BatchSpanProcessor(OTLPSpanExporter(endpoint=endpoint,
                                                                    insecure=True)))
    tracer = provider.get_tracer("kolv")
    start = time.perf_counter()
    for i in range(count):
        with tracer.start_as_current_span("operation", attributes={
                "user_id": 'Some("u1")', "index": i, "infer": False}) as span:
            span.add_event("done", {"count": 1})
    provider.shutdown()
    print(f"spans_per_s {count / (time.perf_counter() - start):.1f}")


if __name__ == "__main__":
    main()
