// A streaming resampler for the audio worklets: the card's 8 kHz up to the
// loudspeaker's rate, and the microphone's rate down to 8 kHz. Each output
// sample is the input around its position weighted by a windowed sinc (a
// Blackman window, `zeros` zero crossings each side), whose cutoff lies
// below the lower rate's Nyquist frequency: no images above the card's 4 kHz
// band on the way up, no aliasing into it on the way down. The kernel is a
// table read with linear interpolation. It delays by `zeros` samples of the
// lower rate's period (about 1 ms).

const STEPS = 512;  // table entries per input sample

export class Resampler {
  constructor(inRate, outRate, zeros = 8) {
    this.step = inRate / outRate;                            // input samples per output
    this.fc = 0.92 * Math.min(1, outRate / inRate);          // cutoff, of the input's Nyquist
    this.half = Math.ceil(zeros / this.fc);                  // input samples each side
    this.table = new Float32Array(this.half * STEPS + 2);
    for (let j = 0; j < this.table.length; j++) {
      const d = j / STEPS;
      const x = this.fc * d;
      const sinc = x === 0 ? 1 : Math.sin(Math.PI * x) / (Math.PI * x);
      const w = d >= this.half ? 0 : 0.42 + 0.5 * Math.cos((Math.PI * d) / this.half) + 0.08 * Math.cos((2 * Math.PI * d) / this.half);
      this.table[j] = this.fc * sinc * w;
    }
    this.reset();
  }

  // Forgets the input: the next output is input sample 0 of what comes next.
  reset() {
    this.x = new Float32Array(4096);
    this.n = this.half;        // samples held in x (the first `half` are silence before 0)
    this.base = -this.half;    // input index of x[0]
    this.t = 0;                // input position of the next output
  }

  // The input index the next pushed sample gets.
  end() {
    return this.base + this.n;
  }

  // The input position of the next output sample.
  position() {
    return this.t;
  }

  push(samples) {
    // Drop what no output needs any more, then make room.
    const keep = Math.floor(this.t) - this.half;
    if (keep > this.base) {
      const drop = Math.min(keep - this.base, this.n);
      this.x.copyWithin(0, drop, this.n);
      this.n -= drop;
      this.base += drop;
    }
    if (this.n + samples.length > this.x.length) {
      const bigger = new Float32Array(2 * (this.n + samples.length));
      bigger.set(this.x.subarray(0, this.n));
      this.x = bigger;
    }
    this.x.set(samples, this.n);
    this.n += samples.length;
  }

  // Whether the next output's input (up to `half` samples ahead) is here.
  ready() {
    return Math.floor(this.t) + this.half < this.base + this.n;
  }

  next() {
    const c = Math.floor(this.t);
    let y = 0;
    for (let k = c - this.half + 1; k <= c + this.half; k++) {
      const d = Math.abs(this.t - k) * STEPS;
      const j = Math.floor(d);
      const h = this.table[j] + (this.table[j + 1] - this.table[j]) * (d - j);
      y += this.x[k - this.base] * h;
    }
    this.t += this.step;
    return y;
  }
}
