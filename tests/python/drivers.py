"""One calling style for both engine classes, so each end-to-end case runs on both."""

import asyncio
import functools

import _kolv


class Driver:
    def __getattr__(self, method):
        return functools.partial(self.call, method)


class Blocking(Driver):
    kind = "blocking"

    def __init__(self, config):
        self.engine = _kolv.PyMemoryEngine(config)

    def call(self, method, *args, **kwargs):
        return getattr(self.engine, method)(*args, **kwargs)

    def close(self):
        self.engine = None


class Awaitable(Driver):
    """Runs every call to its end on a loop of its own."""

    kind = "awaitable"

    def __init__(self, config):
        self.loop = asyncio.new_event_loop()
        try:
            self.engine = self.loop.run_until_complete(self._create(config))
        except BaseException:
            self.loop.close()
            raise

    @staticmethod
    async def _create(config):
        return await _kolv.PyAsyncMemoryEngine.create(config)

    def call(self, method, *args, **kwargs):
        async def go():
            return await getattr(self.engine, method)(*args, **kwargs)

        return self.loop.run_until_complete(go())

    def close(self):
        self.engine = None
        self.loop.close()


DRIVERS = {"blocking": Blocking, "awaitable": Awaitable}


def build(kind, config):
    """An engine of the given kind; construction errors surface as the class raises them."""
    return DRIVERS[kind](config)
