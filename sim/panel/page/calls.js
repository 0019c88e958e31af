// Why a phone hears nothing for seconds after the other side of its call
// hung up. When one phone of a call between the two phones hangs up, k716
// first puts that phone's port back into silence, one command a second, and
// only then plays congestion to the phone left off-hook. The page tells the
// phone left what comes, from what it is sent: the ports' hook states and
// tones, whose voice each port hears (the frames' notes: the two phones are
// connected while each hears the other) and k716's commands.

const CONNECTED_FRAMES = 50; // heard the other within the last second: connected

export class HangUps {
  constructor() {
    this.last = [];      // each port's state before the newest
    this.heardFrom = []; // each port: the last port heard from, and in which frame
    this.newest = -1;    // the newest frame
    this.waits = [];     // each port: null, or what it waits for after a hang-up
  }

  hello(ports) {
    this.last = [];
    this.heardFrom = ports.map(() => null);
    this.waits = ports.map(() => null);
  }

  frame(index, notes) {
    this.newest = Math.max(this.newest, index);
    notes.forEach((n, p) => {
      if (n.voiceFrom >= 0) this.heardFrom[p] = { port: n.voiceFrom, index };
    });
  }

  // The card's state: a phone that hangs up while the other phone hears it
  // leaves that one waiting for congestion, until it plays (then until the
  // phone left hangs up too or hears something else).
  state(ports) {
    ports.forEach((q, a) => {
      const before = this.last[a];
      if (q.kind !== 'FXS' || !before || !before.off_hook || q.off_hook) return;
      ports.forEach((other, b) => {
        const h = this.heardFrom[b];
        if (b !== a && other.kind === 'FXS' && other.off_hook && h && h.port === a &&
            this.newest - h.index <= CONNECTED_FRAMES) {
          this.waits[b] = { from: a, congestion: false, commands: 0 };
        }
      });
    });
    ports.forEach((q, b) => {
      const w = this.waits[b];
      if (!w) return;
      if (!q.off_hook) this.waits[b] = null;
      else if (q.tone === 'congestion') w.congestion = true;
      else if (w.congestion) this.waits[b] = null;
    });
    this.last = ports;
  }

  // k716's commands served: those resetting the port that hung up.
  commands(list) {
    for (const c of list) {
      for (const w of this.waits) {
        if (w && !w.congestion && w.from === c.port) w.commands++;
      }
    }
  }

  // What port p's module says of it ('' when nothing).
  text(p) {
    const w = this.waits[p];
    if (!w) return '';
    const from = 'IF' + w.from;
    if (w.congestion) return from + ' hung up: congestion until this handset is replaced';
    return from + ' hung up: k716 resets ' + from + ' first (a command a second' +
      (w.commands > 0 ? ', ' + w.commands + ' so far' : '') + '), then congestion follows';
  }
}
