"""Fast OpenAI-compatible peer for long runs: embeddings and chat completions answered at once,
nothing recorded.

Usage:
    python unrecorded_openai_peer.py [--dims N] [--delay-ms MS] [--chat-reply TEXT]

Listens on 127.0.0.1 at an ephemeral port, prints the port as the first line of standard
output, then serves HTTP/1.1 with keep-alive until SIGTERM, on one asyncio loop:

  .../embeddings        {"data": [{"index": i, "embedding": openai_peer.embed_text(text_i)}]}
  .../chat/completions  {"choices": [{"index": 0, "message": {"role": "assistant",
                        "content": <chat reply>}}]}
  anything else         404 {"error": "no route"}

With --delay-ms every reply waits that long first (the waits of concurrent requests
overlap). The suites that count or inspect requests use openai_peer.py instead.
"""

import argparse
import asyncio
import functools
import json
import os
import signal
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
from openai_peer import embed_text  # noqa: E402


@functools.lru_cache(maxsize=4096)
def cached_vector(text, dims):
    return embed_text(text, dims)


def reply_bytes(status, value):
    body = json.dumps(value, separators=(",", ":")).encode()
    reason = b"OK" if status == 200 else b"Not Found"
    head = b"HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % (
        status, reason, len(body))
    return head + body


async def serve(reader, writer, options):
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            request_line, _, header_block = head.partition(b"\r\n")
            length = 0
            for line in header_block.split(b"\r\n"):
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            body = await reader.readexactly(length) if length else b""
            path = request_line.split(b" ")[1].split(b"?")[0]
            if options.delay_ms:
                await asyncio.sleep(options.delay_ms / 1000.0)
            if path.endswith(b"/embeddings"):
                texts = json.loads(body or b"{}").get("input", [])
                if isinstance(texts, str):
                    texts = [texts]
                data = [{"index": i, "embedding": cached_vector(str(t), options.dims)}
                        for i, t in enumerate(texts)]
                writer.write(reply_bytes(200, {"object": "list", "data": data}))
            elif path.endswith(b"/chat/completions"):
                message = {"role": "assistant", "content": options.chat_reply}
                writer.write(reply_bytes(200, {"choices": [{"index": 0, "message": message}]}))
            else:
                writer.write(reply_bytes(404, {"error": "no route"}))
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    finally:
        writer.close()


async def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dims", type=int, default=8)
    parser.add_argument("--delay-ms", type=int, default=0)
    parser.add_argument("--chat-reply", default='{"facts": []}')
    options = parser.parse_args()
    server = await asyncio.start_server(lambda r, w: serve(r, w, options), "127.0.0.1", 0,
                                        backlog=1024)
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, lambda: os._exit(0))
    print(server.sockets[0].getsockname()[1], flush=True)
    await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
