"""A first tour of kolv: add a conversation, search it, update a memory, read its history.

With OPENAI_API_KEY or OPENAI_BASE_URL set, the engine calls that OpenAI-compatible
service for chat and embeddings and extracts facts from the conversation with the LLM.
Without them, it starts the local all-MiniLM-L6-v2 embeddings endpoint of this folder
and stores each message as it is (no LLM needed).

    bash scripts/quickstart          # sets up, builds and runs this file
"""

from __future__ import annotations

import contextlib
import json
import os
import sys
import tempfile
import textwrap
from collections.abc import Iterator
from pathlib import Path

import _kolv

sys.path.insert(0, str(Path(__file__).resolve().parent))
import embeddings_server  # noqa: E402

DEFAULT_BASE_URL = "https://api.openai.com/v1"
USER = "alex"

CONVERSATION = [
    ("system", "You are a helpful travel assistant."),
    ("user", "Hi, I'm Alex. I live in Lisbon and work as a nurse."),
    ("assistant", "Nice to meet you, Alex! How can I help?"),
    ("user", "I'm planning a trip to Japan in April. I love hiking and green tea."),
    ("user", "I'm vegetarian and allergic to peanuts, so food matters a lot to me."),
]

# The last query finds the memory that the update below rewrites.
QUERIES = [
    "What is my job?",
    "What food should be avoided?",
    "Which trips are planned?",
]


@contextlib.contextmanager
def engine_config(history_db: str) -> Iterator[tuple[dict, bool]]:
    """The configuration document, and whether adds run with inference."""
    api_key = os.environ.get("OPENAI_API_KEY")
    base_url = os.environ.get("OPENAI_BASE_URL")
    if api_key or base_url:
        service = {"base_url": base_url or DEFAULT_BASE_URL, "api_key": api_key or ""}
        config = {
            "llm": {**service, "model": "gpt-4.1-nano"},
            "embedding": {**service, "model": "text-embedding-3-small"},
            "history": {"db_path": history_db},
        }
        print(f"Inference on: chat and embeddings from {service['base_url']}")
        yield config, True
        return
    print("OPENAI_API_KEY is not set: starting the local all-MiniLM-L6-v2 embeddings endpoint")
    with embeddings_server.running() as url:
        print(f"Embeddings from {url}; messages are stored as they are (infer=False)")
        yield {
            "embedding": {
                "base_url": url,
                "api_key": "",
                "model": embeddings_server.MODEL_NAMES[0],
            },
            "history": {"db_path": history_db},
        }, False


def heading(title: str) -> None:
    print(f"\n== {title} ==")


def show_memory(item, prefix: str = "  ") -> None:
    score = "" if item.score is None else f"[{item.score:.3f}] "
    print(f"{prefix}{score}{item.text}")
    details = f"id {item.id}  user {item.user_id}  metadata {item.metadata}"
    print(f"{prefix}    {details}  updated {item.updated_at}")


def run(engine: _kolv.PyMemoryEngine, infer: bool) -> None:
    heading("Conversation")
    for role, content in CONVERSATION:
        print(
            textwrap.fill(
                content, width=88, initial_indent=f"  {role:>9}: ", subsequent_indent=" " * 13
            )
        )

    heading(f"add(user_id={USER!r}, infer={infer})")
    added = engine.add(
        CONVERSATION, user_id=USER, metadata=json.dumps({"source": "quickstart"}), infer=infer
    )
    print(f"  {added!r}")
    for change in added.results:
        print(f"  {change.action:<6} {change.id}  {change.new_value}")
    if not added.results:
        print("  (the model found nothing worth remembering)")
        return

    hits = []
    for query in QUERIES:
        heading(f"search({query!r}, limit=2)")
        hits = engine.search(query, user_id=USER, limit=2).memories
        for item in hits:
            show_memory(item)
    if not hits:
        return

    # The plans changed: rewrite the best match of the last query.
    target = hits[0]
    new_text = "Alex is planning a trip to Japan in October instead of April."
    heading("update")
    print(f"  {target.id}: {target.text!r} -> {new_text!r}")
    engine.update(target.id, new_text)
    show_memory(engine.get(target.id))

    heading(f"history({target.id})")
    for event in engine.history(target.id):
        print(f"  {event.created_at}  {event.action:<6} {event.old_value!r} -> {event.new_value!r}")

    heading(f"get_all(user_id={USER!r})")
    for item in engine.get_all(user_id=USER):
        show_memory(item)


def main() -> int:
    with tempfile.TemporaryDirectory(prefix="kolv-quickstart-") as tmp:
        with engine_config(os.path.join(tmp, "history.db")) as (config, infer):
            engine = None
            try:
                engine = _kolv.PyMemoryEngine(json.dumps(config))
                run(engine, infer)
            except RuntimeError as e:
                print(f"\nThe engine reported an error: {e}", file=sys.stderr)
                return 1
            finally:
                # The engine, its threads and its history file go before their folder does.
                engine = None
    return 0


if __name__ == "__main__":
    sys.exit(main())
