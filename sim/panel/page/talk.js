// Talking: the microphone becomes what a port says (a phone's mouthpiece,
// a line's far end), 8 kHz 16-bit, sent in 20 ms chunks as binary messages:
// byte 0 'M', byte 1 the port, two zero bytes, then the samples. The card
// codes it with its own G.711 like any voice.

import { audioContext } from './listen.js';

export class Talker {
  // send(ArrayBuffer): the socket's binary send
  constructor(send) {
    this.send = send;
    this.port = -1;
    this.stream = null;
    this.source = null;
    this.node = null;
    this.chunks = 0;
  }

  // Starts the microphone for `port`. echoCancellation: for a loudspeaker
  // beside the microphone (with headphones, leave it off: the voice passes
  // untouched).
  async start(port, echoCancellation) {
    const ctx = await audioContext();
    await ctx.resume();
    if (this.stream === null) {
      this.stream = await navigator.mediaDevices.getUserMedia({
        audio: { channelCount: 1, echoCancellation, noiseSuppression: false, autoGainControl: false },
      });
      this.source = ctx.createMediaStreamSource(this.stream);
      this.node = new AudioWorkletNode(ctx, 'capture', { numberOfInputs: 1, numberOfOutputs: 1, outputChannelCount: [1] });
      this.node.port.onmessage = (e) => this.chunk(e.data);
      this.source.connect(this.node);
      this.node.connect(ctx.destination);  // silent: it only needs to run
    }
    this.port = port;
  }

  chunk(buffer) {
    if (this.port < 0) return;
    const samples = new Uint8Array(buffer);
    const m = new Uint8Array(4 + samples.length);
    m[0] = 0x4d;  // 'M'
    m[1] = this.port;
    m.set(samples, 4);
    this.send(m.buffer);
    this.chunks++;
  }

  stop() {
    this.port = -1;
    if (this.stream) {
      for (const t of this.stream.getTracks()) t.stop();
      this.source.disconnect();
      this.node.disconnect();
      this.stream = this.source = this.node = null;
    }
  }
}
