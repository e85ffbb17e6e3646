"""A fast embeddings endpoint for the HTTP client benchmark.

Usage: python multiprocess_embeddings_peer.py [--workers N] [--dims D] [--delay-ms MS]
Answers every POST with one fixed OpenAI-style embeddings reply of D dimensions, over raw
HTTP/1.1 with keep-alive, from N processes sharing one loopback port (SO_REUSEPORT), each an
asyncio loop. Prints the port as the first line of standard output, then serves until SIGTERM.
The scripted test peer (tests/python/peers/openai_peer.py) runs one interpreter and parses
every request, so it, not the clients, would bound the figures.
"""

import argparse
import asyncio
import json
import os
import signal
import socket
import sys


def reply_bytes(dims):
    vector = [round((i % 7) / 7.0, 6) for i in range(dims)]
    body = json.dumps({
        "object": "list",
        "model": "bench",
        "data": [{"object": "embedding", "index": 0, "embedding": vector}],
    }, separators=(",", ":")).encode()
    head = ("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
            "Content-Length: %d\r\n\r\n" % len(body)).encode()
    return head + body


async def serve(sock, reply, delay):
    async def handle(reader, writer):
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                length = 0
                for line in head.split(b"\r\n"):
                    if line[:15].lower() == b"content-length:":
                        length = int(line[15:])
                if length:
                    await reader.readexactly(length)
                if delay:
                    await asyncio.sleep(delay)
                writer.write(reply)
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            writer.close()

    server = await asyncio.start_server(handle, sock=sock)
    async with server:
        await server.serve_forever()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--dims", type=int, default=256)
    parser.add_argument("--delay-ms", type=int, default=0)
    args = parser.parse_args()

    probe = socket.socket()
    probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]

    ready_read, ready_write = os.pipe()
    children = []
    for _ in range(args.workers):
        pid = os.fork()
        if pid == 0:
            os.close(ready_read)
            sock = socket.socket()
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            sock.bind(("127.0.0.1", port))
            sock.listen(1024)
            os.write(ready_write, b"!")
            os.close(ready_write)
            signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
            asyncio.run(serve(sock, reply_bytes(args.dims), args.delay_ms / 1000.0))
            os._exit(0)
        children.append(pid)
    probe.close()
    os.close(ready_write)
    for _ in range(args.workers):
        os.read(ready_read, 1)  # each worker listens

    def stop(*_):
        for pid in children:
            os.kill(pid, signal.SIGTERM)
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    print(port, flush=True)
    while True:
        signal.pause()


if __name__ == "__main__":
    sys.exit(main())
