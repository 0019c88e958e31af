"""The browser test's measurements, not tests: the emulator's processor time
with the page open and closed (--cpu), and the card-to-loudspeaker delay as
the page measures it, over a call and after an underrun (--delay)."""

import os
import time

from waiting import wait_for


def cpu_seconds(pid):
    """The processor time (user + system) process `pid` has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def measure_cpu(progs, d, seconds):
    """The emulator's share of one core over `seconds`, with the page open
    (listening to IF1, talking on IF0), then with the page closed."""
    def share():
        c0, t0 = cpu_seconds(progs.sim.pid), time.monotonic()
        time.sleep(seconds)  # a measurement over a span, not a wait for a condition
        return 100 * (cpu_seconds(progs.sim.pid) - c0) / (time.monotonic() - t0)

    with_page = share()
    d.quit()
    wait_for("the page gone", lambda: progs.find(r"(panel: client \d+ \w)"), 30)
    without = share()
    print(f"dravix-sim's processor time during the call: {with_page:.2f} % of one core with "
          f"the page listening and talking, {without:.2f} % with the page closed: the panel "
          f"costs {with_page - without:.2f} %", flush=True)


def measure_delay(page, seconds):
    """The card-to-loudspeaker delay while the page listens to IF1's voice:
    the page's figure (the median of its last 100 frames) read once a second
    for `seconds`; then the page's main thread is held for 300 ms, so that
    the socket's frames wait, the player runs dry (an underrun) and then gets
    them at once; then read for 20 s more."""
    def read(n):
        out = []
        for _ in range(n):
            time.sleep(1)  # the pace of a measurement, not a wait for a condition
            d = page.delay()
            if d is not None:
                out.append(d)
        return out

    def figures(v):
        v = sorted(v)
        return (f"median {v[len(v) // 2]:.0f} ms, lowest {v[0]:.0f}, highest {v[-1]:.0f} "
                f"over {len(v)} readings") if v else "no figure"

    before = read(int(seconds))
    underruns = (page.js("return panel.listener.player") or {}).get("underruns", 0)
    page.js("const t = performance.now(); while (performance.now() - t < 300) {}")
    wait_for("an underrun", lambda: (page.js("return panel.listener.player") or {}).get(
        "underruns", 0) > underruns)
    after = read(20)
    print(f"card-to-loudspeaker delay listening to IF1's voice: {figures(before)}; after an "
          f"underrun (the page held 300 ms): {figures(after)} ({page.buffer()})", flush=True)
