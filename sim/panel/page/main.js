// The front panel of the emulated card: builds the card's face from what
// dravix-sim says first (hello), then follows the card as it happens (state,
// log, console, frames) and turns every button into a statement of the
// scenario language. `window.panel` holds what the page knows, for a person
// at the browser's console and for the browser tests.

import { HangUps } from './calls.js';
import { Connection } from './connection.js';
import { Lanes } from './lanes.js';
import { Listener } from './listen.js';
import { Logs } from './logs.js';
import { LineModule, PhoneModule } from './ports.js';
import { Talker } from './talk.js';

const logs = new Logs();
const lanes = new Lanes(document.getElementById('lanes'), document.getElementById('lanes-legend'));
const listener = new Listener();
const hangUps = new HangUps();
const statusBox = document.getElementById('status');
const recordBox = document.getElementById('record');
const recordDir = document.getElementById('record-dir');
const statement = document.getElementById('statement');

let modules = [];
let tones = ['none', 'dial', 'busy', 'ringback', 'congestion'];
let nextId = 1;
const pending = new Map();
const history = [];
let historyAt = 0;

const panel = {
  hello: null,
  state: null,
  frames: 0,
  lastFrame: -1,
  results: [],
  seen: {}, // the last message of each kind from dravix-sim
  errors: logs.errors,
  lanes,
  listening: -1,
  talking: -1,
  echoCancellation: false,
  listener,
  talker: null,
  run,
  listen,
  talk,
};
window.panel = panel;

const conn = new Connection({ open, close, message, frame });
panel.connection = conn;
panel.talker = new Talker((buffer) => conn.sendRaw(buffer));

function run(text) {
  if (!conn.isOpen()) {
    logs.error('not connected to dravix-sim: "' + text + '" not run');
    return;
  }
  const id = nextId++;
  pending.set(id, text);
  conn.send({ op: 'run', text, id });
}

async function listen(port) {
  try {
    if (port >= 0) await listener.start();
  } catch (e) {
    logs.error('cannot play audio: ' + e);
    return;
  }
  panel.listening = port;
  listener.listen(port);
  conn.send({ op: 'listen', port: port >= 0 ? port : null });
  modules.forEach((m, i) => m.setListening(i === port));
}

async function talk(port) {
  if (port >= 0) {
    try {
      await panel.talker.start(port, panel.echoCancellation);
    } catch (e) {
      logs.error('cannot use the microphone: ' + e);
      return;
    }
  } else {
    panel.talker.stop();
  }
  panel.talking = port;
  modules.forEach((m, i) => m.setTalking(i === port));
}

function open() {
  statusBox.textContent = 'connected';
  statusBox.className = 'status up';
  if (panel.listening >= 0) conn.send({ op: 'listen', port: panel.listening });
}

function mib(bytes) {
  return (bytes / 1048576).toFixed(1) + ' MiB';
}

function close(text) {
  statusBox.textContent = text;
  statusBox.className = 'status down';
}

function build(hello) {
  const ports = document.getElementById('ports');
  const actions = { run, listen, talk };
  modules = hello.ports.map((kind, i) => (kind === 'FXS' ? new PhoneModule(i, actions) : new LineModule(i, actions)));
  ports.replaceChildren(...modules.map((m) => m.root));
}

