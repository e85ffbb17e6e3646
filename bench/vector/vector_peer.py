"""Embeddings peer for the module benchmark: the text "m<i>" gets the vector vector(i, dims),
random normal float32 values that the benchmark computes the same way for FAISS.

    python vector_peer.py DIMS

Listens on 127.0.0.1 at an ephemeral port, prints the port as its first line, and answers
POST .../embeddings until SIGTERM (HTTP/1.1 keep-alive, one asyncio loop).
"""

import asyncio
import json
import signal
import sys

import numpy as np


def vector(i, dims):
    return np.random.default_rng([7, i]).standard_normal(dims, dtype=np.float32)


async def serve(reader, writer, dims):
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            body = json.loads(await reader.readexactly(length)) if length else {}
            data = [{"index": n, "embedding": vector(int(text[1:]), dims).tolist()}
                    for n, text in enumerate(body.get("input", []))]
            out = json.dumps({"data": data}, separators=(",", ":")).encode()
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                         b"Content-Length: %d\r\n\r\n" % len(out) + out)
            await writer.drain()
    except (asyncio.IncompleteReadError, asyncio.CancelledError, ConnectionError):
        pass
    finally:
        writer.close()


async def main(dims):
    server = await asyncio.start_server(lambda r, w: serve(r, w, dims), "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    stop = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set)
    async with server:
        await stop.wait()


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1])))
