// The microphone, at the audio context's rate, resampled to 8 kHz and cut
// into 20 ms chunks of 16-bit samples for the main thread to send. Its
// output is silence: it is connected only so that it runs.

import { Resampler } from './resample.js';

class Capture extends AudioWorkletProcessor {
  constructor() {
    super();
    this.resampler = new Resampler(sampleRate, 8000);
    this.chunk = new Int16Array(160);
    this.n = 0;
  }

  process(inputs) {
    const input = inputs[0];
    if (input.length === 0) return true;
    this.resampler.push(input[0]);
    while (this.resampler.ready()) {
      const v = Math.max(-1, Math.min(1, this.resampler.next()));
      this.chunk[this.n++] = Math.round(v * 32767);
      if (this.n === this.chunk.length) {
        this.port.postMessage(this.chunk.buffer, [this.chunk.buffer]);
        this.chunk = new Int16Array(160);
        this.n = 0;
      }
    }
    return true;
  }
}

registerProcessor('capture', Capture);
