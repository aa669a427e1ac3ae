import assert from 'node:assert/strict';
import { existsSync, statSync } from 'node:fs';
import { connect } from 'node:net';
import { test } from 'node:test';
import { openDataPipe } from '../src/index.js';

/**
 * Connects to the pipe as the root agent does and writes `bytes`; resolves once the
 * connection has closed (from either side) or after the write when it stays open.
 * @param {string} path
 * @param {Buffer} bytes
 */
function connectAndWrite(path, bytes) {
  const socket = connect(path);
  socket.on('error', () => {});
  const closed = new Promise((resolve) => socket.once('close', resolve));
  socket.write(bytes);
  return { socket, closed };
}

test('data pipe: private directory, listener at cdp.sock, a 32-byte token', async (t) => {
  const pipe = await openDataPipe();
  t.after(() => pipe.close());
  assert.ok(pipe.path.endsWith('/cdp.sock'));
  assert.equal(statSync(pipe.directory).mode & 0o777, 0o700);
  assert.ok(statSync(pipe.path).isSocket());
  assert.equal(Buffer.from(pipe.tokenBase64, 'base64').length, 32);
  const other = await openDataPipe();
  assert.notEqual(other.tokenBase64, pipe.tokenBase64);
  await other.close();
});

test('data pipe: a wrong token is dropped, the right one is accepted once', async (t) => {
  const pipe = await openDataPipe();
  t.after(() => pipe.close());
  /** @type {Buffer[]} */
  const received = [];
  pipe.on('data', (chunk) => received.push(chunk));

  const intruder = connectAndWrite(pipe.path, Buffer.concat([Buffer.alloc(32, 7), Buffer.from('forged')]));
  await intruder.closed;
  assert.equal(pipe.connected, false);

  const token = Buffer.from(pipe.tokenBase64, 'base64');
  const connected = new Promise((resolve) => pipe.once('connect', resolve));
  // The token split across writes, with output right behind it.
  const agent = connectAndWrite(pipe.path, token.subarray(0, 5));
  agent.socket.write(Buffer.concat([token.subarray(5), Buffer.from('first')]));
  await connected;
  agent.socket.write('second');
  const ended = new Promise((resolve) => pipe.once('end', resolve));
  agent.socket.end();
  await ended;
  assert.equal(Buffer.concat(received).toString(), 'firstsecond');

  // No second connection once one is taken: the listener is gone.
  assert.equal(existsSync(pipe.path), false);
  await assert.rejects(new Promise((resolve, reject) => {
    const late = connect(pipe.path);
    late.once('connect', () => { late.destroy(); resolve(undefined); });
    late.once('error', reject);
  }));
});

test('data pipe: close removes the listener and the directory, with a connection open', async () => {
  const pipe = await openDataPipe();
  const connected = new Promise((resolve) => pipe.once('connect', resolve));
  const agent = connectAndWrite(pipe.path, Buffer.from(pipe.tokenBase64, 'base64'));
  await connected;
  await pipe.close();
  await agent.closed;
  assert.equal(existsSync(pipe.directory), false);
});
