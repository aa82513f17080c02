'use strict';
// A stand-in for the push-messaging connection server: XMPP over TLS on the loopback (or in a
// test's network namespace), SASL PLAIN, resource binding, then JSON inside "gcm" elements of
// "google:mobile:data": it acks each data message, sends a delivery receipt when one is asked
// for, nacks tokens it is told are unknown, and announces CONNECTION_DRAINING when told to.
//
//   node standin.js --cert server.pem --key server.key [--port 0] [--host 127.0.0.1]
//        [--sender 123456789012] [--server-key-file key.txt] [--domain fcm.googleapis.com]
//        [--drain-after N] [--break-after C:N] [--unknown-token T]... [--no-receipts]
//
// It writes one line per event on standard output: "EVENT <name> <json>". The first is
// "EVENT listening {"port":N}". Lines on standard input are commands (JSON objects):
//   {"cmd":"upstream","token":T,"data":BASE64,"category":C}   a device's own message
//   {"cmd":"upstream-raw","token":T,"json":{...}}             any upstream JSON
//   {"cmd":"drain"}        CONNECTION_DRAINING on the newest connection, closed 300 ms later
//   {"cmd":"break"}        the newest connection is cut without a word
//   {"cmd":"raw","text":S} S is written as it is on the newest connection
//
// Data messages are told apart by "message_id": one seen before is acked again but is not
// delivered twice ("EVENT delivered" comes once per identifier, "EVENT duplicate" after).
// --drain-after N drains the connection that carries the N-th data message (counted over the
// run) after acking it; --break-after C:N cuts the C-th connection (counted over the run) when
// it carries its own N-th data message, before acking that message.

const fs = require('fs');
const tls = require('tls');
const readline = require('readline');
const LtxParser = require('ltx/lib/parsers/ltx.js');
const Element = require('ltx/lib/Element.js');

const STREAMS_NS = 'http://etherx.jabber.org/streams';
const SASL_NS = 'urn:ietf:params:xml:ns:xmpp-sasl';
const BIND_NS = 'urn:ietf:params:xml:ns:xmpp-bind';
const GCM_NS = 'google:mobile:data';

function parseArgs(argv) {
  const options = {
    host: '127.0.0.1', port: 0, sender: '123456789012', serverKey: 'stand-in-server-key',
    domain: 'fcm.googleapis.com', drainAfter: 0, breakConnection: 0, breakAfter: 0, unknownTokens: new Set(), receipts: true,
  };
  for (let i = 2; i < argv.length; ++i) {
    const name = argv[i];
    const value = argv[i + 1];
    switch (name) {
      case '--cert': options.cert = value; ++i; break;
      case '--key': options.key = value; ++i; break;
      case '--host': options.host = value; ++i; break;
      case '--port': options.port = Number(value); ++i; break;
      case '--sender': options.sender = value; ++i; break;
      case '--server-key-file': options.serverKey = fs.readFileSync(value, 'utf8').trim(); ++i; break;
      case '--domain': options.domain = value; ++i; break;
      case '--drain-after': options.drainAfter = Number(value); ++i; break;
      case '--break-after': {
        const [connection, count] = value.split(':');
        options.breakConnection = Number(connection);
        options.breakAfter = Number(count);
        ++i;
        break;
      }
      case '--unknown-token': options.unknownTokens.add(value); ++i; break;
      case '--no-receipts': options.receipts = false; break;
      default: throw new Error('unknown option ' + name);
    }
  }
  if (!options.cert || !options.key) throw new Error('--cert and --key are needed');
  return options;
}

const options = parseArgs(process.argv);

function event(name, fields) {
  process.stdout.write('EVENT ' + name + ' ' + JSON.stringify(fields || {}) + '\n');
}

