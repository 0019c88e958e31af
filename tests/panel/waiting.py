"""The browser test's steps: each told as it passes, each a condition waited
for with a generous limit, never a sleep that hopes."""

import time

LIMIT = 90  # seconds any one condition may take on a slow, busy machine


class Failed(Exception):
    pass


def step(text):
    print(f"[{time.strftime('%H:%M:%S')}] {text}", flush=True)


def wait_for(what, condition, limit=LIMIT):
    """Waits until condition() is true (returned), or fails naming `what`."""
    deadline = time.monotonic() + limit
    last = None
    while time.monotonic() < deadline:
        last = condition()
        if last:
            return last
        time.sleep(0.1)
    raise Failed(f"not within {limit} s: {what} (last seen: {last!r})")
