// The loudspeaker's jitter buffer: 20 ms frames of the card's 8 kHz samples
// come from the socket (through the main thread) in bursts; they play one
// after the other at the audio context's pace, resampled to its rate.
// Playing starts once `target` frames wait; when the buffer runs dry the
// target grows by a frame (up to 8), and after 10 s without running dry it
// shrinks again (down to 1). More than target + 4 waiting: the oldest go, so
// the delay stays small. When each frame starts playing is told to the main
// thread (for the delay figure).

import { Resampler } from './resample.js';

class Player extends AudioWorkletProcessor {
  constructor() {
    super();
    this.resampler = new Resampler(8000, sampleRate);
    this.queue = [];   // [{frame, samples: Float32Array}] waiting
    this.starts = [];  // [{frame, at: input position}] in the resampler, not yet played
    this.target = 1;
    this.playing = false;
    this.calmSince = 0;  // context time of the last underrun (or shrink)
    this.dropped = 0;
    this.underruns = 0;
    this.port.onmessage = (e) => {
      const m = e.data;
      if (m.reset) {
        this.queue = [];
        this.playing = false;
        return;
      }
      const samples = new Float32Array(m.samples.length);
      for (let i = 0; i < samples.length; i++) samples[i] = m.samples[i] / 32768;
      this.queue.push({ frame: m.frame, samples });
      while (this.queue.length > this.target + 4) {
        this.queue.shift();
        this.dropped++;
      }
    };
  }

  startPlaying() {
    this.playing = true;
    this.resampler.reset();
    this.starts = [];
  }

  // Feeds the resampler until it can give the next sample; false when the
  // buffer ran dry.
  feed() {
    while (!this.resampler.ready()) {
      const f = this.queue.shift();
      if (f === undefined) return false;
      this.starts.push({ frame: f.frame, at: this.resampler.end() });
      this.resampler.push(f.samples);
    }
    return true;
  }

  process(inputs, outputs) {
    const out = outputs[0][0];
    out.fill(0);
    if (!this.playing && this.queue.length >= this.target) this.startPlaying();
    for (let i = 0; i < out.length && this.playing; i++) {
      if (!this.feed()) {
        this.playing = false;
        this.underruns++;
        this.target = Math.min(this.target + 1, 8);
        this.calmSince = currentTime;
        break;
      }
      const s = this.starts[0];
      if (s !== undefined && this.resampler.position() >= s.at) {
        this.starts.shift();
        this.port.postMessage({
          frame: s.frame,
          at: currentTime + i / sampleRate,
          waiting: this.queue.length,
          target: this.target,
          dropped: this.dropped,
          underruns: this.underruns,
        });
      }
      out[i] = this.resampler.next();
    }
    if (this.playing && this.target > 1 && currentTime - this.calmSince > 10) {
      this.target--;
      this.calmSince = currentTime;
    }
    return true;
  }
}

registerProcessor('player', Player);
