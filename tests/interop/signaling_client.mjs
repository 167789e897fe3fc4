// An independent signaling client on Node's crypto and the ws package: two devices log in
// to the server at the URL given, one forwards a signed message to the other, and a message
// to a device that is not connected comes back as "offline". Exits 0 and prints "OK" when
// the server behaved as the protocol says.
import { createHash, createPublicKey, generateKeyPairSync, randomUUID, sign, verify } from 'node:crypto';
import WebSocket from 'ws';

const url = process.argv[2];
if (!url) {
  console.error('usage: node signaling_client.mjs ws://host:port/path');
  process.exit(2);
}
const fail = (why) => {
  console.error(`FAIL ${why}`);
  process.exit(1);
};
setTimeout(() => fail('no result within 20 s'), 20000).unref();

const b64url = (bytes) => Buffer.from(bytes).toString('base64url');
const rawPublic = (key) => key.export({ format: 'der', type: 'spki' }).subarray(-32);
const base32 = (bytes) => {
  const alphabet = 'abcdefghijklmnopqrstuvwxyz234567';
  let bits = 0, value = 0, out = '';
  for (const byte of bytes) {
    value = (value << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      out += alphabet[(value >>> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += alphabet[(value << (5 - bits)) & 31];
  return out;
};

function makeDevice() {
  const signing = generateKeyPairSync('ed25519');
  const agreement = generateKeyPairSync('x25519');
  const signingRaw = rawPublic(signing.publicKey);
  const agreementRaw = rawPublic(agreement.publicKey);
  const id = base32(createHash('sha256').update(signingRaw).update(agreementRaw).digest().subarray(0, 16));
  return { signing, signingRaw, agreementRaw, id };
}

// Logs in and resolves with the open socket and a queue of the frames that follow.
function logIn(device) {
  return new Promise((resolve, reject) => {
    const socket = new WebSocket(url);
    const frames = [];
    const waiting = [];
    let state = 'challenge';
    socket.on('error', reject);
    socket.on('message', (data) => {
      const frame = JSON.parse(data.toString());
      if (state === 'challenge') {
        if (frame.type !== 'challenge') return reject(new Error(`expected a challenge, got ${frame.type}`));
        const signed = Buffer.concat([Buffer.from('zezudazudo-signal-v1:'), Buffer.from(frame.nonce, 'base64url')]);
        socket.send(JSON.stringify({
          type: 'hello', device: device.id, signing: b64url(device.signingRaw),
          agreement: b64url(device.agreementRaw), signature: b64url(sign(null, signed, device.signing.privateKey)),
        }));
        state = 'welcome';
      } else if (state === 'welcome') {
        if (frame.type !== 'welcome' || typeof frame.udpHost !== 'string' || !Number.isInteger(frame.udpPort)) {
          return reject(new Error(`not welcomed: ${JSON.stringify(frame)}`));
        }
        state = 'online';
        resolve({ socket, next: () => new Promise((r) => (frames.length ? r(frames.shift()) : waiting.push(r))) });
      } else if (waiting.length) {
        waiting.shift()(frame);
      } else {
        frames.push(frame);
      }
    });
  });
}

const alice = makeDevice();
const bob = makeDevice();
const a = await logIn(alice);
const b = await logIn(bob);

const message = {
  kind: 'offer', from: alice.id, to: bob.id, time: Date.now() / 1000, id: randomUUID().toUpperCase(), candidates: [],
};
const payload = Buffer.from(JSON.stringify(message));
const signature = sign(null, Buffer.concat([Buffer.from('zezudazudo-message-v1:'), payload]), alice.signing.privateKey);
const body = { payload: b64url(payload), signature: b64url(signature) };
a.socket.send(JSON.stringify({ type: 'send', to: bob.id, ref: message.id, body }));

const delivered = await b.next();
if (delivered.type !== 'message') fail(`expected a message, got ${JSON.stringify(delivered)}`);
if (delivered.from !== alice.id) fail(`the message came from ${delivered.from}, not ${alice.id}`);
if (delivered.body.payload !== body.payload || delivered.body.signature !== body.signature) fail('the body changed on the way');
const received = Buffer.from(delivered.body.payload, 'base64url');
const alicePublic = createPublicKey({ key: Buffer.concat([Buffer.from('302a300506032b6570032100', 'hex'), alice.signingRaw]), format: 'der', type: 'spki' });
if (!verify(null, Buffer.concat([Buffer.from('zezudazudo-message-v1:'), received]), alicePublic, Buffer.from(delivered.body.signature, 'base64url'))) {
  fail('the forwarded signature does not verify');
}

const absent = makeDevice();
const ref = randomUUID().toUpperCase();
a.socket.send(JSON.stringify({ type: 'send', to: absent.id, ref, body }));
const notice = await a.next();
if (notice.type !== 'error' || notice.code !== 'offline' || notice.ref !== ref) fail(`expected offline, got ${JSON.stringify(notice)}`);

console.log(`OK forwarded ${alice.id.slice(0, 6)} -> ${bob.id.slice(0, 6)}, offline for ${absent.id.slice(0, 6)}`);
a.socket.close(1000);
b.socket.close(1000);
