// The text on the page: the card's log with the statements' timeline, the
// switch's console (k716's output), the statement box with its results,
// and the error bar. Each keeps its newest lines only.

const KEEP = 1500;

function append(pre, lines, classes) {
  const stick = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
  const frag = document.createDocumentFragment();
  lines.forEach((line, i) => {
    const s = document.createElement('span');
    if (classes && classes[i]) s.className = classes[i];
    s.textContent = line + '\n';
    frag.append(s);
  });
  pre.append(frag);
  while (pre.childElementCount > KEEP) pre.firstElementChild.remove();
  if (stick) pre.scrollTop = pre.scrollHeight;
}

export class Logs {
  constructor() {
    this.log = document.getElementById('log');
    this.console = document.getElementById('console');
    this.results = document.getElementById('results');
    this.running = document.getElementById('running');
    this.errorBox = document.getElementById('error');
    this.errorText = document.getElementById('error-text');
    this.errors = [];
    document.getElementById('error-close').addEventListener('click', () => {
      this.errorBox.hidden = true;
    });
  }

  // from[i]: "card", "timeline" or "panel"
  addLog(lines, from) {
    append(this.log, lines, from);
  }

  addConsole(lines) {
    append(this.console, lines);
  }

  // A statement run from the box (or a button), and how it went.
  result(statement, ok, text) {
    const lines = [(ok ? '✓ ' : '✗ ') + statement];
    if (text) lines.push(...text.split('\n').map((l) => '  ' + l));
    append(this.results, lines, lines.map(() => (ok ? 'ok' : 'bad')));
  }

  showRunning(running, queued) {
    this.running.textContent = running ? 'running: ' + running + (queued ? ' (' + queued + ' waiting)' : '') : '';
  }

  error(text) {
    this.errors.push(text);
    if (this.errors.length > 50) this.errors.shift();
    this.errorText.textContent = text;
    this.errorBox.hidden = false;
  }
}
