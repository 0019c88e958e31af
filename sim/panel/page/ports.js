// One module per port on the card's face: a telephone on each FXS port (a
// handset, a keypad, a ringer), a public line on each FXO port (ring it,
// the far end answers, hangs up, dials, talks); on each, what the port
// hears named as it happens, its levels, and Listen and Talk. Every action
// is a statement of the scenario language, run by dravix-sim as
// `dravix-sim -i` runs it (`lift IF0`, `dial IF0 "3"`, `ring IF2`, ...).

const KEYS = ['1', '2', '3', 'A', '4', '5', '6', 'B', '7', '8', '9', 'C', '*', '0', '#', 'D'];
const TONE_TEXT = { dial: 'dial tone', busy: 'busy tone', ringback: 'ring-back', congestion: 'congestion' };

function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === 'class') e.className = v;
    else if (k === 'text') e.textContent = v;
    else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else e.setAttribute(k, v);
  }
  for (const c of children) e.append(c);
  return e;
}

// What a port hears from another port, in words, by what that port said:
// voice only when someone speaks there (a microphone, a file spoken); its
// test signal when nobody does and the card says that in their place.
function fromText(note) {
  const from = 'IF' + note.voiceFrom;
  switch (note.voiceSaid) {
    case 'live':
    case 'speech':
      return 'voice from ' + from;
    case 'test_signal':
      return from + "'s test signal";
    case 'keys':
      return 'keys from ' + from;
    case 'silence':
      return 'silence from ' + from;
    default:
      return 'sound from ' + from;
  }
}

// What a port hears in a frame, in words: the tone its generator plays (as
// the analyser hears its frequencies), what another port says, silence.
export function hearsText(note, tones) {
  const parts = [];
  if (note.generator > 0) {
    const name = tones[note.generator];
    parts.push(TONE_TEXT[name] || name);
  } else if (note.toneBits !== 0) {
    for (let t = 1; t < tones.length; t++) {
      if (note.toneBits & (1 << t)) {
        parts.push((TONE_TEXT[tones[t]] || tones[t]) + ' frequencies');
        break;
      }
    }
  }
  if (note.voiceFrom >= 0) parts.push(fromText(note));
  if (parts.length === 0) parts.push(note.heardDb < -45 ? 'silence' : 'sound');
  return parts.join(' + ');
}

function meterRow(label, cls) {
  const bar = el('div');
  const db = el('span', { class: 'db', text: '–' });
  return { nodes: [el('span', { text: label }), el('div', { class: 'meter ' + cls }, bar), db], bar, db };
}

function setMeter(m, dbm0) {
  const pct = Math.max(0, Math.min(100, ((dbm0 + 60) / 60) * 100));
  m.bar.style.width = pct + '%';
  m.db.textContent = dbm0 <= -90 ? '–' : dbm0 + ' dBm0';
}

// What phones and lines share: the name, what it hears, levels, Listen, Talk.
class PortModule {
  constructor(index, kindText, actions) {
    this.index = index;
    this.name = 'IF' + index;
    this.actions = actions;
    this.heard = meterRow('heard', 'heard');
    this.said = meterRow('said', 'said');
    this.hearsWhat = el('span', { class: 'what', text: '–' });
    this.listenButton = el('button', {
      type: 'button', 'aria-pressed': 'false', title: 'play what ' + this.name + ' hears',
      onclick: () => actions.listen(this.listenButton.getAttribute('aria-pressed') === 'true' ? -1 : index),
    }, 'Listen');
    this.talkButton = el('button', {
      type: 'button', 'aria-pressed': 'false', title: 'the microphone talks as ' + this.name,
      onclick: () => actions.talk(this.talkButton.getAttribute('aria-pressed') === 'true' ? -1 : index),
    }, 'Talk');
    this.facts = el('div', { class: 'facts' });
    this.call = el('div', { class: 'call', role: 'status', hidden: '' });
    this.cut = el('div', { class: 'cut', role: 'status', hidden: '' });
    this.root = el('article', { class: 'port', id: 'port-' + index, tabindex: '0', 'aria-label': this.name });
    this.title = el('h3', {}, this.name, el('span', { class: 'kind', text: kindText }));
    this.recent = [];
  }

  common() {
    return [
      el('div', { class: 'hears' }, 'hears: ', this.hearsWhat),
      this.call,
      el('div', { class: 'meters' }, ...this.heard.nodes, ...this.said.nodes),
      el('div', { class: 'row' }, this.listenButton, this.talkButton),
      this.facts,
      this.cut,
    ];
  }

  // The newest frames' notes; painted ten times a second.
  note(n) {
    this.recent.push(n);
    if (this.recent.length > 5) this.recent.shift();
  }

  paint(tones) {
    if (this.recent.length === 0) return;
    const n = this.recent[this.recent.length - 1];
    const text = hearsText(n, tones);
    if (this.hearsWhat.textContent !== text) this.hearsWhat.textContent = text;
    this.root.dataset.hears = text;
    setMeter(this.heard, n.heardDb);
    setMeter(this.said, n.saidDb);
  }

  // What comes next on the call, and why ('' when nothing to say).
  setCall(text) {
    if (this.call.textContent === text) return;
    this.call.textContent = text;
    this.call.hidden = text === '';
    this.root.dataset.call = text;
  }

  setListening(on) {
    this.listenButton.setAttribute('aria-pressed', on ? 'true' : 'false');
  }

  setTalking(on) {
    this.talkButton.setAttribute('aria-pressed', on ? 'true' : 'false');
  }

