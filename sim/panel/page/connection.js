// The panel's socket to dravix-sim: JSON text messages both ways, binary
// frames of the card's audio in, microphone audio out. It opens at
// <the page's path>/ws (the token is in the path) and opens again after a
// loss, a little later each time.

export class Connection {
  // handlers: open(), close(text), message(object), frame(ArrayBuffer)
  constructor(handlers) {
    this.handlers = handlers;
    this.ws = null;
    this.retryMs = 500;
    this.everOpen = false;
    this.refusal = null; // why dravix-sim refused the socket, when it said
  }

  url() {
    const u = new URL('ws', location.href);
    u.protocol = location.protocol === 'https:' ? 'wss:' : 'ws:';
    u.search = '';
    u.hash = '';
    return u.href;
  }

  connect() {
    const ws = new WebSocket(this.url());
    ws.binaryType = 'arraybuffer';
    this.ws = ws;
    ws.onopen = () => {
      this.retryMs = 500;
      this.refusal = null;
      this.everOpen = true;
      this.handlers.open();
    };
    ws.onmessage = (e) => {
      if (typeof e.data === 'string') {
        let m;
        try {
          m = JSON.parse(e.data);
        } catch (err) {
          this.handlers.close('a message from dravix-sim that is not JSON: ' + err);
          return;
        }
        this.handlers.message(m);
      } else {
        this.handlers.frame(e.data);
      }
    };
    ws.onclose = (e) => {
      if (this.ws !== ws) return;
      this.ws = null;
      this.handlers.close(this.refusal || closeText(e, this.everOpen));
      setTimeout(() => this.connect(), this.retryMs);
      this.retryMs = Math.min(this.retryMs * 2, 5000);
      // A browser does not show why an upgrade was refused: a plain request
      // for the socket's URL is told (503 when the panels are all taken).
      if (e.code === 1006) this.askWhy();
    };
  }

  async askWhy() {
    try {
      const r = await fetch(this.httpUrl(), { cache: 'no-store' });
      const text = r.status === 503 ? (await r.text()).trim() : null;
      this.refusal = text;
      if (text && !this.isOpen()) this.handlers.close(text);
    } catch (err) {
      // dravix-sim cannot be reached: what closeText said stands.
    }
  }

  httpUrl() {
    const u = new URL('ws', location.href);
    u.search = '';
    u.hash = '';
    return u.href;
  }

  isOpen() {
    return this.ws !== null && this.ws.readyState === WebSocket.OPEN;
  }

  send(object) {
    if (this.isOpen()) this.ws.send(JSON.stringify(object));
  }

  // Sent as it is: tests use it to send what a page would not.
  sendRaw(data) {
    if (this.isOpen()) this.ws.send(data);
  }
}

function closeText(e, everOpen) {
  switch (e.code) {
    case 1009:
      return 'closed by dravix-sim: a message was too big';
    case 1000:
    case 1001:
      return 'dravix-sim closed the panel';
    default:
      return everOpen ? 'lost dravix-sim (it stopped, or this page read too slowly)'
                      : 'cannot reach dravix-sim (stopped, or this URL is not the one it printed)';
  }
}
