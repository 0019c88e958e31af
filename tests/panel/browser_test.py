#!/usr/bin/env python3
"""The front panel in a real browser, beside the real switch.

Starts dravix-sim with --panel (and the switch's console through a FIFO),
k716 on its devices, and Debian's Chromium headless under Selenium, with a
fake microphone that plays a WAV file. Then, as a person would, on the page:

  lift IF0: the page names dial tone, and its own analyser hears 350 + 440 Hz;
  press 3: IF1 rings; lift IF1: each hears the other's test signal (nobody
  speaks at either), named as such; each kind of
  thing the lanes draw has a colour of its own, told apart from the others;
  at a phone's width (375 px) the lanes and the ports are readable;
  talk on IF0 (the fake microphone): IF1 hears voice from IF0, its
  recording carries the file's audio (correlation), and the page listening
  to IF1 plays it;
  replace IF0: IF1 says at once that IF0 hung up and congestion follows
  (k716 resets IF0 first), then shows and plays congestion;
  a wrong token, a wrong Origin and a malformed message are each refused,
  told and logged, and the card goes on;
  a page's text that would forge a line or drive the terminal reaches the
  emulator's output escaped; a 9th page shows why it has no socket, and
  connects once there is room; under a flood by someone without the token,
  a page still loads and opens its socket (the time is printed: the goal is
  2 s).

It prints the delay from the card's clock to the loudspeaker as the page
measures it. Every wait is for a condition, with a generous limit. Exit
status 0: passed; 1: failed; 77: skipped (no Chromium, chromedriver,
Selenium or NumPy here). With --screenshot FILE it also saves the page
during the call (docs/panel-picture.sh). With --cpu SECONDS it measures,
during the call, the emulator's processor time with the page listening and
talking and then with the page closed, prints both and ends there (a
measurement, not a test). With --delay SECONDS it reads the page's delay
figure once a second for that long while listening to IF1's voice, then
stalls the page for 300 ms (an underrun) and reads it for 20 s more, prints
both and ends there (a measurement too).
"""

import argparse
import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77

sys.dont_write_bytecode = True  # the modules beside this one leave nothing in the tree
from waiting import Failed, step, wait_for  # noqa: E402 (after the line above)
from measures import measure_cpu, measure_delay  # noqa: E402
try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By

    import schema
    from looks import lanes_colours, on_a_phone
    from microphone import MIC_RATE, best_correlation, microphone_signal, read_wav, write_wav
except ImportError as e:
    print(f"skipped: {e} (Debian: python3-selenium python3-numpy)")
    sys.exit(SKIP)


def both_sides_keep_the_schema(page):
    """What the page was last sent of each kind, and what it sent, as written."""
    seen = page.js("return panel.seen")
    sent = page.js("return panel.sent")
    wrong = schema.off_both_sides(seen, sent)
    if wrong:
        raise Failed(wrong)
    step(f"every kind of message, both ways, as the schema writes it: "
         f"{len(seen)} to the page, {len(sent)} from it")


# ---- the programs -----------------------------------------------------------