  showFacts(p) {
    const ev = [];
    if (p.events & 1) ev.push('hook');
    if (p.events & 2) ev.push('dtmf');
    if (p.events & 4) ev.push('ring-trip');
    if (p.events & 8) ev.push('line');
    this.facts.textContent = 'events ' + (ev.length ? ev.join(',') : 'none') + ' · ' +
      p.connections + ' connection' + (p.connections === 1 ? '' : 's') +
      ' · card plays ' + (p.tone === 'none' ? 'no tone' : TONE_TEXT[p.tone] || p.tone);
    // What a fault statement (drop-all, device) did to the program's link.
    let cut = '';
    if (!p.device_open) cut = this.name + "'s device cannot be opened: k716 has no connection to " + this.name;
    else if (p.connections === 0) cut = 'k716 has no connection to ' + this.name;
    this.cut.textContent = cut;
    this.cut.hidden = cut === '';
    this.root.dataset.link = cut === '' ? 'up' : p.device_open ? 'none' : 'gone';
  }
}

export class PhoneModule extends PortModule {
  constructor(index, actions) {
    super(index, 'telephone (FXS)', actions);
    this.offHook = false;
    this.ringer = el('span', { class: 'ringer', text: 'quiet' });
    this.title.append(this.ringer);
    this.handset = el('button', { type: 'button', class: 'handset', onclick: () => this.toggleHandset() }, 'Lift handset');
    this.keys = new Map();
    const pad = el('div', { class: 'keypad', role: 'group', 'aria-label': this.name + ' keypad' });
    for (const k of KEYS) {
      const b = el('button', { type: 'button', onclick: () => this.press(k) }, k);
      this.keys.set(k, b);
      pad.append(b);
    }
    this.root.append(this.title, el('div', { class: 'row' }, this.handset), pad, ...this.common(),
      el('div', { class: 'keyhint', text: 'keys here: 0–9 * # A–D dial, H lifts or replaces' }));
    this.root.addEventListener('keydown', (e) => this.key(e));
  }

  toggleHandset() {
    this.actions.run((this.offHook ? 'replace ' : 'lift ') + this.name);
  }

  press(k) {
    const b = this.keys.get(k);
    b.classList.add('sounding');
    setTimeout(() => b.classList.remove('sounding'), 120);
    this.actions.run('dial ' + this.name + ' "' + k + '"');
  }

  key(e) {
    if (e.target.tagName === 'INPUT' || e.ctrlKey || e.metaKey || e.altKey) return;
    const k = e.key.length === 1 ? e.key.toUpperCase() : '';
    if (this.keys.has(k)) {
      e.preventDefault();
      if (this.offHook) this.press(k);
    } else if (k === 'H') {
      e.preventDefault();
      this.toggleHandset();
    }
  }

  state(p) {
    this.offHook = p.off_hook;
    this.handset.textContent = p.off_hook ? 'Replace handset' : 'Lift handset';
    this.handset.classList.toggle('off', p.off_hook);
    this.root.dataset.hook = p.off_hook ? 'off' : 'on';
    this.ringer.textContent = p.ringing ? 'ringing' : 'quiet';
    this.ringer.classList.toggle('ringing', p.ringing);
    this.root.dataset.ringing = p.ringing ? 'yes' : 'no';
    for (const b of this.keys.values()) b.disabled = !p.off_hook;
    this.showFacts(p);
  }
}

export class LineModule extends PortModule {
  constructor(index, actions) {
    super(index, 'public line (FXO)', actions);
    this.lineState = el('span', { class: 'line-state', text: 'idle' });
    this.ring = el('button', { type: 'button', onclick: () => actions.run('ring ' + this.name), title: 'an incoming call rings the line in the card\'s cadence' }, 'Ring');
    this.abandon = el('button', { type: 'button', onclick: () => actions.run('abandon ' + this.name), title: 'the caller gives up before the answer' }, 'Stop ringing');
    this.hangup = el('button', { type: 'button', onclick: () => actions.run('hangup ' + this.name), title: 'the far end hangs up' }, 'Far end hangs up');
    this.talk = el('button', { type: 'button', 'aria-pressed': 'false', onclick: () => this.toggleTalk(), title: 'the far end talks (its test signal, or the microphone)' }, 'Far end talks');
    this.digits = el('input', { type: 'text', maxlength: '32', placeholder: 'digits', 'aria-label': this.name + ' far end dials' });
    this.farDialButton = el('button', { type: 'submit' }, 'Far end dials');
    const form = el('form', { class: 'far-dial', onsubmit: (e) => { e.preventDefault(); this.farDial(); } },
      this.digits, this.farDialButton);
    this.farTalking = true;
    this.root.append(this.title, el('div', {}, 'line: ', this.lineState),
      el('div', { class: 'row' }, this.ring, this.abandon, this.hangup, this.talk), form, ...this.common());
  }

  toggleTalk() {
    this.actions.run('talk ' + this.name + (this.farTalking ? ' off' : ' on'));
  }

  farDial() {
    const d = this.digits.value.replace(/[^0-9*#A-Da-d]/g, '').toUpperCase();
    if (d) this.actions.run('far-dial ' + this.name + ' "' + d + '"');
    this.digits.value = '';
  }

  state(p) {
    this.lineState.textContent = p.line + (p.off_hook ? ' · port off-hook' : '');
    this.lineState.className = 'line-state ' + p.line;
    this.root.dataset.line = p.line;
    this.farTalking = p.far_end_talking;
    const connected = p.line === 'connected';
    // The far end talks and dials only on a call: pressed and enabled then.
    this.talk.setAttribute('aria-pressed', connected && p.far_end_talking ? 'true' : 'false');
    this.ring.disabled = p.line !== 'idle';
    this.abandon.disabled = p.line !== 'ringing';
    this.hangup.disabled = !connected;
    this.talk.disabled = !connected;
    this.digits.disabled = !connected;
    this.farDialButton.disabled = !connected;
    this.showFacts(p);
  }
}
