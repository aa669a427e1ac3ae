// Where the host library keeps each session's scratch: one private directory of this
// user's in the temporary directory, checked before every use, and what the browser is
// given of this process's environment.
import assert from 'node:assert/strict';
import { chmodSync, chownSync, lstatSync, mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { browserEnvironment } from '../src/dropin.js';
import { makeSessionScratch, privateParent } from '../src/scratch.js';

/**
 * Runs `body` with TMPDIR pointing at a fresh directory.
 * @param {import('node:test').TestContext} t
 */
function freshTemporary(t) {
  const directory = mkdtempSync(join(tmpdir(), 'cordwell-scratch-test-'));
  const before = process.env.TMPDIR;
  process.env.TMPDIR = directory;
  t.after(() => {
    if (before === undefined) delete process.env.TMPDIR;
    else process.env.TMPDIR = before;
    rmSync(directory, { recursive: true, force: true });
  });
  return { directory, parent: join(directory, `cordwell-host-${process.getuid?.()}`) };
}

test('the private parent is made 0700, narrowed back to 0700 when opened up, and refused as a link or a file', async (t) => {
  const { directory, parent } = freshTemporary(t);
  assert.equal(privateParent(), parent);
  assert.equal(lstatSync(parent).mode & 0o777, 0o700);
  chmodSync(parent, 0o755);
  privateParent();
  assert.equal(lstatSync(parent).mode & 0o777, 0o700);
  const session = await makeSessionScratch();
  assert.match(session.directory, new RegExp(`^${parent}/cordwell-session-${process.pid}\\.\\d+-`));
  assert.equal(lstatSync(session.directory).mode & 0o777, 0o700);
  for (const made of [session.uploads, session.downloads]) assert.ok(lstatSync(made).isDirectory());

  // Another process of the user (or another user, where the temporary directory lets it)
  // put a link or a file there: refused, never followed.
  rmSync(parent, { recursive: true });
  const elsewhere = join(directory, 'elsewhere');
  mkdirSync(elsewhere, { mode: 0o700 });
  symlinkSync(elsewhere, parent);
  assert.throws(() => privateParent(), { code: 'invalid-option', message: /symbolic link or no directory: remove it/ });
  rmSync(parent);
  writeFileSync(parent, '');
  assert.throws(() => privateParent(), { code: 'invalid-option', message: /symbolic link or no directory/ });
  if (process.geteuid?.() === 0) {
    // Another user's directory at that path (root can make one here): refused, not taken over.
    rmSync(parent);
    mkdirSync(parent, { mode: 0o700 });
    chownSync(parent, 65534, 65534);
    assert.throws(() => privateParent(), { code: 'invalid-option', message: /belongs to another user \(uid 65534\)/ });
  }
});

test('the browser gets the display, locale, time zone and fonts of this process, all of an env given, never the ' +
  'variables of its own view', () => {
  const host = {
    DISPLAY: ':1', XAUTHORITY: '/home/u/.Xauthority', LANG: 'de_DE.UTF-8', LC_TIME: 'C', TZ: 'Europe/Berlin',
    FONTCONFIG_FILE: '/etc/fonts/fonts.conf', HOME: '/home/u', TMPDIR: '/var/tmp', XDG_RUNTIME_DIR: '/run/user/1000',
    USER: 'u', LOGNAME: 'u', API_TOKEN: 'secret', SSH_AUTH_SOCK: '/run/user/1000/ssh', 'BAD NAME': 'x',
  };
  /** @type {[boolean, string[]][]} */
  const cases = [
    [false, ['DISPLAY', 'FONTCONFIG_FILE', 'LANG', 'LC_TIME', 'TZ', 'XAUTHORITY']],
    [true, ['API_TOKEN', 'DISPLAY', 'FONTCONFIG_FILE', 'LANG', 'LC_TIME', 'SSH_AUTH_SOCK', 'TZ', 'XAUTHORITY']],
  ];
  for (const [given, names] of cases) {
    assert.deepEqual(Object.keys(browserEnvironment(host, given)).sort(), names, `env given: ${given}`);
  }
});