class Programs:
    """dravix-sim with its panel, k716 beside it, its console through a FIFO."""

    def __init__(self, sim, k716, work):
        self.devices = os.path.join(work, "devices")
        self.recordings = os.path.join(work, "rec")
        self.console = os.path.join(work, "console")
        os.mkfifo(self.console, 0o600)
        self.sim_lines = []
        self.k716_lines = []
        # The recordings' directory relative to the emulator's own (the page
        # shows it, and the screenshot is committed).
        self.sim = subprocess.Popen(
            [os.path.abspath(sim), "--dir", self.devices, "--panel", "0", "--panel-console",
             self.console, "--record", "rec"],
            cwd=work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        threading.Thread(target=self.collect, args=(self.sim.stdout, self.sim_lines, None),
                         daemon=True).start()
        line = wait_for("dravix-sim's panel URL", lambda: self.find(r"panel at (http://\S+)"), 30)
        self.url = line
        wait_for("the card's devices", lambda: os.path.exists(
            os.path.join(self.devices, "DRAVIX1_IF3")), 30)
        self.fifo = open(self.console, "w")
        env = dict(os.environ, DRAVIX_DEVICE_DIR=self.devices)
        self.k716 = subprocess.Popen([k716], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, env=env)
        threading.Thread(target=self.collect, args=(self.k716.stdout, self.k716_lines, self.fifo),
                         daemon=True).start()

    @staticmethod
    def collect(stream, lines, forward):
        for line in stream:
            lines.append(line.rstrip("\n"))
            if forward is not None:
                try:
                    forward.write(line)
                    forward.flush()
                except OSError:
                    forward = None

    def find(self, pattern):
        for line in list(self.sim_lines):
            m = re.search(pattern, line)
            if m:
                return m.group(1) if m.groups() else line
        return None

    def count(self, part):
        return sum(1 for line in list(self.sim_lines) if part in line)

    def stop(self):
        if self.k716.poll() is None:
            try:
                self.k716.stdin.write("q")
                self.k716.stdin.flush()
                self.k716.wait(30)
            except (OSError, subprocess.TimeoutExpired):
                self.k716.kill()
        if self.sim.poll() is None:
            self.sim.send_signal(signal.SIGTERM)
            try:
                self.sim.wait(30)
            except subprocess.TimeoutExpired:
                self.sim.kill()
        self.fifo.close()


def browser_programs():
    """Chromium and its driver, or a clean skip when either is missing."""
    chromium = shutil.which("chromium")
    driver = shutil.which("chromedriver")
    if not chromium or not driver:
        print("skipped: no chromium or chromedriver (Debian: chromium chromium-driver)")
        sys.exit(SKIP)
    return chromium, driver


def browser(mic_wav, profile):
    chromium, driver = browser_programs()
    o = webdriver.ChromeOptions()
    o.binary_location = chromium
    for a in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
              "--disable-background-networking", "--disable-component-update", "--disable-sync",
              f"--user-data-dir={profile}", "--use-fake-ui-for-media-stream",
              "--use-fake-device-for-media-stream", f"--use-file-for-fake-audio-capture={mic_wav}",
              "--autoplay-policy=no-user-gesture-required", "--window-size=1400,1450"]:
        o.add_argument(a)
    return webdriver.Chrome(service=Service(driver), options=o)


class Page:
    def __init__(self, driver):
        self.d = driver

    def js(self, script, *args):
        return self.d.execute_script(script, *args)

    def port(self, p):
        return self.d.find_element(By.ID, f"port-{p}")

    def hears(self, p):
        return self.port(p).get_attribute("data-hears") or ""

    def click(self, p, label):
        for b in self.port(p).find_elements(By.TAG_NAME, "button"):
            if b.text.strip() == label:
                b.click()
                return
        raise Failed(f"IF{p} has no button '{label}'")

    def peaks(self):
        return self.js("return panel.listener.peaks(-75)") or []

    def plays(self, freqs, among=4):
        """Whether each of `freqs` (Hz) is among the loudest peaks of what
        the page plays, as its own analyser measures it."""
        loudest = [p["hz"] for p in self.peaks()[:among]]
        return all(any(abs(hz - f) <= 12 for hz in loudest) for f in freqs) and loudest

    def delay(self):
        return self.js("return panel.listener.delay()")

    def buffer(self):
        p = self.js("return panel.listener.player") or {}
        return (f"jitter buffer {p.get('target')} frame(s), {p.get('underruns')} underrun(s), "
                f"{p.get('dropped')} dropped")


def refused(url, progs, page):
    """A wrong token, a wrong Origin and a malformed message are each refused:
    told (a 403, the page's error bar) and logged once; the card goes on."""
    m = re.match(r"http://([^/]+)/([0-9a-f]+)/", url)
    host, token = m.group(1), m.group(2)
    wrong = ("1" if token[0] == "0" else "0") + token[1:]

    def request(path, headers):
        c = http.client.HTTPConnection(host, timeout=30)
        c.request("GET", path, headers=headers)
        r = c.getresponse()
        body = r.read().decode()
        c.close()
        return r.status, body

    status, body = request(f"/{wrong}/", {})
    if status != 403 or "token" not in body:
        raise Failed(f"a wrong token: {status} {body!r}")
    wait_for("the wrong token logged", lambda: progs.count("without the panel's token refused"))
    upgrade = {"Upgrade": "websocket", "Connection": "Upgrade", "Sec-WebSocket-Version": "13",
               "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="}
    status, body = request(f"/{token}/ws", dict(upgrade, Origin="http://evil.example"))
    if status != 403:
        raise Failed(f"a socket from another origin: {status} {body!r}")
    wait_for("the wrong Origin logged", lambda: progs.count("opened from 'http://evil.example' refused"))
    step("a wrong token and a wrong Origin: 403, logged")
    page.js("panel.connection.sendRaw('{\"op\":')")
    wait_for("the page shows the malformed message", lambda: "malformed message" in
             page.d.find_element(By.ID, "error-text").text)
    wait_for("the malformed message logged", lambda: progs.count(": malformed message:"))
    if progs.count(": malformed message:") != 1:
        raise Failed("a malformed message logged more than once")
    step("a malformed message: told on the page, logged once")


