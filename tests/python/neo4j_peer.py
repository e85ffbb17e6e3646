"""The embedded graph server of tests/neo4j, run on loopback in its own process.

It prints its Bolt port once ready and stops when its standard input closes, so it never
outlives the process that started it.
"""

import os
import socket
import subprocess
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "tests" / "neo4j" / "server"
USER = "neo4j"
PASSWORD = "kolv-test-password"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Neo4jServer:
    def __init__(self, tls=False):
        self.workdir = tempfile.mkdtemp(prefix="kolv-neo4j-")
        self.port = free_port()
        args = [str(SCRIPT), self.workdir, str(self.port), PASSWORD] + (["tls"] if tls else [])
        env = dict(os.environ)
        env.setdefault("KOLV_NEO4J_BUILD", str(ROOT / "build" / "neo4j"))
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, env=env)
        line = self.proc.stdout.readline()
        if line.strip() != str(self.port):
            self.stop()
            log = Path(self.workdir) / "server.log"
            tail = log.read_text()[-2000:] if log.exists() else ""
            raise RuntimeError(f"the graph server did not start:\n{tail}")

    def uri(self, scheme="bolt"):
        return f"{scheme}://127.0.0.1:{self.port}"

    def stop(self):
        if self.proc.stdin:
            self.proc.stdin.close()
        self.proc.wait()
        self.proc.stdout.close()
