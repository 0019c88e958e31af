"""What a person sees on the browser test's page: the lanes' colours, each
told apart from every other, and the page laid out on a phone's screen."""

import math
import re

from waiting import Failed, step, wait_for


def lab(rgb):
    """CIE L*a*b* (D65) of an sRGB colour (r, g, b), 0-255."""
    def linear(c):
        c /= 255
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = (linear(c) for c in rgb)
    x = (0.4124 * r + 0.3576 * g + 0.1805 * b) / 0.95047
    y = 0.2126 * r + 0.7152 * g + 0.0722 * b
    z = (0.0193 * r + 0.1192 * g + 0.9505 * b) / 1.08883
    f = [t ** (1 / 3) if t > 0.008856 else 7.787 * t + 16 / 116 for t in (x, y, z)]
    return 116 * f[1] - 16, 500 * (f[0] - f[1]), 200 * (f[1] - f[2])


def rgb_of(css):
    """(r, g, b) of '#rrggbb' or 'rgb(r, g, b)'."""
    if css.startswith("#"):
        return tuple(int(css[i:i + 2], 16) for i in (1, 3, 5))
    return tuple(int(v) for v in re.findall(r"\d+", css)[:3])


# What the lanes draw that is no kind of thing: their two backgrounds, the
# ports' names and the time axis with the ports' kinds.
LANE_NEUTRALS = {(0x12, 0x17, 0x1c), (0x16, 0x1b, 0x21), (0xdf, 0xe5, 0xea), (0x89, 0x95, 0xa1)}


def lanes_colours(page):
    """Each kind of thing in the lanes has a colour of its own, which a person
    tells apart from every other (CIE76 difference of 20 or more, a clear
    difference at a glance) and which the legend shows; one drawing of the
    lanes during a call uses no colour the legend leaves out."""
    legend = page.js("return [...document.querySelectorAll('#lanes-legend span')]"
                     ".filter(s => s.querySelector('i')).map(s => "
                     "[s.textContent, getComputedStyle(s.querySelector('i')).backgroundColor])")
    colours = {name: rgb_of(css) for name, css in legend}
    names = list(colours)
    for i, a in enumerate(names):
        for b in names[i + 1:]:
            d = math.dist(lab(colours[a]), lab(colours[b]))
            if d < 20:
                raise Failed(f"the lanes' '{a}' and '{b}' are hard to tell apart "
                             f"(colour difference {d:.0f})")
    drawn = page.js("""
        const lanes = panel.lanes, g = lanes.g, used = new Set();
        for (const k of ['fillStyle', 'strokeStyle']) {
          const d = Object.getOwnPropertyDescriptor(CanvasRenderingContext2D.prototype, k);
          Object.defineProperty(g, k, { configurable: true, get: () => d.get.call(g),
            set: (v) => { d.set.call(g, v); used.add(String(d.get.call(g))); } });
        }
        lanes.dirty = true;
        lanes.draw();
        delete g.fillStyle;
        delete g.strokeStyle;
        return [...used];""")
    unnamed = {c for c in map(rgb_of, drawn)} - set(colours.values()) - LANE_NEUTRALS
    if unnamed:
        raise Failed(f"the lanes draw colours the legend does not name: {sorted(unnamed)}")
    step(f"the lanes' {len(colours)} kinds of thing: a colour each, all apart, "
         f"{len(drawn)} of them drawn during the call")


# What is wrong with the page's layout as it stands: the page wider than the
# screen, the lanes' canvas squashed (lower than 80 px a lane, or its pixels
# stretched), or a text or control that overlaps another or leaves the screen.
LAYOUT_FAULTS = """
    const W = document.documentElement.clientWidth;
    const wrong = [];
    const wide = document.documentElement.scrollWidth;
    if (wide > W) wrong.push(`the page is ${wide} px wide on a screen of ${W}`);
    const c = document.getElementById('lanes');
    const lanes = panel.lanes.ports.length;
    if (c.clientHeight < 80 * lanes || c.clientWidth < W - 80) {
      wrong.push(`the lanes' canvas is ${c.clientWidth} x ${c.clientHeight} px for ${lanes} lanes`);
    }
    const sx = c.width / c.clientWidth, sy = c.height / c.clientHeight;
    if (Math.abs(sx - sy) > 0.05 || Math.abs(sx - devicePixelRatio) > 0.05) {
      wrong.push(`the lanes are drawn at ${sx.toFixed(2)} x ${sy.toFixed(2)} of their pixels to ` +
                 `one on the page (the screen has ${devicePixelRatio})`);
    }
    const items = [...document.querySelectorAll('header h1, header .status, .head-tools > *, ' +
      '#ports h3, #ports button, #ports input, #ports .hears, #ports .call, #ports .facts, ' +
      '#ports .keyhint, #ports .meters > *, #ports .line-state, #lanes-legend > span')]
      .filter((e) => e.getClientRects().length > 0);
    const name = (e) => (e.closest('[id]') ? e.closest('[id]').id + ' ' : '') +
      (e.textContent.trim().slice(0, 24) || e.className || e.tagName);
    const r = items.map((e) => e.getBoundingClientRect());
    for (let i = 0; i < items.length; i++) {
      if (r[i].right > W + 0.5 || r[i].left < -0.5) wrong.push(`'${name(items[i])}' leaves the screen`);
      for (let j = i + 1; j < items.length; j++) {
        if (items[i].contains(items[j]) || items[j].contains(items[i])) continue;
        if (r[i].left < r[j].right - 0.5 && r[j].left < r[i].right - 0.5 &&
            r[i].top < r[j].bottom - 0.5 && r[j].top < r[i].bottom - 0.5) {
          wrong.push(`'${name(items[i])}' overlaps '${name(items[j])}'`);
        }
      }
    }
    return wrong.slice(0, 6).join('; ');
"""


def on_a_phone(page):
    """At a phone's width (375 px, two screen pixels to one) the page fits the
    screen: its lanes keep their height and sharp pixels, the ports' and the
    legend's texts and controls overlap nothing and stay on the screen."""
    d = page.d
    d.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                      {"width": 375, "height": 812, "deviceScaleFactor": 2, "mobile": False})
    try:
        wait_for("the page 375 px wide", lambda: page.js(
            "return document.documentElement.clientWidth <= 375 && devicePixelRatio === 2"))
        faults = [""]

        def laid_out():
            faults[0] = page.js(LAYOUT_FAULTS)
            return not faults[0]

        try:
            wait_for("the page laid out for the phone", laid_out)
        except Failed:
            raise Failed(f"at 375 px: {faults[0]}") from None
        size = page.js("const c = document.getElementById('lanes');"
                       "return c.clientWidth + ' x ' + c.clientHeight")
    finally:
        d.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
    step(f"at a phone's 375 px: the lanes {size} px, sharp; no text overlaps or leaves the screen")