function message(m) {
  panel.seen[m.t] = m;
  switch (m.t) {
    case 'hello':
      if (!panel.hello || panel.hello.ports.join() !== m.ports.join()) build(m);
      panel.hello = m;
      tones = m.tones;
      lanes.hello(m);
      hangUps.hello(m.ports);
      document.querySelector('.console-box').hidden = !m.console;
      break;
    case 'state':
      panel.state = m;
      m.ports.forEach((p, i) => modules[i] && modules[i].state(p));
      lanes.state(m.card_ms, m.ports);
      hangUps.state(m.ports);
      modules.forEach((mod, i) => mod.setCall(hangUps.text(i)));
      logs.showRunning(m.running.trim(), m.queued);
      recordBox.checked = m.recording !== '';
      recordDir.textContent = m.recording + (m.recorded_bytes > 0 || m.recording !== ''
        ? ' · ' + mib(m.recorded_bytes) + ' of ' + mib(m.max_recorded_bytes) + ' recorded' : '');
      recordDir.title = m.recording;
      break;
    case 'log':
      logs.addLog(m.lines, m.from);
      break;
    case 'events':
      lanes.events(m.commands, m.digits);
      hangUps.commands(m.commands);
      modules.forEach((mod, i) => mod.setCall(hangUps.text(i)));
      break;
    case 'console':
      logs.addConsole(m.lines);
      break;
    case 'result': {
      const text = pending.get(m.id) || '?';
      pending.delete(m.id);
      panel.results.push({ statement: text, ok: m.ok, text: m.text });
      if (panel.results.length > 200) panel.results.shift();
      logs.result(text, m.ok, m.text);
      if (!m.ok) logs.error(text + ': ' + m.text);
      break;
    }
    case 'error':
      logs.error('dravix-sim: ' + m.text);
      break;
    default:
      logs.error('an unknown message from dravix-sim: ' + m.t);
  }
}

// A binary frame (messages.h in dravix-sim says its layout; the hello its
// sizes).
function frame(buffer) {
  const h = panel.hello;
  if (!h) return;
  const header = h.frame_header_bytes;
  const v = new DataView(buffer);
  if (buffer.byteLength < header || v.getUint8(0) !== h.frame_type) return;
  const port = v.getUint8(1);
  const n = v.getUint16(2, true);
  const index = v.getUint32(4, true);
  const cardMs = v.getFloat64(8, true);
  const notes = [];
  for (let p = 0; p < h.ports.length; p++) {
    const o = h.frame_notes_at + h.frame_note_bytes * p;
    notes.push({
      toneBits: v.getUint8(o),
      heardDb: v.getInt8(o + 1),
      saidDb: v.getInt8(o + 2),
      generator: v.getUint8(o + 3),
      voiceFrom: v.getInt8(o + 4),
      voiceExact: v.getUint8(o + 5) === 1,
      voiceSaid: h.said_kinds[v.getUint8(o + 6)] || 'unknown',
    });
  }
  panel.frames++;
  panel.lastFrame = index;
  panel.lastNotes = notes;
  modules.forEach((m, i) => m.note(notes[i], tones));
  lanes.frame(index, notes);
  hangUps.frame(index, notes);
  const samples = n > 0 && port === panel.listening && buffer.byteLength >= header + 2 * n
    ? new Int16Array(buffer.slice(header, header + 2 * n)) : null;
  listener.frame(index, cardMs, samples);
}

// What changes every frame is painted ten times a second.
setInterval(() => {
  modules.forEach((m) => m.paint(tones));
  if (panel.lastFrame >= 0 && panel.hello) {
    const seconds = (panel.lastFrame * panel.hello.frame_ms) / 1000;
    document.getElementById('card-time').textContent = 'card ' + seconds.toFixed(1) + ' s';
  }
  const d = listener.delay();
  document.getElementById('latency').textContent = d === null ? 'delay –' : 'delay ' + Math.round(d) + ' ms';
}, 100);

recordBox.addEventListener('change', () => {
  const want = recordBox.checked;
  recordBox.checked = !want;  // until the card says so
  run(want ? 'record on' : 'record off');
});

document.getElementById('statement-form').addEventListener('submit', (e) => {
  e.preventDefault();
  const text = statement.value.trim();
  if (!text) return;
  history.push(text);
  historyAt = history.length;
  statement.value = '';
  run(text);
});
statement.addEventListener('keydown', (e) => {
  if (e.key === 'ArrowUp' && historyAt > 0) {
    statement.value = history[--historyAt];
    e.preventDefault();
  } else if (e.key === 'ArrowDown' && historyAt < history.length) {
    statement.value = ++historyAt < history.length ? history[historyAt] : '';
    e.preventDefault();
  }
});
document.getElementById('echo').addEventListener('change', (e) => {
  panel.echoCancellation = e.target.checked;  // from the next Talk on
  if (panel.talking >= 0) {
    const port = panel.talking;
    panel.talker.stop();
    talk(port);
  }
});
document.getElementById('cancel').addEventListener('click', () => conn.send({ op: 'cancel' }));

conn.connect();
