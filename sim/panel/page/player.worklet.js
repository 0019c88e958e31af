// The loudspeaker's jitter buffer: 20 ms frames of the card's 8 kHz samples
// come from the socket (through the main thread) in bursts; they play one
// after the other at the audio context's pace, resampled to its rate.
// Its delay is kept short by the rule of the card's own playout:
//   - playing starts once `target` frames wait (1 at first); when the buffer
//     runs dry (an underrun) the target grows by a frame (up to 8);
//   - after a quiet spell of 1 s with no underrun in which at least one frame
//     always waited, that frame was never needed: the quietest waiting frame
//     goes, and the target shrinks by one (down to 1);
//   - when 3 frames or more waited all through 100 ms (a backlog), all but
//     one of them go (the quietest);
//   - more than 8 waiting: the oldest go.
// When each frame starts playing is told to the main thread (for the delay
// figure), with the frames dropped and the underruns so far.

import { Resampler } from './resample.js';

class Player extends AudioWorkletProcessor {
  constructor() {
    super();
    this.resampler = new Resampler(8000, sampleRate);
    this.queue = [];   // [{frame, samples: Float32Array}] waiting
    this.starts = [];  // [{frame, at: input position}] in the resampler, not yet played
    this.target = 1;
    this.playing = false;
    // Since when (context time) a frame or more has waited all along, and 3
    // or more (the fewest of them); null: not now.
    this.spareSince = null;
    this.backlogSince = null;
    this.backlogLeast = Infinity;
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
      let energy = 0;
      for (let i = 0; i < samples.length; i++) energy += samples[i] * samples[i];
      this.queue.push({ frame: m.frame, samples, energy });
      while (this.queue.length > Player.limit) {
        this.queue.shift();
        this.dropped++;
      }
    };
  }

  static get limit() { return 8; }

  newSpell() {
    this.spareSince = null;
    this.backlogSince = null;
    this.backlogLeast = Infinity;
  }

  // Drops the n quietest waiting frames.
  dropQuietest(n) {
    for (; n > 0 && this.queue.length > 0; n--) {
      let q = 0;
      for (let i = 1; i < this.queue.length; i++) {
        if (this.queue[i].energy < this.queue[q].energy) q = i;
      }
      this.queue.splice(q, 1);
      this.dropped++;
    }
  }

  // The rules, once per render quantum while playing.
  keepShort() {
    const n = this.queue.length;
    this.spareSince = n >= 1 ? (this.spareSince ?? currentTime) : null;
    if (n >= 3) {
      this.backlogSince = this.backlogSince ?? currentTime;
      this.backlogLeast = Math.min(this.backlogLeast, n);
    } else {
      this.backlogSince = null;
      this.backlogLeast = Infinity;
    }
    if (this.backlogSince !== null && currentTime - this.backlogSince >= 0.1) {
      this.dropQuietest(this.backlogLeast - 1);
      this.newSpell();
    } else if (this.spareSince !== null && currentTime - this.spareSince >= 1) {
      this.dropQuietest(1);
      this.target = Math.max(this.target - 1, 1);
      this.newSpell();
    }
  }

  startPlaying() {
    this.playing = true;
    this.resampler.reset();
    this.starts = [];
    this.newSpell();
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
        this.target = Math.min(this.target + 1, Player.limit);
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
    if (this.playing) this.keepShort();
    return true;
  }
}

registerProcessor('player', Player);