def forged(progs, page):
    """A page's statement whose comment holds a line break, and a say whose
    text holds escape sequences and a carriage return: the emulator's output
    shows them escaped, and no line of theirs stands alone."""
    page.js("panel.run('show # x\\nFAIL: line 1: forged by a page')")
    page.js("panel.run('say \"\\x1b]2;title\\x07\\x1b[31mred\\x1b[0m\\r\"')")
    wait_for("the comment shown escaped", lambda: progs.count(r"show # x\x0AFAIL: line 1"))
    wait_for("the say shown escaped",
             lambda: progs.count(r"\x1B]2;title\x07\x1B[31mred\x1B[0m\x0D"))
    for line in list(progs.sim_lines):
        if line.startswith("FAIL: line 1: forged") or re.search(r"[\x00-\x08\x0b-\x1f\x7f]", line):
            raise Failed(f"a page forged a line or sent control bytes: {line!r}")
    step("a page's forged line and escape sequences: printed escaped")


def raw_socket(host, token):
    """A page's socket opened by hand (101), or the upgrade's status."""
    name, port = host.rsplit(":", 1)
    s = socket.create_connection((name, int(port)), timeout=30)
    s.sendall((f"GET /{token}/ws HTTP/1.1\r\nHost: {host}\r\nUpgrade: websocket\r\n"
               f"Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
               f"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: http://{host}\r\n\r\n")
              .encode())
    head = b""
    while b"\r\n\r\n" not in head:
        got = s.recv(4096)
        if not got:
            break
        head += got
    status = int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/1.1 ") else 0
    if status != 101:
        s.close()
        return status
    return s


def status_text(d):
    return d.find_element(By.ID, "status").text


def in_new_tab(d, url):
    """Opens url in a tab of its own; the handle of the tab left."""
    first = d.current_window_handle
    d.switch_to.new_window("tab")
    d.get(url)
    return first


def ninth_page(url, d):
    """With 8 pages open, another page shows the server's reason, and
    connects when one closes."""
    host, token = re.match(r"http://([^/]+)/([0-9a-f]+)/", url).groups()
    held = []
    try:
        while len(held) < 9:
            s = raw_socket(host, token)
            if s == 503:
                break
            if isinstance(s, int):
                raise Failed(f"a page's socket opened by hand: {s}")
            held.append(s)
        first = in_new_tab(d, url)
        wait_for("the 9th page shows why", lambda: status_text(d) ==
                 "8 panels are open already; close one")
        step("a 9th page: '8 panels are open already; close one'")
    finally:
        for s in held:
            s.close()
    wait_for("the 9th page connects once there is room", lambda: status_text(d) == "connected")
    d.close()
    d.switch_to.window(first)
    step("room again: the page connects")


class Flood:
    """Someone on this machine without the token: connections held with a
    request half-sent (opened again when closed), and requests without the
    token as fast as they go."""

    def __init__(self, host):
        name, port = host.rsplit(":", 1)
        self.address = (name, int(port))
        self.stopping = False
        self.held = 0
        self.requests = 0
        self.threads = [threading.Thread(target=f, daemon=True)
                        for f in (self.hold, self.tokenless)]
        for t in self.threads:
            t.start()

    def hold(self):
        open_ = []
        while not self.stopping:
            while len(open_) < 48:
                try:
                    s = socket.create_connection(self.address, timeout=5)
                    s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
                    s.setblocking(False)
                except OSError:
                    break
                open_.append(s)
                self.held += 1
            still = []
            time.sleep(0.05)  # the flood's own pace, not a wait for a condition
            for s in open_:
                try:
                    gone = s.recv(1) == b""
                except BlockingIOError:
                    gone = False
                except OSError:
                    gone = True
                if gone:
                    s.close()
                else:
                    still.append(s)
            open_ = still
        for s in open_:
            s.close()

    def tokenless(self):
        while not self.stopping:
            try:
                c = http.client.HTTPConnection(*self.address, timeout=5)
                c.request("GET", "/")
                c.getresponse().read()
                c.close()
            except (OSError, http.client.HTTPException):
                pass
            self.requests += 1

    def stop(self):
        self.stopping = True
        for t in self.threads:
            t.join()


