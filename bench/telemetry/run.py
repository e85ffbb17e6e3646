"""Telemetry benchmarks against a local OTLP receiver (tests/python/peers/otlp_receiver.py):

1. Engine raw add and search, one at a time against a zero-latency in-process peer: with no
   subscriber, with export on (console filter at its ERROR default) and with export to a
   collector that is down; operations per second and the ratio to no subscriber (target:
   export costs at most 5 %), and the process's CPU time per operation beside it (all its
   threads, the export thread's included), which other load on the machine disturbs far less.
   Each figure is the best of ROUNDS processes, run in turn.
2. Spans exported per second, ours against the official Python SDK sending the same spans to
   the same receiver, with a queue large enough that neither drops any.

    .venv/bin/python bench/telemetry/run.py [--build-dir build-bench] [--operations N]
                                            [--spans N] [--rounds N]
"""

import argparse
import json
import os
import socket
import subprocess
import sys
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
RECEIVER = ROOT / "tests" / "python" / "peers" / "otlp_receiver.py"


class Receiver:
    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, str(RECEIVER), "--count-only"],
                                     stdout=subprocess.PIPE, text=True)
        self.control = f"http://127.0.0.1:{int(self.proc.stdout.readline())}"
        self.endpoint = f"http://127.0.0.1:{int(self.proc.stdout.readline())}"

    def spans(self):
        with urllib.request.urlopen(f"{self.control}/stats", timeout=60) as reply:
            return json.loads(reply.read())["spans"]

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def closed_endpoint():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return f"http://127.0.0.1:{s.getsockname()[1]}"


def figures(command, env=None):
    env = {**{k: v for k, v in os.environ.items()
              if not k.startswith("OTEL_") and k != "KOLV_LOG"}, **(env or {})}
    out = subprocess.run(command, capture_output=True, text=True, env=env, check=True).stdout
    return {k: float(v) for k, v in (line.split() for line in out.splitlines() if line)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", default="build-bench")
    parser.add_argument("--operations", type=int, default=5000)
    parser.add_argument("--spans", type=int, default=50000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    binary = str(ROOT / args.build_dir / "bench" / "telemetry" / "kolv_telemetry_bench")

    receiver = Receiver()
    try:
        modes = {"no subscriber": "none", "export on": receiver.endpoint,
                 "collector down": closed_endpoint()}
        best = {mode: {"add_per_s": 0.0, "search_per_s": 0.0, "add_cpu_us": float("inf"),
                       "search_cpu_us": float("inf")} for mode in modes}
        for _ in range(args.rounds):
            for mode, endpoint in modes.items():
                got = figures([binary, "engine", endpoint, str(args.operations)])
                for key in best[mode]:
                    pick = min if key.endswith("_cpu_us") else max
                    best[mode][key] = pick(best[mode][key], got[key])
        print(f"engine, one operation at a time, zero-latency peer, {args.operations} each, "
              f"best of {args.rounds}, {os.cpu_count()} cores")
        base = best["no subscriber"]
        for mode in modes:
            row = best[mode]
            print(f"  {mode:15} raw add {row['add_per_s']:7.0f} /s ({row['add_per_s'] / base['add_per_s']:.3f})"
                  f" cpu {row['add_cpu_us']:6.1f} us ({row['add_cpu_us'] / base['add_cpu_us']:.3f})"
                  f"   search {row['search_per_s']:7.0f} /s ({row['search_per_s'] / base['search_per_s']:.3f})"
                  f" cpu {row['search_cpu_us']:6.1f} us ({row['search_cpu_us'] / base['search_cpu_us']:.3f})")

        env = {"OTEL_BSP_MAX_QUEUE_SIZE": str(args.spans)}
        results = {}
        for name, command in (("ours", [binary, "spans", receiver.endpoint, str(args.spans)]),
                              ("Python SDK", [sys.executable, str(ROOT / "bench" / "telemetry" / "sdk_spans.py"),
                                              receiver.endpoint, str(args.spans)])):
            before = receiver.spans()
            rate = max(figures(command, env)["spans_per_s"] for _ in range(3))
            received = receiver.spans() - before
            assert received == 3 * args.spans, f"{name}: the receiver got {received} spans"
            results[name] = rate
        print(f"spans exported per second, {args.spans} spans, best of 3, same receiver")
        print(f"  ours        {results['ours']:9.0f} /s")
        print(f"  Python SDK  {results['Python SDK']:9.0f} /s")
        print(f"  ratio       {results['ours'] / results['Python SDK']:9.2f}x")
        # A raw add records one span and a few events: what one span with its event costs
        # end to end bounds what export adds to an operation, whatever else loads the machine.
        per_span_us = 1e6 / results["ours"]
        add_us = 1e6 / base["add_per_s"]
        print(f"  one span with an event, recorded and exported: {per_span_us:.1f} us wall, "
              f"{100 * per_span_us / add_us:.1f} % of a raw add with no subscriber ({add_us:.0f} us)")
    finally:
        receiver.stop()


if __name__ == "__main__":
    main()
