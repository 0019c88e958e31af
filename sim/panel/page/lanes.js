// The call as it happens, as `dravix-sim --plot` draws it afterwards: one
// lane per port, the last 30 seconds scrolling to the left. In each lane:
// the hook or line state, ringing, the tone heard, whose voice is heard (a
// thin bar: that port's test signal, nobody speaking there),
// the levels heard and said (dBm0, 0 to -60), the digits the card's
// detector heard and the program's commands (ticks). Drawn ten times a
// second from what the panel sends: every frame's notes, the states, the
// card's events (commands served, digits heard). The number of ports and the
// frame's time come with the panel's hello. A lane is LANE_H pixels high
// whatever the page's width, and the canvas holds a pixel of its own for
// every pixel of the screen: on a phone the lanes are narrower, never
// squashed, and their text as sharp and as large as on a desktop.

const SPAN_MS = 30000;
const LEFT = 64;
const LANE_H = 96;

// Every kind of thing the lanes draw has a colour of its own, and the legend
// shows each: the hook and line states, ringing and the tones are the
// Okabe-Ito colours (told apart with any colour vision; congestion's blue is
// lighter than theirs, to show on the dark lanes); whose voice is heard,
// the levels and the marks take further colours, each far from all the
// others. Kinds in one row of a lane stay apart for colour-blind eyes too.
export const PALETTE = {
  offHook: '#009e73',
  ringing: '#f0e442',
  disconnected: '#d55e00',
  tone: { dial: '#56b4e9', busy: '#e69f00', ringback: '#cc79a7', congestion: '#3a6fd8' },
  voice: ['#b36bff', '#8af075', '#ffaabb', '#a6761d'],
  heard: '#f2f2f2',
  said: '#ff5c8a',
  digit: '#00e5ff',
  command: '#e0c8ff',
};
const NEUTRAL = '#8995a1'; // the time axis and the ports' kinds

export class Lanes {
  constructor(canvas, legend) {
    this.canvas = canvas;
    this.g = canvas.getContext('2d');
    this.legend = legend;
    this.ports = [];
    this.kinds = [];
    this.tones = [];
    this.frameMs = 0; // the hello's frame_ms: no frame is drawn before the hello
    this.nowMs = 0;
    this.dirty = false;
    this.width = 0; // the canvas's width and height on the page (CSS pixels)
    this.height = 0;
    this.scale = 0; // device pixels per CSS pixel
    setInterval(() => this.draw(), 100);
  }

  // Fits the canvas to its place on the page and the screen's pixels; true
  // when anything changed (the lanes are drawn again).
  fit() {
    const width = this.canvas.clientWidth;
    const height = LANE_H * this.ports.length + 22;
    const scale = window.devicePixelRatio || 1;
    if (width === this.width && height === this.height && scale === this.scale) return false;
    this.width = width;
    this.height = height;
    this.scale = scale;
    this.canvas.style.height = height + 'px';
    this.canvas.width = Math.max(1, Math.round(width * scale));
    this.canvas.height = Math.max(1, Math.round(height * scale));
    this.g.setTransform(scale, 0, 0, scale, 0, 0);
    return true;
  }

  legendItems() {
    const item = (colour, text) => {
      const s = document.createElement('span');
      const i = document.createElement('i');
      i.style.background = colour;
      s.append(i, text);
      return s;
    };
    const out = [item(PALETTE.offHook, 'off-hook / line connected'), item(PALETTE.ringing, 'ringing'),
      item(PALETTE.disconnected, 'line disconnected')];
    for (let t = 1; t < this.tones.length; t++) out.push(item(this.toneColour(t), this.tones[t] + ' tone'));
    for (let p = 0; p < this.ports.length; p++) out.push(item(PALETTE.voice[p], 'voice from IF' + p));
    const thin = document.createElement('span');
    thin.className = 'note';
    thin.textContent = "(a thin bar: that port's test signal)";
    out.push(thin);
    out.push(item(PALETTE.heard, 'level heard'), item(PALETTE.said, 'level said'),
      item(PALETTE.digit, 'digit heard'), item(PALETTE.command, "k716's command"));
    return out;
  }

  toneColour(t) {
    return PALETTE.tone[this.tones[t]] || NEUTRAL;
  }

  hello(h) {
    this.kinds = h.ports;
    this.tones = h.tones;
    this.frameMs = h.frame_ms;
    if (this.ports.length !== h.ports.length) {
      this.ports = h.ports.map(() => ({ frames: [], states: [], marks: [] }));
    }
    this.legend.replaceChildren(...this.legendItems());
    this.dirty = true;
  }

  frame(index, notes) {
    const ms = this.frameMs;
    const maxFrames = SPAN_MS / ms + 100;
    this.nowMs = Math.max(this.nowMs, (index + 1) * ms);
    for (let p = 0; p < this.ports.length; p++) {
      const f = this.ports[p].frames;
      f.push({ t: index * ms, n: notes[p] });
      if (f.length > maxFrames) f.splice(0, f.length - maxFrames);
    }
    this.dirty = true;
  }

  state(cardMs, ports) {
    for (let p = 0; p < this.ports.length; p++) {
      const s = this.ports[p].states;
      const q = ports[p];
      const last = s[s.length - 1];
      if (!last || last.offHook !== q.off_hook || last.ringing !== q.ringing || last.line !== q.line) {
        s.push({ t: cardMs, offHook: q.off_hook, ringing: q.ringing, line: q.line });
        if (s.length > 400) s.shift();
      }
    }
    this.dirty = true;
  }

