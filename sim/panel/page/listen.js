// Listening: what the chosen port hears, played through Web Audio. One
// audio context at the loudspeaker's own rate, holding the player (a jitter
// buffer that resamples the card's 8 kHz, player.worklet.js) and an
// analyser that measures what is played. (A context at 8000 Hz would have
// the browser resample both ways, but costs some 50 ms more on the way out:
// its output runs in larger blocks.) The delay from the card's clock to the loudspeaker is
// measured per frame: the card's time stamp on each frame gives the card's
// clock on the page's clock; the player says when each frame starts; the
// context says when that sample reaches the loudspeaker.

let context = null;
let ready = null;

// The page's one audio context, made at the first use (a click).
export function audioContext() {
  if (ready === null) {
    context = new AudioContext({ latencyHint: 'interactive' });
    ready = Promise.all([
      context.audioWorklet.addModule('player.worklet.js'),
      context.audioWorklet.addModule('capture.worklet.js'),
    ]).then(() => context);
  }
  return ready;
}

export class Listener {
  constructor() {
    this.port = -1;
    this.node = null;
    this.analyser = null;
    this.offsetMs = null;     // the page's clock minus the card's (performance.now())
    this.offsets = [];        // recent estimates: the smallest is the least delayed
    this.delays = [];         // recent delays, ms
    this.player = {};         // the player's last report
  }

  async start() {
    const ctx = await audioContext();
    if (this.node === null) {
      this.node = new AudioWorkletNode(ctx, 'player', { numberOfInputs: 0, outputChannelCount: [1] });
      this.analyser = ctx.createAnalyser();
      this.analyser.fftSize = 16384;
      this.analyser.smoothingTimeConstant = 0.5;
      this.node.connect(this.analyser);
      this.analyser.connect(ctx.destination);
      this.node.port.onmessage = (e) => this.played(e.data);
    }
    await ctx.resume();
  }

  listen(port) {
    this.port = port;
    this.delays = [];
    if (this.node) this.node.port.postMessage({ reset: true });
  }

  // One frame of the card: `frame` its number, `cardMs` the card's time
  // when it was sent, `samples` what the listened port heard (or null).
  frame(frame, cardMs, samples) {
    const offset = performance.now() - cardMs;
    this.offsets.push(offset);
    if (this.offsets.length > 250) this.offsets.shift();
    this.offsetMs = Math.min(...this.offsets);
    if (samples && this.node && this.port >= 0) {
      this.node.port.postMessage({ frame, samples }, [samples.buffer]);
    }
  }

  played(m) {
    this.player = m;
    if (this.offsetMs === null || context === null) return;
    const ts = context.getOutputTimestamp();
    if (!ts.performanceTime) return;
    const speaker = ts.performanceTime + (m.at - ts.contextTime) * 1000;
    const heardAtCard = m.frame * 20 + this.offsetMs;  // the frame's start on the card
    this.delays.push(speaker - heardAtCard);
    if (this.delays.length > 100) this.delays.shift();
  }

  // The delay from the card's clock to the loudspeaker: the median of the
  // last frames (ms), or null.
  delay() {
    if (this.delays.length < 10) return null;
    const d = [...this.delays].sort((a, b) => a - b);
    return d[Math.floor(d.length / 2)];
  }

  // The spectrum's peaks over `minDb` in what is played: [{hz, db}], loudest first.
  peaks(minDb = -60) {
    if (!this.analyser) return [];
    const f = new Float32Array(this.analyser.frequencyBinCount);
    this.analyser.getFloatFrequencyData(f);
    const hzPerBin = context.sampleRate / this.analyser.fftSize;
    const out = [];
    for (let i = 2; i < f.length - 2; i++) {
      if (f[i] > minDb && f[i] >= f[i - 1] && f[i] >= f[i + 1] && f[i] > f[i - 2] && f[i] > f[i + 2]) {
        out.push({ hz: Math.round(i * hzPerBin), db: Math.round(f[i]) });
      }
    }
    return out.sort((a, b) => b.db - a.db);
  }

  // The level of what is played (dBFS over the analyser's window).
  level() {
    if (!this.analyser) return -Infinity;
    const t = new Float32Array(this.analyser.fftSize);
    this.analyser.getFloatTimeDomainData(t);
    let e = 0;
    for (const v of t) e += v * v;
    return 10 * Math.log10(e / t.length + 1e-12);
  }
}