def under_flood(url, d):
    host = re.match(r"http://([^/]+)/", url).group(1)
    flood = Flood(host)
    try:
        wait_for("the flood in force", lambda: flood.held >= 48 and flood.requests >= 100)
        t0 = time.monotonic()
        first = in_new_tab(d, url)
        wait_for("the page connected under the flood", lambda: status_text(d) == "connected")
        took = time.monotonic() - t0
        step(f"under a flood without the token ({flood.held} connections held half-sent, "
             f"{flood.requests} requests so far): the page loaded and its socket opened in "
             f"{took:.2f} s (the goal: 2 s)")
        d.close()
        d.switch_to.window(first)
    finally:
        flood.stop()


def story(args):
    browser_programs()
    x48, x8 = microphone_signal()
    work = tempfile.mkdtemp(prefix="k716-panel-")
    mic = os.path.join(work, "mic.wav")
    write_wav(mic, x48, MIC_RATE)
    progs = Programs(args.sim, args.k716, work)
    d = None
    try:
        d = browser(mic, os.path.join(work, "profile"))
        page = Page(d)
        d.get(progs.url)
        step(f"the page is open: {progs.url.split('/')[2]}")
        # What the page sends, as it is sent, for the schema's check.
        page.js("const c = panel.connection; const send = c.send.bind(c); panel.sent = {};"
                "c.send = (m) => { panel.sent[m.op] = m; send(m); };")
        wait_for("the switch ready (every port's events on)", lambda: page.js(
            "const s = panel.state; return s && s.ports.map(p => p.events).join() === '7,7,8,8'"))
        wait_for("k716's console on the page", lambda: "Press 's' to read switch state." in
                 d.find_element(By.ID, "console").text)
        step("the switch runs; its console shows on the page")
        for p in (2, 3):
            talk = [b for b in page.port(p).find_elements(By.TAG_NAME, "button")
                    if b.text.strip() == "Far end talks"][0]
            dials = [b for b in page.port(p).find_elements(By.TAG_NAME, "button")
                     if b.text.strip() == "Far end dials"][0]
            if talk.get_attribute("aria-pressed") != "false" or dials.is_enabled():
                raise Failed(f"IF{p} idle: 'Far end talks' drawn pressed or 'Far end dials' "
                             f"enabled")
        step("the idle lines: the far end neither talks nor dials")

        page.click(0, "Lift handset")
        wait_for("IF0 hears dial tone", lambda: "dial tone" in page.hears(0))
        page.click(0, "Listen")
        peaks = wait_for("the page plays 350 + 440 Hz", lambda: page.plays([350, 440], 2))
        step(f"lift IF0: the page names dial tone and plays {peaks} Hz")
        delay_tone = wait_for("a delay figure", page.delay)
        buffer_tone = page.buffer()

        page.click(0, "3")
        wait_for("IF1 rings on the page", lambda: page.port(1).get_attribute("data-ringing") == "yes")
        step("press 3: IF1 rings")
        wait_for("IF0's lane marks the digit 3 and the card's commands", lambda: page.js(
            "const m = panel.lanes.ports[0].marks; return m.some(x => x.kind === 'digit' && "
            "x.label === '3') && m.some(x => x.kind === 'command')"))
        page.click(1, "Lift handset")
        wait_for("IF0 hears IF1's test signal", lambda: "IF1's test signal" in page.hears(0))
        wait_for("IF1 hears IF0's test signal", lambda: "IF0's test signal" in page.hears(1))
        step("lift IF1: connected, each hears the other's test signal, named so")
        lanes_colours(page)
        on_a_phone(page)

        page.click(0, "Talk")
        page.click(1, "Listen")
        wait_for("IF1 hears voice from IF0", lambda: "voice from IF0" in page.hears(1))
        if "IF1's test signal" not in page.hears(0):
            raise Failed(f"IF0 hears '{page.hears(0)}' while nobody speaks at IF1")
        peaks = wait_for("the page plays the microphone's 700 Hz as IF1 hears it",
                         lambda: page.plays([700], 1))
        recording = os.path.join(progs.recordings, "IF1-hears.wav")
        corr = wait_for("IF1's recording carries the microphone's audio", lambda: (
            lambda c: c if c > 0.8 else None)(best_correlation(read_wav(recording), x8)))
        step(f"talk on IF0: IF1's recording correlates {corr:.3f} with the file; "
             f"the page listening to IF1 plays {peaks} Hz")
        delay_voice = wait_for("a delay figure", page.delay)
        buffer_voice = page.buffer()
        if args.cpu:
            measure_cpu(progs, d, args.cpu)
            d = None
            return progs
        if args.delay:
            measure_delay(page, args.delay)
            return progs
        if args.screenshot:
            d.execute_script("window.scrollTo(0, 0)")
            time.sleep(0.3)  # let the lanes draw (ten times a second) - a picture, not a test
            d.save_screenshot(args.screenshot)
            step(f"the page during the call: {args.screenshot}")

        page.click(0, "Talk")
        d.find_element(By.ID, "cancel").click()  # nothing runs: nothing to cancel
        # What IF1 says of its call as it changes, with what it hears then.
        page.js("const e = document.getElementById('port-1'); panel.callSeen = [];"
                "new MutationObserver(() => panel.callSeen.push([e.dataset.call, e.dataset.hears]))"
                ".observe(e, { attributes: true, attributeFilter: ['data-call'] });")
        page.click(0, "Replace handset")
        wait_for("IF1 hears congestion", lambda: "congestion" in page.hears(1))
        peaks = wait_for("the page plays 480 + 620 Hz", lambda: page.plays([480, 620], 2))
        said = wait_for("IF1 says why it hears congestion", lambda: (
            lambda c: c if c.startswith("IF0 hung up: congestion") else None)(
                page.port(1).get_attribute("data-call") or ""))
        seen = page.js("return panel.callSeen")
        if not seen or "IF0 hung up" not in seen[0][0] or "congestion follows" not in seen[0][0] \
                or "congestion" in seen[0][1]:
            raise Failed(f"IF1 did not say, before congestion, that IF0 hung up and "
                         f"congestion follows: {seen}")
        if page.port(0).get_attribute("data-call"):
            raise Failed(f"IF0, which hung up, says: {page.port(0).get_attribute('data-call')}")
        step(f"replace IF0: IF1 says '{seen[0][0]}' while it hears '{seen[0][1]}', then "
             f"'{said}'; the page plays {peaks} Hz")

        refused(progs.url, progs, page)
        forged(progs, page)
        ninth_page(progs.url, d)
        under_flood(progs.url, d)
        page.click(1, "Replace handset")
        wait_for("IF1 back on-hook, the card went on", lambda: (
            page.port(1).get_attribute("data-hook") == "on" and "silence" in page.hears(1)
            and not page.port(1).get_attribute("data-call")))
        if progs.k716.poll() is not None:
            raise Failed("k716 ended")
        step("the card and the switch went on")
        both_sides_keep_the_schema(page)
        print(f"card-to-loudspeaker delay (median of 100 frames, as the page measures it): "
              f"{delay_tone:.0f} ms listening to IF0's dial tone ({buffer_tone}), "
              f"{delay_voice:.0f} ms to IF1's voice ({buffer_voice})", flush=True)
    except Failed:
        for name, lines in (("dravix-sim", progs.sim_lines), ("k716", progs.k716_lines)):
            print(f"---- {name}'s last lines:")
            print("\n".join(lines[-60:]))
        if d is not None:
            print("---- the page's errors:", page.js("return panel.errors"))
        raise
    finally:
        if d is not None:
            d.quit()
        progs.stop()
        if progs.sim.returncode not in (0, None) or progs.k716.returncode not in (0, None):
            print(f"exit statuses: dravix-sim {progs.sim.returncode}, k716 {progs.k716.returncode}")
        shutil.rmtree(work, ignore_errors=True)
    if progs.k716.returncode != 0 or progs.sim.returncode != 0:
        raise Failed(f"exit statuses: dravix-sim {progs.sim.returncode}, "
                     f"k716 {progs.k716.returncode}")
    return progs


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--sim", required=True, help="the dravix-sim program")
    p.add_argument("--k716", required=True, help="the k716 program")
    p.add_argument("--screenshot", help="save the page during the call as this PNG")
    p.add_argument("--cpu", type=float, help="measure the emulator's processor time over "
                   "this many seconds with the page and without, then end")
    p.add_argument("--delay", type=float, help="measure the card-to-loudspeaker delay over "
                   "this many seconds and after an underrun, then end")
    args = p.parse_args()
    try:
        story(args)
    except Failed as e:
        print(f"FAILED: {e}", flush=True)
        return 1
    print("PASS", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