  // The card's events: a digit's start heard by its detector, a command
  // it served (its answer: rc, null when a fault failed the request).
  events(commands, digits) {
    for (const d of digits) {
      if (d.start) this.mark(d.port, { t: d.card_ms, kind: 'digit', label: d.digit });
    }
    for (const c of commands) {
      if (c.rc !== null) this.mark(c.port, { t: c.card_ms, kind: 'command', label: commandLabel(c) });
    }
  }

  mark(port, m) {
    const lane = this.ports[port];
    if (!lane) return;
    lane.marks.push(m);
    if (lane.marks.length > 500) lane.marks.shift();
    this.dirty = true;
  }

  x(t) {
    const w = this.width - LEFT - 8;
    return LEFT + w - ((this.nowMs - t) / SPAN_MS) * w;
  }

  draw() {
    if (this.fit()) this.dirty = true;
    if (!this.dirty) return;
    this.dirty = false;
    const g = this.g;
    g.clearRect(0, 0, this.width, this.height);
    g.font = '11px system-ui, sans-serif';
    const from = this.nowMs - SPAN_MS;
    for (let p = 0; p < this.ports.length; p++) this.drawLane(p, p * LANE_H, from);
    // The time axis: seconds of the card.
    const y = this.ports.length * LANE_H + 4;
    g.fillStyle = NEUTRAL;
    for (let s = Math.ceil(from / 1000); s * 1000 <= this.nowMs; s++) {
      if (s < 0 || s % 5 !== 0) continue;
      const x = this.x(s * 1000);
      g.fillRect(x, y, 1, 4);
      g.fillText(s + ' s', x - 8, y + 15);
    }
  }

  drawLane(p, y, from) {
    const g = this.g;
    const lane = this.ports[p];
    g.fillStyle = p % 2 ? '#161b21' : '#12171c';
    g.fillRect(0, y, this.width, LANE_H);
    g.fillStyle = '#dfe5ea';
    g.fillText('IF' + p, 8, y + 16);
    g.fillStyle = NEUTRAL;
    g.fillText(this.kinds[p], 8, y + 30);
    // Hook or line state, and ringing: spans between state changes.
    const st = lane.states;
    for (let i = 0; i < st.length; i++) {
      const s = st[i];
      const end = i + 1 < st.length ? st[i + 1].t : this.nowMs;
      if (end < from) continue;
      const x0 = this.x(Math.max(s.t, from));
      const x1 = this.x(end);
      if (s.offHook || s.line === 'connected') {
        g.fillStyle = PALETTE.offHook;
        g.fillRect(x0, y + 6, x1 - x0, 6);
      }
      if (s.line === 'disconnected') {
        g.fillStyle = PALETTE.disconnected;
        g.fillRect(x0, y + 6, x1 - x0, 6);
      }
      if (s.ringing || s.line === 'ringing') {
        g.fillStyle = PALETTE.ringing;
        g.fillRect(x0, y + 14, x1 - x0, 5);
      }
    }
    // Tone heard, voice heard, levels: frame by frame.
    const levelY = (db) => y + 46 + (Math.min(0, Math.max(-60, db)) / -60) * 44;
    let heardPath = [];
    let saidPath = [];
    for (const f of lane.frames) {
      if (f.t < from) continue;
      const x0 = this.x(f.t);
      const w = Math.max(1, this.x(f.t + this.frameMs) - x0);
      const n = f.n;
      const tone = n.generator > 0 && (n.toneBits & (1 << n.generator)) ? n.generator : 0;
      if (tone) {
        g.fillStyle = this.toneColour(tone);
        g.fillRect(x0, y + 22, w, 7);
      }
      if (n.voiceFrom >= 0) {
        g.fillStyle = PALETTE.voice[n.voiceFrom];
        if (n.voiceSaid === 'test_signal') g.fillRect(x0, y + 34, w, 3);
        else g.fillRect(x0, y + 32, w, 7);
      }
      heardPath.push([x0, levelY(n.heardDb)]);
      saidPath.push([x0, levelY(n.saidDb)]);
    }
    this.path(saidPath, PALETTE.said);
    this.path(heardPath, PALETTE.heard);
    // Digits and commands.
    for (const m of lane.marks) {
      if (m.t < from) continue;
      const x = this.x(m.t);
      if (m.kind === 'digit') {
        g.fillStyle = PALETTE.digit;
        g.fillRect(x, y + 2, 1, LANE_H - 6);
        g.fillText(m.label, x + 2, y + 44);
      } else {
        g.fillStyle = PALETTE.command;
        g.fillRect(x, y + LANE_H - 10, 1, 8);
      }
    }
  }

  path(points, colour) {
    if (points.length < 2) return;
    const g = this.g;
    g.strokeStyle = colour;
    g.lineWidth = 1;
    g.beginPath();
    g.moveTo(points[0][0], points[0][1]);
    for (let i = 1; i < points.length; i++) g.lineTo(points[i][0], points[i][1]);
    g.stroke();
  }
}

function commandLabel(c) {
  let label = c.mgmt;
  if (c.op === 'tone') label = 'tone ' + c.action + ' ' + c.tone;
  else if (c.op === 'ring') label = 'ring ' + c.action;
  else if (c.tdm !== null) label = 'tdm ' + c.tdm_cmd + ' ' + c.tdm;
  return c.rc === 0 ? label : label + ' → 0x' + c.rc.toString(16).toUpperCase().padStart(2, '0');
}