function escapeText(text) {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

function gcmStanza(object) {
  return '<message id=""><gcm xmlns="' + GCM_NS + '">' + escapeText(JSON.stringify(object)) + '</gcm></message>';
}

let connectionCount = 0;
let dataMessageCount = 0;
const connections = [];
const delivered = new Set();
let upstreamCount = 0;

class Connection {
  constructor(socket) {
    this.id = ++connectionCount;
    this.socket = socket;
    this.authenticated = false;
    this.bound = false;
    this.draining = false;
    this.closed = false;
    this.dataMessages = 0;
    this.resetParser();
    socket.on('data', (data) => {
      try {
        this.parser.write(data.toString('utf8'));
      } catch (e) {
        this.fail('parse exception: ' + e.message);
      }
    });
    socket.on('error', (e) => event('socket-error', { connection: this.id, error: e.message }));
    socket.on('close', () => {
      this.closed = true;
      const index = connections.indexOf(this);
      if (index >= 0) connections.splice(index, 1);
      event('closed', { connection: this.id });
    });
  }

  resetParser() {
    this.depth = 0;
    this.element = null;
    this.parser = new LtxParser();
    this.parser.on('startElement', (name, attrs) => this.onStart(name, attrs));
    this.parser.on('endElement', (name) => this.onEnd(name));
    this.parser.on('text', (text) => {
      if (this.element) this.element.t(text);
    });
    this.parser.on('error', (e) => this.fail('XML error: ' + e.message));
  }

  fail(reason) {
    event('protocol-error', { connection: this.id, reason });
    this.send('<stream:error><not-well-formed xmlns="urn:ietf:params:xml:ns:xmpp-streams"/></stream:error></stream:stream>');
    this.socket.end();
  }

  send(text) {
    if (!this.closed) this.socket.write(text);
  }

  onStart(name, attrs) {
    if (this.depth === 0) {
      if (name !== 'stream:stream' || attrs['xmlns:stream'] !== STREAMS_NS) {
        this.fail('not a stream header: ' + name);
        return;
      }
      ++this.depth;
      this.onStreamHeader(attrs);
      return;
    }
    const child = new Element(name, attrs);
    this.element = this.element ? this.element.cnode(child) : child;
    ++this.depth;
  }

  onEnd(name) {
    --this.depth;
    if (this.depth === 0) {
      event('stream-end', { connection: this.id });
      this.send('</stream:stream>');
      this.socket.end();
      return;
    }
    if (!this.element) return;
    if (this.element.parent) {
      this.element = this.element.parent;
      return;
    }
    const stanza = this.element;
    this.element = null;
    this.onStanza(stanza);
  }

  onStreamHeader(attrs) {
    event('stream', { connection: this.id, to: attrs.to || '', version: attrs.version || '',
      xmlns: attrs.xmlns || '', authenticated: this.authenticated });
    const header = '<stream:stream from="' + options.domain + '" id="standin-' + this.id +
      '" version="1.0" xmlns:stream="' + STREAMS_NS + '" xmlns="jabber:client">';
    if (!this.authenticated) {
      this.send(header + '<stream:features><mechanisms xmlns="' + SASL_NS + '">' +
        '<mechanism>X-OAUTH2</mechanism><mechanism>X-GOOGLE-TOKEN</mechanism><mechanism>PLAIN</mechanism>' +
        '</mechanisms></stream:features>');
    } else {
      this.send(header + '<stream:features><bind xmlns="' + BIND_NS + '"/>' +
        '<session xmlns="urn:ietf:params:xml:ns:xmpp-session"/></stream:features>');
    }
  }

  onStanza(stanza) {
    if (!this.authenticated) {
      if (stanza.name !== 'auth' || stanza.attrs.xmlns !== SASL_NS || stanza.attrs.mechanism !== 'PLAIN') {
        this.fail('expected SASL PLAIN auth, got ' + stanza.toString());
        return;
      }
      const plain = Buffer.from(stanza.getText(), 'base64').toString('utf8');
      const parts = plain.split('\0');
      const identity = parts.length === 3 ? parts[1] : '';
      const accepted = parts.length === 3 && parts[0] === '' &&
        identity === options.sender + '@' + options.domain && parts[2] === options.serverKey;
      event('auth', { connection: this.id, identity, accepted, keyLength: parts.length === 3 ? parts[2].length : -1 });
      if (accepted) {
        this.authenticated = true;
        this.send('<success xmlns="' + SASL_NS + '"/>');
        // The client opens a new stream on the same connection.
        this.resetParser();
      } else {
        this.send('<failure xmlns="' + SASL_NS + '"><not-authorized/></failure></stream:stream>');
        this.socket.end();
      }
      return;
    }
    if (!this.bound) {
      const bind = stanza.getChild('bind', BIND_NS);
      if (stanza.name !== 'iq' || stanza.attrs.type !== 'set' || !bind) {
        this.fail('expected a bind request, got ' + stanza.toString());
        return;
      }
      this.bound = true;
      event('bound', { connection: this.id });
      const idAttribute = stanza.attrs.id !== undefined ? ' id="' + stanza.attrs.id + '"' : '';
      this.send('<iq' + idAttribute + ' type="result"><bind xmlns="' + BIND_NS + '"><jid>' + options.sender + '@' +
        options.domain + '/standin' + this.id + '</jid></bind></iq>');
      return;
    }
    if (stanza.name !== 'message') {
      event('ignored', { connection: this.id, stanza: stanza.toString() });
      return;
    }
    const gcm = stanza.getChild('gcm', GCM_NS);
    if (!gcm) {
      this.fail('a message without gcm: ' + stanza.toString());
      return;
    }
    let json;
    try {
      json = JSON.parse(gcm.getText());
    } catch (e) {
      this.fail('gcm text is not JSON: ' + gcm.getText());
      return;
    }
    if (json.message_type === 'ack' || json.message_type === 'nack') {
      event('client-' + json.message_type, { connection: this.id, to: json.to, message_id: json.message_id });
      return;
    }
    this.onDataMessage(json);
  }

  onDataMessage(json) {
    const number = ++dataMessageCount;
    const own = ++this.dataMessages;
    const payload = json.data && typeof json.data.data === 'string' ? json.data.data : null;
    event('downstream', { connection: this.id, number, to: json.to, message_id: json.message_id,
      priority: json.priority, time_to_live: json.time_to_live,
      delivery_receipt_requested: json.delivery_receipt_requested, data: payload });
    if (typeof json.to !== 'string' || typeof json.message_id !== 'string' || json.message_id === '') {
      this.send(gcmStanza({ message_type: 'nack', message_id: json.message_id || '', from: json.to || '',
        error: 'INVALID_JSON', error_description: 'missing to or message_id' }));
      return;
    }
    if (options.breakAfter > 0 && this.id === options.breakConnection && own === options.breakAfter) {
      event('break', { connection: this.id, message_id: json.message_id });
      this.socket.destroy();
      return;
    }
    if (this.draining) {
      this.send(gcmStanza({ message_type: 'nack', message_id: json.message_id, from: json.to,
        error: 'CONNECTION_DRAINING', error_description: 'Connection is draining' }));
      return;
    }
    if (options.unknownTokens.has(json.to)) {
      this.send(gcmStanza({ message_type: 'nack', message_id: json.message_id, from: json.to,
        error: 'DEVICE_UNREGISTERED', error_description: 'Unknown registration token' }));
      return;
    }
    if (delivered.has(json.message_id)) {
      event('duplicate', { connection: this.id, message_id: json.message_id });
    } else {
      delivered.add(json.message_id);
      event('delivered', { connection: this.id, to: json.to, message_id: json.message_id, data: payload });
    }
    this.send(gcmStanza({ from: json.to, message_id: json.message_id, message_type: 'ack' }));
    if (options.receipts && json.delivery_receipt_requested === true) {
      this.send(gcmStanza({ category: 'com.example.monitor', data: { message_status: 'MESSAGE_SENT_TO_DEVICE',
        original_message_id: json.message_id, device_registration_id: json.to },
      message_id: 'dr2:' + json.message_id, message_type: 'receipt', from: 'gcm.googleapis.com' }));
    }
    if (options.drainAfter > 0 && number === options.drainAfter) this.drain();
  }

  drain() {
    if (this.draining || this.closed) return;
    this.draining = true;
    event('draining', { connection: this.id });
    this.send(gcmStanza({ message_type: 'control', control_type: 'CONNECTION_DRAINING' }));
    setTimeout(() => {
      this.send('</stream:stream>');
      this.socket.end();
    }, 300);
  }
}

function newest() {
  for (let i = connections.length - 1; i >= 0; --i)
    if (connections[i].bound && !connections[i].draining) return connections[i];
  return connections.length ? connections[connections.length - 1] : null;
}

const server = tls.createServer({
  key: fs.readFileSync(options.key),
  cert: fs.readFileSync(options.cert),
  // The client speaks TLS 1.0 with RSA key exchange.
  minVersion: 'TLSv1',
  ciphers: 'AES256-SHA:AES128-SHA:DES-CBC3-SHA:DEFAULT:@SECLEVEL=0',
}, (socket) => {
  const connection = new Connection(socket);
  connections.push(connection);
  event('connection', { connection: connection.id, protocol: socket.getProtocol(),
    cipher: socket.getCipher() ? socket.getCipher().name : '' });
});
server.on('tlsClientError', (e) => event('tls-error', { error: e.message }));

server.listen(options.port, options.host, () => {
  event('listening', { port: server.address().port });
});

const input = readline.createInterface({ input: process.stdin });
input.on('line', (line) => {
  if (!line.trim()) return;
  let command;
  try {
    command = JSON.parse(line);
  } catch (e) {
    event('bad-command', { line });
    return;
  }
  const target = newest();
  if (!target) {
    event('no-connection', { cmd: command.cmd });
    return;
  }
  switch (command.cmd) {
    case 'upstream':
      target.send(gcmStanza({ category: command.category, data: { data: command.data },
        message_id: 'up-' + (++upstreamCount), from: command.token }));
      break;
    case 'upstream-raw':
      target.send(gcmStanza(Object.assign({ from: command.token }, command.json)));
      break;
    case 'drain':
      target.drain();
      break;
    case 'break':
      event('break', { connection: target.id });
      target.socket.destroy();
      break;
    case 'raw':
      target.send(command.text);
      break;
    default:
      event('bad-command', { line });
      return;
  }
  event('done', { cmd: command.cmd, connection: target.id });
});
input.on('close', () => process.exit(0));
