// The transport's rewriting of the commands that name the host's files, driven as the
// libraries and a browser drive it, with real files: uploads copied into the session's
// uploads, downloads redirected to a granted directory and moved to the one asked for,
// and what a hostile browser reports (a name that climbs out, a link to the user's file)
// never moving anything outside.
import assert from 'node:assert/strict';
import {
  existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, symlinkSync, writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { createFileHandover } from '../src/file_handover.js';
import { scratch } from './helpers.js';

/** @param {import('node:test').TestContext} t */
function session(t) {
  const { directory, remove } = scratch();
  t.after(remove);
  const uploads = join(directory, 'uploads');
  const downloads = join(directory, 'downloads');
  const home = join(directory, 'home');
  for (const made of [uploads, downloads, home]) mkdirSync(made);
  const granted = join(directory, 'granted');
  mkdirSync(granted);
  const handover = createFileHandover({
    uploads, downloads,
    grants: [{ path: uploads, writable: false }, { path: downloads, writable: true }, { path: granted, writable: true }],
  });
  return { handover, uploads, downloads, home, granted };
}

test('files given to a file input are copied into the uploads under their own names; one that cannot be read is ' +
  'answered with an error', async (t) => {
  const { handover, uploads, home } = session(t);
  mkdirSync(join(home, 'a'));
  mkdirSync(join(home, 'b'));
  writeFileSync(join(home, 'a', 'notes.txt'), 'first');
  writeFileSync(join(home, 'b', 'notes.txt'), 'second');
  const message = { id: 7, sessionId: 'S', method: 'DOM.setFileInputFiles', params: { objectId: 'o', files: [join(home, 'a', 'notes.txt'), join(home, 'b', 'notes.txt')] } };
  const step = /** @type {any} */ (await handover.outgoing(JSON.stringify(message)));
  const sent = JSON.parse(step.text);
  assert.equal(sent.id, 7);
  assert.equal(sent.sessionId, 'S');
  assert.deepEqual(sent.params.files.map((/** @type {string} */ path) => [path.startsWith(`${uploads}/`), path.endsWith('/notes.txt'),
    readFileSync(path, 'utf8')]), [[true, true, 'first'], [true, true, 'second']]);
  const missing = { ...message, params: { objectId: 'o', files: [join(home, 'nonexistent')] } };
  const refused = /** @type {any} */ (await handover.outgoing(JSON.stringify(missing)));
  assert.equal(refused.answer.id, 7);
  assert.match(refused.answer.error.message, /could not hand the files to the browser/);
  assert.equal(handover.outgoing(JSON.stringify({ id: 8, method: 'Page.navigate', params: { url: 'about:blank' } })), null);
});

test('downloads to a directory the browser was not granted are saved in the session\'s downloads and moved on ' +
  'completion; what a hostile browser reports moves nothing outside', async (t) => {
  const { handover, downloads, home, granted } = session(t);
  const asked = join(home, 'Downloads');
  // A granted directory stays as it is.
  const direct = { id: 1, method: 'Browser.setDownloadBehavior', params: { behavior: 'allow', downloadPath: granted } };
  assert.deepEqual(JSON.parse(/** @type {any} */ (await handover.outgoing(JSON.stringify(direct))).text), direct);
  const message = { id: 2, method: 'Browser.setDownloadBehavior', params: { behavior: 'allow', downloadPath: asked } };
  const sent = JSON.parse(/** @type {any} */ (await handover.outgoing(JSON.stringify(message))).text);
  const real = sent.params.downloadPath;
  assert.ok(real.startsWith(`${downloads}/saved-`) && sent.params.eventsEnabled === true);

  const secret = join(home, 'id_ed25519');
  writeFileSync(secret, 'the key');
  /** Reports a download's start and end, as the browser would, and waits for the step. */
  const report = async (/** @type {string} */ guid, /** @type {string} */ suggestedFilename) => {
    const begin = handover.incoming(JSON.stringify({ method: 'Browser.downloadWillBegin', params: { guid, suggestedFilename } }));
    const done = handover.incoming(JSON.stringify({ method: 'Browser.downloadProgress', params: { guid, state: 'completed' } }));
    await done?.ready;
    return [begin?.drop, done?.drop];
  };
  writeFileSync(join(real, 'report.txt'), 'one');
  // The client did not ask for the events: they are not handed on.
  assert.deepEqual(await report('g1', 'report.txt'), [true, true]);
  writeFileSync(join(real, 'report.txt'), 'two');
  await report('g2', 'report.txt');
  assert.deepEqual(readdirSync(asked).sort(), ['report (1).txt', 'report.txt']);
  assert.equal(readFileSync(join(asked, 'report (1).txt'), 'utf8'), 'two');

  // A link to the user's file, and names that climb out of the directories.
  symlinkSync(secret, join(real, 'key.txt'));
  await report('g3', 'key.txt');
  writeFileSync(join(home, 'victim'), 'kept');
  for (const name of ['../victim', '..', '../../home/victim']) await report(`g-${name}`, name);
  assert.deepEqual(readdirSync(asked).sort(), ['report (1).txt', 'report.txt']);
  assert.equal(readFileSync(join(home, 'victim'), 'utf8'), 'kept');
  assert.ok(existsSync(secret));
});

const otherDevice = existsSync('/dev/shm') && statSync('/dev/shm').dev !== statSync(tmpdir()).dev;

test('a download asked for on another file system is copied there from the file itself, never through a link',
  { skip: !otherDevice && 'no second file system (/dev/shm) here' }, async (t) => {
  const { handover, home } = session(t);
  const asked = mkdtempSync('/dev/shm/cordwell-downloads-');
  t.after(() => rmSync(asked, { recursive: true, force: true }));
  const message = { id: 1, method: 'Browser.setDownloadBehavior', params: { behavior: 'allowAndName', downloadPath: asked, eventsEnabled: true } };
  const real = JSON.parse(/** @type {any} */ (await handover.outgoing(JSON.stringify(message))).text).params.downloadPath;
  const report = async (/** @type {string} */ guid) => {
    handover.incoming(JSON.stringify({ method: 'Browser.downloadWillBegin', params: { guid, suggestedFilename: 'x' } }));
    const done = handover.incoming(JSON.stringify({ method: 'Browser.downloadProgress', params: { guid, state: 'completed' } }));
    assert.equal(done?.drop, false);
    await done?.ready;
  };
  writeFileSync(join(real, 'guid-1'), 'the download');
  await report('guid-1');
  assert.equal(readFileSync(join(asked, 'guid-1'), 'utf8'), 'the download');
  assert.ok(!existsSync(join(real, 'guid-1')));
  writeFileSync(join(home, 'secret'), 'the key');
  symlinkSync(join(home, 'secret'), join(real, 'guid-2'));
  await report('guid-2');
  assert.deepEqual(readdirSync(asked), ['guid-1']);
});
