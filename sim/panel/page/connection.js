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
      this.handlers.close(closeText(e, this.everOpen));
      setTimeout(() => this.connect(), this.retryMs);
      this.retryMs = Math.min(this.retryMs * 2, 5000);
    };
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
