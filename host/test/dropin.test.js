// The drop-in entry points as their users call them: puppeteer.launch() and
// chromium.launch() with no more than those libraries' own options, a real Chromium found
// in its usual place, the Cordwell binary found from CORDWELL_BINARY, the network through
// the library's own SOCKS5 upstream. Chromium keeps its sandbox only without root:
// scripts/test runs this file as an unprivileged user in a delegated cgroup subtree.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import {
  chmodSync, copyFileSync, cpSync, existsSync, lstatSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, readlinkSync,
  realpathSync, rmSync, symlinkSync, writeFileSync,
} from 'node:fs';
import { createServer } from 'node:http';
import { homedir, tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { inflateSync } from 'node:zlib';
import { chromium as playwright, errors as playwrightErrors } from 'playwright-core';
import puppeteerCore, { Browser as PuppeteerBrowser, TimeoutError as PuppeteerTimeout } from 'puppeteer-core';
import { chromium, cordwellOf, puppeteer } from '../src/index.js';
import { refusal } from '../src/arguments.js';
import { findBrowser } from '../src/discover.js';
import { alive, binary, childPids, chromium as chromiumBinary, haveChromium, waitFor } from './helpers.js';

const skip = !haveChromium ? 'Chromium is not installed'
  : process.geteuid?.() === 0 ? 'Chromium keeps its sandbox only without root' : false;

/** This user's private directory of the sessions' scratch. */
const scratchParent = join(realpathSync(tmpdir()), `cordwell-host-${process.getuid?.()}`);

/**
 * The session directories of a host process in this user's private directory, and its
 * directories that earlier versions left in the temporary directory itself.
 * @param {number} pid
 */
function sessionsOf(pid) {
  const listed = (/** @type {string} */ directory) => {
    try {
      return readdirSync(directory);
    } catch {
      return [];
    }
  };
  return [
    ...listed(scratchParent).filter((name) => name.startsWith(`cordwell-session-${pid}.`)).map((name) => join(scratchParent, name)),
    ...listed(tmpdir()).filter((name) => name.startsWith(`cordwell-host-${pid}.`) || name.startsWith(`cordwell-profile-${pid}.`))
      .map((name) => join(tmpdir(), name)),
  ];
}

/**
 * This process's own session directories, and the singleton directories Chromium made
 * in the temporary directory for their profiles (other tests' browsers make theirs).
 */
function ownTemporaries() {
  const own = sessionsOf(process.pid);
  for (const path of own) {
    try {
      const singleton = dirname(readlinkSync(join(path, 'profile', 'SingletonSocket')));
      if (!seen.includes(singleton)) seen.push(singleton);
    } catch {}
  }
  return [...own, ...seen.filter((path) => existsSync(path))];
}
/** @type {string[]} Chromium's singleton directories seen so far. */
const seen = [];

/**
 * A site on 127.0.0.1: "/" a page, "/file" a download, "/slow" a page that never finishes.
 * @param {import('node:test').TestContext} t
 */
async function site(t) {
  /** @type {import('node:http').ServerResponse[]} */
  const hanging = [];
  const server = createServer((request, response) => {
    if (request.url === '/file') {
      response.writeHead(200, { 'content-type': 'application/octet-stream', 'content-disposition': 'attachment; filename="report.txt"' });
      response.end('the report\n');
    } else if (request.url === '/slow') {
      // Nothing is answered until the gate cuts the connection.
      hanging.push(response);
    } else {
      response.writeHead(200, { 'content-type': 'text/html' });
      response.end('<title>Loaded</title><body style="background:#0b3d5c"><a id="get" href="/file">get</a></body>');
    }
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', () => done(undefined)));
  t.after(() => {
    for (const response of hanging) response.destroy();
    server.close();
  });
  return `http://127.0.0.1:${/** @type {import('node:net').AddressInfo} */ (server.address()).port}`;
}

/**
 * The pids of a session: the agents and every browser process.
 * @param {import('../src/index.js').LaunchedBrowser} launched
 */
async function sessionPids(launched) {
  return [launched.session.pid, launched.session.nativePid, launched.session.watchPid,
    ...(await launched.session.status()).processes.map((entry) => entry.pid)];
}

/**
 * What differs between the libraries in the habits below.
 * @type {{ name: string, entry: any, ownLaunch: (executablePath: string) => Promise<any>, connect: (browser: any) => Promise<any>, pages: (browser: any) => Promise<string[]>,
 *   newContextPage: (browser: any) => Promise<any>, download: (page: any, url: string, directory: string) => Promise<string> }[]}
 */
const flavours = [
  {
    name: 'Puppeteer',
    entry: puppeteer,
    ownLaunch: (executablePath) => puppeteerCore.launch({ executablePath, headless: true, timeout: 10000 }),
    connect: (browser) => puppeteerCore.connect({ transport: cordwellOf(browser).transport() }),
    pages: async (browser) => (await browser.pages()).map((/** @type {any} */ page) => page.url()),
    newContextPage: async (browser) => (await browser.createBrowserContext()).newPage(),
    download: async (page, url, directory) => {
      const cdp = await page.createCDPSession();
      await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: directory });
      await page.goto(url);
      await page.click('#get');
      const path = join(directory, 'report.txt');
      assert.ok(await waitFor(() => existsSync(path)), 'no download');
      return readFileSync(path, 'utf8');
    },
  },
  {
    name: 'Playwright',
    entry: chromium,
    ownLaunch: (executablePath) => playwright.launch({ executablePath, headless: true, timeout: 10000 }),
    connect: (browser) => playwright.connectOverCDP(cordwellOf(browser).transport({ objects: true })),
    pages: async (browser) => browser.contexts().flatMap((/** @type {any} */ context) => context.pages())
      .map((/** @type {any} */ page) => page.url()),
    newContextPage: async (browser) => (await browser.newContext()).newPage(),
    download: async (page, url, directory) => {
      await page.goto(url);
      const [download] = await Promise.all([page.waitForEvent('download'), page.click('#get')]);
      const path = join(directory, 'report.txt');
      await download.saveAs(path);
      return readFileSync(path, 'utf8');
    },
  },
];

/**
 * The switches a library's own launch() gives Chromium, read by a stand-in browser that
 * records its arguments and exits, without those that Cordwell sets or refuses itself
 * (the profile, the DevTools connection, the proxy, "--no-sandbox").
 * @param {(executablePath: string) => Promise<any>} ownLaunch
 */
async function ownLaunchArguments(ownLaunch) {
  const directory = mkdtempSync(join(tmpdir(), 'cordwell-recorder-'));
  try {
    const recorder = join(directory, 'chrome');
    writeFileSync(recorder, `#!/bin/sh\nprintf '%s\\0' "$@" > '${directory}/arguments'\nexit 1\n`, { mode: 0o755 });
    await assert.rejects(ownLaunch(recorder));
    return comparable(readFileSync(join(directory, 'arguments'), 'utf8').split('\0').slice(0, -1));
  } finally {
    rmSync(directory, { recursive: true, force: true });
  }
}

/**
 * Arguments as both launches are compared: sorted, without the switches Cordwell sets or refuses.
 * @param {string[]} args
 */
function comparable(args) {
  return args.filter((argument) => refusal(argument) === null && !/^--user-data-dir=/.test(argument)).sort();
}

for (const flavour of flavours) {
  test(`${flavour.name}: launch() with no options, pages on 127.0.0.1, a new context, a download, a second ` +
    'connection, the gate closed mid-navigation, one close() and nothing left', { skip }, async (t) => {
    const url = await site(t);
    const downloads = mkdtempSync(join(tmpdir(), 'cordwell-downloads-'));
    t.after(() => rmSync(downloads, { recursive: true, force: true }));

    const browser = await flavour.entry.launch();
    const launched = cordwellOf(browser);
    t.after(() => launched.session.kill());
    assert.ok(ownTemporaries().some((path) => existsSync(join(path, 'profile', 'Default'))), 'no temporary profile');

    // The switches the library's own launch() passes, its first page or none included.
    const given = readFileSync(`/proc/${launched.pid}/cmdline`, 'utf8').split('\0').slice(1, -1);
    assert.deepEqual(comparable(given), await ownLaunchArguments(flavour.ownLaunch));

    const page = await browser.newPage();
    await page.goto(`${url}/`);
    assert.equal(await page.title(), 'Loaded');
    const other = await flavour.newContextPage(browser);
    await other.goto(`${url}/?kept`);
    assert.equal(await other.evaluate(() => document.title), 'Loaded');
    assert.equal(await flavour.download(page, `${url}/`, downloads), 'the report\n');

    // The gate closed while a page loads: the load fails, later loads too, the session goes on.
    const loading = page.goto(`${url}/slow`, { timeout: 20000 }).then(() => null, (/** @type {Error} */ error) => error);
    assert.ok(await waitFor(async () => (await launched.session.status()).sockets > 0, 10000), 'no relay socket');
    await launched.session.network(false);
    assert.ok((await loading) instanceof Error, 'the navigation went on through a closed gate');
    await assert.rejects(page.goto(`${url}/?after`, { timeout: 10000 }));
    assert.equal((await launched.session.status()).networkEnabled, false);

    if (flavour.name === 'Puppeteer') {
      // A second connection, as another part of the app would make, sees the pages.
      await browser.disconnect();
      const again = await flavour.connect(browser);
      assert.ok((await flavour.pages(again)).includes(`${url}/?kept`), 'the second connection sees no pages');
      await again.disconnect();
    }
    const pids = await sessionPids(launched);
    const started = Date.now();
    await browser.close();
    assert.ok(launched.session.hasEnded, 'close() resolved before Cordwell exited');
    assert.ok(pids.every((pid) => !alive(pid)), `processes left: ${pids.filter(alive)}`);
    assert.deepEqual(ownTemporaries(), [], 'temporary files left');
    t.diagnostic(`close took ${Date.now() - started} ms`);
  });
}


/**
 * What differs between the libraries for a profile, an upload and a download.
 * @type {{ name: string, entry: any, options: (asked: string) => object, page: (browser: any) => Promise<any>,
 *   proxiedContext: (browser: any) => Promise<any>, upload: (page: any, file: string) => Promise<void>,
 *   download: (page: any, asked: string) => Promise<string> }[]}
 */
const keepers = [
  {
    name: 'Puppeteer',
    entry: puppeteer,
    options: () => ({}),
    page: (browser) => browser.newPage(),
    proxiedContext: (browser) => browser.createBrowserContext({ proxyServer: 'socks5://127.0.0.1:1080' }),
    upload: async (page, file) => {
      const input = await page.$('input[type=file]');
      await input.uploadFile(file);
    },
    download: async (page, asked) => {
      // Browser.setDownloadBehavior to a directory the browser was not granted.
      const cdp = await page.createCDPSession();
      await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: asked });
      await page.click('#get');
      const path = join(asked, 'report.txt');
      assert.ok(await waitFor(() => existsSync(path)), `no download in ${asked}`);
      return path;
    },
  },
  {
    name: 'Playwright',
    entry: chromium,
    options: (asked) => ({ downloadsPath: asked }),
    // The default context is the profile's; a new one is Playwright's ephemeral kind.
    page: (browser) => browser.contexts()[0].newPage(),
    proxiedContext: (browser) => browser.newContext({ proxy: { server: 'socks5://127.0.0.1:1080' } }),
    upload: (page, file) => page.setInputFiles('input[type=file]', file),
    download: async (page) => {
      const [download] = await Promise.all([page.waitForEvent('download'), page.click('#get')]);
      return download.path();
    },
  },
];

/**
 * Whether `path` is `directory` or inside it.
 * @param {string} path
 * @param {string} directory
 */
const isWithin = (path, directory) => path === directory || path.startsWith(`${directory}/`);

for (const keeper of keepers) {
  test(`${keeper.name}: the session's scratch is private and never granted; a userDataDir in the home survives close ` +
    'and relaunch (cookies, localStorage, Preferences); a file from a directory the browser is not granted is ' +
    'uploaded through a copy; a download lands in the asked directory; a context with its own proxy is refused', { skip }, async (t) => {
    const url = await site(t);
    const home = mkdtempSync(join(process.env.HOME ?? homedir(), 'cordwell-home-'));
    t.after(() => rmSync(home, { recursive: true, force: true }));
    const profile = join(home, 'profiles', 'kept');
    const asked = join(home, 'Downloads');
    const secret = join(home, 'private', 'notes.txt');
    mkdirSync(dirname(secret));
    writeFileSync(secret, 'only the host may read this\n');

    const browser = await keeper.entry.launch({ userDataDir: profile, ...keeper.options(asked) });
    const launched = cordwellOf(browser);
    t.after(() => launched.session.kill());
    // One private directory of this user's, and one of the session's in it, the data pipe inside.
    const scratch = /** @type {import('../src/scratch.js').SessionScratch} */ (launched.scratch).directory;
    assert.equal(dirname(scratch), scratchParent);
    const parent = lstatSync(scratchParent);
    assert.ok(parent.isDirectory() && parent.uid === process.getuid?.() && (parent.mode & 0o777) === 0o700);
    assert.equal(lstatSync(scratch).mode & 0o777, 0o700);
    assert.ok(isWithin(launched.dataPipe.path, scratch));
    // Granted: the uploads read-only, the downloads writable; never the data pipe nor the user's file.
    const granted = launched.grants.map((grant) => `${grant.path}:${grant.writable ? 'rw' : 'ro'}`).sort();
    const expected = [`${scratch}/uploads:ro`, `${scratch}/downloads:rw`,
      ...(keeper.name === 'Playwright' ? [`${asked}:rw`] : [])].sort();
    assert.deepEqual(granted, expected);
    for (const path of [launched.dataPipe.path, secret]) {
      assert.ok(launched.grants.every((grant) => !isWithin(path, grant.path)), `${path} is granted`);
    }
    const given = readFileSync(`/proc/${launched.pid}/cmdline`, 'utf8').split('\0');
    assert.ok(given.includes(`--user-data-dir=${profile}`), 'the profile is not given by --user-data-dir');

    const page = await keeper.page(browser);
    await page.goto(`${url}/`);
    await page.evaluate(() => {
      localStorage.setItem('kept', 'yes');
      document.cookie = 'kept=yes; max-age=3600';
      document.body.insertAdjacentHTML('beforeend', '<input type="file">');
    });
    await keeper.upload(page, secret);
    assert.equal(await page.evaluate(async () => {
      const file = /** @type {HTMLInputElement} */ (document.querySelector('input[type=file]')).files?.[0];
      return `${file?.name}: ${await file?.text()}`;
    }), 'notes.txt: only the host may read this\n');
    const uploads = /** @type {import('../src/scratch.js').SessionScratch} */ (launched.scratch).uploads;
    assert.ok(readdirSync(uploads).length > 0, 'the file was not copied into the uploads');

    // A context with a proxy of its own is refused when it is made, saying what to do.
    await assert.rejects(keeper.proxiedContext(browser), /refuses a browser context with a proxy of its own.*upstreamPort/);

    const saved = await keeper.download(page, asked);
    assert.ok(isWithin(saved, asked), `the download is at ${saved}`);
    assert.equal(readFileSync(saved, 'utf8'), 'the report\n');
    if (keeper.name === 'Puppeteer') {
      // The browser was told a granted directory, and the file moved from there.
      const downloads = join(scratch, 'downloads');
      assert.ok(readdirSync(downloads).some((name) => name.startsWith('saved-')), 'the download was not redirected');
    }

    await browser.close();
    assert.ok(existsSync(join(profile, 'Default', 'Preferences')), 'the profile\'s Preferences were not written');
    assert.ok(!existsSync(scratch), 'the session directory is left');

    const again = await keeper.entry.launch({ userDataDir: profile });
    t.after(() => cordwellOf(again).session.kill());
    const reopened = await keeper.page(again);
    await reopened.goto(`${url}/`);
    assert.deepEqual(await reopened.evaluate(() => [localStorage.getItem('kept'), document.cookie]), ['yes', 'kept=yes']);
    await again.close();
    assert.ok(existsSync(asked) && readdirSync(asked).length > 0, 'the download went with the session');
  });
}


test('the drop-ins hand over the library copy the program imported (its Browser, its TimeoutError), each message in ' +
  'a later turn (a binding called from a script of evaluateOnNewDocument is answered), devtools leaves an explicit ' +
  'headless alone, enableExtensions keeps the extensions on; Playwright\'s launchPersistentContext keeps its profile, which a second launch cannot take while it runs',
{ skip }, async (t) => {
  const url = await site(t);
  // A launch that cannot be ready in time rejects with the library's own TimeoutError.
  for (const [entry, TimeoutError] of [[puppeteer, PuppeteerTimeout], [chromium, playwrightErrors.TimeoutError]]) {
    await assert.rejects(entry.launch({ timeout: 1 }), (error) => {
      assert.ok(error instanceof TimeoutError, `${error}`);
      assert.equal(/** @type {any} */ (error).code, 'timeout');
      return true;
    });
  }
  const browser = await puppeteer.launch({ devtools: true, headless: true, enableExtensions: true });
  t.after(() => cordwellOf(browser).session.kill());
  assert.ok(browser instanceof PuppeteerBrowser, 'a Browser of another copy of Puppeteer');
  const given = readFileSync(`/proc/${cordwellOf(browser).pid}/cmdline`, 'utf8').split('\0');
  assert.ok(given.includes('--headless') || given.some((argument) => argument.startsWith('--headless=')), 'not headless');
  assert.ok(given.includes('--auto-open-devtools-for-tabs'));
  assert.ok(!given.includes('--disable-extensions'));
  const page = await browser.newPage();
  await page.exposeFunction('hostAdd', (/** @type {number} */ a, /** @type {number} */ b) => a + b);
  await page.evaluateOnNewDocument(() => {
    /** @type {any} */ (window).sum = /** @type {any} */ (window).hostAdd(2, 3);
  });
  await page.goto(`${url}/`);
  assert.equal(await page.evaluate(() => Promise.race([/** @type {any} */ (window).sum,
    new Promise((resolve) => setTimeout(() => resolve('never answered'), 5000))])), 5);
  await browser.close();

  const home = mkdtempSync(join(process.env.HOME ?? homedir(), 'cordwell-persistent-'));
  t.after(() => rmSync(home, { recursive: true, force: true }));
  const profile = join(home, 'profile');
  await assert.rejects(chromium.launchPersistentContext(profile, { viewport: { width: 800, height: 600 } }),
    { code: 'invalid-option', message: /the context options viewport are not applied/ });
  const context = await chromium.launchPersistentContext(profile);
  assert.equal(context.pages().length, 1, 'no first page');
  // The profile is held for the session's life: a second launch on it is refused, leaving nothing.
  const before = ownTemporaries().length;
  for (const second of [() => chromium.launchPersistentContext(profile), () => puppeteer.launch({ userDataDir: `${profile}/` })]) {
    await assert.rejects(second(), { code: 'invalid-option', message: /the browser is already running for .*give another userDataDir/ });
  }
  assert.equal(ownTemporaries().length, before);
  const first = context.pages()[0];
  await first.goto(`${url}/`);
  await first.evaluate(() => localStorage.setItem('kept', 'yes'));
  const launched = cordwellOf(context);
  await context.close();
  assert.ok(launched.session.hasEnded, 'the context\'s close() left the session');
  const again = await chromium.launchPersistentContext(profile);
  await again.pages()[0].goto(`${url}/`);
  assert.equal(await again.pages()[0].evaluate(() => localStorage.getItem('kept')), 'yes');
  await again.close();
});


test('--host-resolver-rules in args send a name to the address they map it to through the built-in upstream, ' +
  'and a name they fail fails in the browser', { skip }, async (t) => {
  const url = new URL(await site(t));
  const browser = await puppeteer.launch({
    args: [`--host-resolver-rules=MAP cordwell.test 127.0.0.1, MAP gone.test ~NOTFOUND`],
  });
  t.after(() => browser.close());
  const page = await browser.newPage();
  await page.goto(`http://cordwell.test:${url.port}/`);
  assert.equal(await page.title(), 'Loaded');
  await assert.rejects(page.goto(`http://gone.test:${url.port}/`), /net::ERR_/);
});

test('each newcomer mistake is answered before anything starts, saying what to do', async (t) => {
  const directory = mkdtempSync(join(tmpdir(), 'cordwell-mistakes-'));
  t.after(() => rmSync(directory, { recursive: true, force: true }));
  // A Cordwell copied without its runner, and a launcher script that names no browser.
  const lone = join(directory, 'Cordwell');
  copyFileSync(binary, lone);
  chmodSync(lone, 0o755);
  const script = join(directory, 'my-browser');
  writeFileSync(script, '#!/bin/sh\nexec "$BROWSER_BINARY" "$@"\n', { mode: 0o755 });
  const wrapper = join(directory, 'my-chromium');
  writeFileSync(wrapper, '#!/bin/sh\nexec /usr/lib/chromium/chromium --lang=de "$@"\n', { mode: 0o755 });
  // A link to the binary is the binary.
  const link = join(directory, 'chromium-link');
  symlinkSync(chromiumBinary, link);
  assert.equal(findBrowser(link), chromiumBinary);

  /** @type {[object, string, RegExp][]} */
  const cases = [
    [{ args: '--headless' }, 'invalid-option', /args must be an array of strings/],
    [{ leaseMs: 1000 }, 'invalid-option', /leaseMs must be an integer from 2000 to 300000/],
    [{ upstreamPort: '9' }, 'invalid-option', /upstreamPort must be the port .* leave it out/],
    [{ timeout: -1 }, 'invalid-option', /timeout must be milliseconds/],
    [{ headless: 'yes' }, 'invalid-option', /headless must be true, false, "new" or "shell"/],
    [{ proxy: { server: 'socks5://127.0.0.1:1080' } }, 'invalid-option', /upstreamPort instead of proxy/],
    [{ confinement: 'strict' }, 'invalid-option', /confinement may only be "namespaces"/],
    [{ args: ['--no-sandbox'] }, 'MAC_GUARD_REJECTED', /refuses the browser argument "--no-sandbox": .*sandbox/],
    [{ args: ['--proxy-server=socks5://127.0.0.1:1080'] }, 'MAC_GUARD_REJECTED',
      /refuses the browser argument "--proxy-server=socks5:\/\/127.0.0.1:1080": .*upstreamPort/],
    [{ args: ['--remote-debugging-port=9222'] }, 'MAC_GUARD_REJECTED', /a pipe, never a port/],
    [{ executablePath: 'chromium' }, 'browser-not-found', /absolute path, not "chromium"/],
    [{ executablePath: '/nonexistent/chrome' }, 'browser-not-found', /no executable browser at \/nonexistent\/chrome/],
    [{ executablePath: script }, 'browser-not-found', /is a script that starts the browser, not the browser itself/],
    [{ executablePath: wrapper }, 'browser-not-found',
      /is a wrapper script, .*give the binary it runs, \/usr\/lib\/chromium\/chromium, and the switches/],
    [{ cordwell: lone }, 'cordwell-not-found', /no runner beside it: copy launchctl .* to .*launchctl/],
    [{ cordwell: 'build/Cordwell' }, 'cordwell-not-found', /absolute path/],
    [{ chromiumSandbox: false }, 'invalid-option', /chromiumSandbox: false is refused: .*sandbox on/],
    [{ pipe: false }, 'invalid-option', /pipe: false is refused: .*over a pipe only/],
    [{ debuggingPort: 9222 }, 'invalid-option', /debuggingPort is refused/],
    [{ channel: 'firefox-nightly' }, 'invalid-option', /channel "firefox-nightly" is unknown/],
    ...(existsSync('/opt/google/chrome/chrome') ? [] : [[{ channel: 'chrome' }, 'browser-not-found',
      /the channel "chrome" is not installed \(no \/opt\/google\/chrome\/chrome\)/]]),
    [{ enableExtensions: ['relative/extension'] }, 'invalid-option', /enableExtensions must be/],
    [{ headless: false, env: { PATH: '/usr/bin' } }, 'no-display', /needs a display, and neither DISPLAY nor WAYLAND_DISPLAY is set.*Xvfb/],
    [{ headless: false, env: { WAYLAND_DISPLAY: 'wayland-0' } }, 'no-display', /in XDG_RUNTIME_DIR, which is not set/],
    [{ headless: false, env: { WAYLAND_DISPLAY: '/nonexistent/wayland-0' } }, 'no-display',
      /no Wayland compositor listens at \/nonexistent\/wayland-0/],
  ];
  const before = new Set(childPids());
  for (const entry of [puppeteer, chromium]) {
    for (const [options, code, message] of cases) {
      await assert.rejects(entry.launch(/** @type {any} */ (options)), (error) => {
        assert.equal(/** @type {any} */ (error).code, code, `${JSON.stringify(options)}: ${error}`);
        assert.match(/** @type {Error} */ (error).message, message);
        return true;
      });
    }
  }
  // The package installed without either library: each entry point names the one to install.
  const bare = join(directory, 'cordwell-host');
  cpSync(fileURLToPath(new URL('../src', import.meta.url)), join(bare, 'src'), { recursive: true });
  copyFileSync(fileURLToPath(new URL('../package.json', import.meta.url)), join(bare, 'package.json'));
  // The library is looked up from the program first: a program of its own there, without it.
  writeFileSync(join(bare, 'program.mjs'), `
    import { puppeteer, chromium } from './src/index.js';
    const codes = [];
    for (const entry of [puppeteer, chromium]) await entry.launch().catch((error) => codes.push([error.code, error.message]));
    console.log(JSON.stringify(codes));
  `);
  const codes = await new Promise((resolve) => {
    const child = spawn(process.execPath, [join(bare, 'program.mjs')], { cwd: bare, stdio: ['ignore', 'pipe', 'inherit'] });
    let output = '';
    child.stdout.on('data', (chunk) => { output += chunk; });
    child.once('close', () => resolve(JSON.parse(output)));
  });
  assert.equal(codes.length, 2);
  for (const [[code, message], name] of codes.map((entry, index) => [entry, ['puppeteer-core', 'playwright-core'][index]])) {
    assert.equal(code, 'peer-missing');
    assert.match(message, new RegExp(`npm install ${name}`));
  }
  assert.deepEqual(childPids().filter((pid) => !before.has(pid)), [], 'something was started');
  assert.throws(() => cordwellOf({}), { code: 'invalid-option', message: /not launched by cordwell-host/ });
});

test('a launcher script is resolved to the binary it runs; a transport handed to the other library fails at ' +
  'once, saying which to use', { skip: skip || (!existsSync('/usr/bin/chromium') && 'no /usr/bin/chromium') }, async (t) => {
  const browser = await puppeteer.launch({ executablePath: '/usr/bin/chromium' });
  const launched = cordwellOf(browser);
  t.after(() => launched.session.kill());
  assert.equal(launched.launched.imagePath, '/usr/lib/chromium/chromium');
  await browser.disconnect();

  await assert.rejects(puppeteerCore.connect({ transport: /** @type {any} */ (launched.transport({ objects: true })) }),
    { code: 'wrong-transport', message: /carries objects.*browser\.transport\(\)/ });
  const started = Date.now();
  await assert.rejects(playwright.connectOverCDP(/** @type {any} */ (launched.transport())),
    /carries JSON text.*objects: true/);
  assert.ok(Date.now() - started < 5000, 'Playwright waited for its timeout');
  // The right one still works afterwards.
  const again = await puppeteerCore.connect({ transport: launched.transport() });
  assert.equal((await again.version()).includes('Chrom'), true);
  await browser.close();
  assert.ok(launched.session.hasEnded);
});

test('a crashed host\'s profile and data pipe are removed at the next launch, and the browser\'s temporary ' +
  'directory never was the host\'s', { skip }, async (t) => {
  // Any launch of this user sweeps what a gone host left in its scratch directory: the
  // crashed host and the launch that follows it share a temporary directory of their own,
  // so that hosts of other tests running meanwhile leave it alone.
  // A short name: the data pipe's socket path below it must fit the 107 bytes of a path socket.
  const temporary = realpathSync(mkdtempSync(join(tmpdir(), 'c-')));
  const outer = process.env.TMPDIR;
  t.after(() => {
    if (outer === undefined) delete process.env.TMPDIR;
    else process.env.TMPDIR = outer;
    rmSync(temporary, { recursive: true, force: true });
  });
  const script = `
    import { puppeteer, cordwellOf } from './src/index.js';
    const browser = await puppeteer.launch();
    const page = await browser.newPage();
    console.log(JSON.stringify({ pid: process.pid, session: cordwellOf(browser).session.pid }));
    setInterval(() => {}, 1000);
  `;
  const child = spawn(process.execPath, ['--input-type=module', '-e', script],
    { stdio: ['ignore', 'pipe', 'inherit'], env: { ...process.env, TMPDIR: temporary } });
  // A failed check leaves no host behind.
  t.after(() => child.kill('SIGKILL'));
  const line = await new Promise((resolve) => child.stdout.once('data', (chunk) => resolve(String(chunk))));
  const { pid, session } = JSON.parse(String(line));
  const parent = join(temporary, `cordwell-host-${process.getuid?.()}`);
  const left = () => {
    try {
      return readdirSync(parent).filter((name) => name.startsWith(`cordwell-session-${pid}.`))
        .map((name) => join(parent, name));
    } catch {
      return [];
    }
  };
  assert.equal(left().length, 1, `expected one session directory: ${left()}`);
  const profile = join(left()[0], 'profile');
  assert.ok(readdirSync(left()[0]).some((name) => name.startsWith('pipe-')), 'no data pipe directory');
  // Chromium's own temporary directory is in the /tmp of its view, gone with the session.
  const chromiumTemporary = dirname(readlinkSync(join(profile, 'SingletonSocket')));
  assert.ok(!chromiumTemporary.startsWith(temporary) && !existsSync(chromiumTemporary),
    `the browser's temporary directory ${chromiumTemporary} is the host's`);
  child.kill('SIGKILL');
  // The session ends with its host; what the host made stays until the next launch.
  assert.ok(await waitFor(() => !alive(session), 20000), 'Cordwell outlived its host');
  assert.equal(left().length, 1);
  process.env.TMPDIR = temporary;
  const browser = await chromium.launch();
  assert.deepEqual(left(), [], 'the crashed host\'s directories are left');
  assert.ok(!existsSync(profile));
  await browser.close();
});

const refuseCgroupNamespaces = join(dirname(fileURLToPath(import.meta.url)), 'fixtures', 'refuse-cgroup-namespaces.py');
const noPython = skip || (!have('python3') ? 'needs python3 for its seccomp filter' : false);

test('where the kernel refuses the browser its namespaces (a seccomp filter refuses cgroup namespaces), ' +
  'confinement: "namespaces" rejects saying why and what to do, leaving nothing, and the default falls back and ' +
  'loads pages', { skip: noPython }, async (t) => {
  const url = await site(t);
  const script = `
    import { readdirSync } from 'node:fs';
    import { puppeteer, cordwellOf } from './src/index.js';
    const own = () => readdirSync(${JSON.stringify(scratchParent)}).filter((name) => name.startsWith('cordwell-session-' + process.pid + '.'));
    const report = {};
    try {
      await puppeteer.launch({ confinement: 'namespaces' });
    } catch (error) {
      report.refused = { code: error.code, detail: error.detail, message: error.message, left: own() };
    }
    const browser = await puppeteer.launch();
    const page = await browser.newPage();
    await page.goto(${JSON.stringify(`${url}/`)});
    report.fallback = { confinement: (await cordwellOf(browser).session.status()).confinement, title: await page.title() };
    await browser.close();
    report.left = own();
    console.log(JSON.stringify(report));
  `;
  const child = spawn(refuseCgroupNamespaces, [process.execPath, '--input-type=module', '-e', script],
    { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, NODE_DEBUG: 'cordwell' } });
  t.after(() => child.kill('SIGKILL'));
  let output = '';
  let log = '';
  child.stdout.on('data', (chunk) => { output += chunk; });
  child.stderr.on('data', (chunk) => { log += chunk; });
  const status = await new Promise((resolve) => child.once('close', resolve));
  assert.equal(status, 0, log.slice(-3000));
  const report = JSON.parse(output);
  assert.equal(report.refused?.code, 'confinement', JSON.stringify(report));
  assert.match(report.refused.message, /kernel refused the browser namespaces of its own \(unshare: Operation not permitted\)/);
  assert.match(report.refused.message, /seccomp filter.*; or leave out confinement to accept the cgroup alone/);
  assert.deepEqual(report.refused.left, [], 'the refused launch left files');
  assert.deepEqual(report.fallback, { confinement: 'cgroup', title: 'Loaded' });
  assert.deepEqual(report.left, []);
  // Every Cordwell, agent and browser process of both sessions is gone.
  const pids = [...log.matchAll(/\(pid (\d+)\)|root agent (\d+), watch agent (\d+)|browser (\d+) launched/g)]
    .flatMap((match) => match.slice(1).filter(Boolean).map(Number));
  assert.ok(pids.length >= 7, `sessions not seen in the log: ${pids}`);
  assert.ok(await waitFor(() => pids.every((pid) => !alive(pid)), 10000), `processes left: ${pids.filter(alive)}`);
});

/**
 * The colour of every pixel of an X window dump (xwd, 24 or 32 bits per pixel, TrueColor).
 * @param {Buffer} dump
 * @returns {{ width: number, height: number, pixel: (x: number, y: number) => [number, number, number] }}
 */
function readXwd(dump) {
  const field = (/** @type {number} */ index) => dump.readUInt32BE(index * 4);
  const [headerSize, width, height, byteOrder, bitsPerPixel, bytesPerLine, colours] =
    [field(0), field(4), field(5), field(7), field(11), field(12), field(19)];
  const masks = [field(14), field(15), field(16)];
  const start = headerSize + colours * 12;
  const bytes = bitsPerPixel / 8;
  return {
    width,
    height,
    pixel: (x, y) => {
      const offset = start + y * bytesPerLine + x * bytes;
      const value = bytes === 4 ? (byteOrder === 0 ? dump.readUInt32LE(offset) : dump.readUInt32BE(offset))
        : (byteOrder === 0 ? dump.readUIntLE(offset, 3) : dump.readUIntBE(offset, 3));
      return /** @type {[number, number, number]} */ (masks.map((mask) => {
        const shift = Math.log2(mask & -mask);
        return (value & mask) >>> shift;
      }));
    },
  };
}

/** True when a program is on the PATH. */
function have(/** @type {string} */ program) {
  return (process.env.PATH ?? '').split(':').some((directory) => existsSync(join(directory, program)));
}

const noX = skip || (!have('Xvfb') || !have('xwd') ? 'needs Xvfb and xwd (Debian: xvfb, x11-apps)' : false);

test('headless: false paints the page in a window on the X display named by DISPLAY (Xvfb, read back with xwd); ' +
  'a browser that cannot start rejects launch() with its own last words', { skip: noX }, async (t) => {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1024x768x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  t.after(() => xvfb.kill('SIGKILL'));
  const number = await new Promise((resolve, reject) => {
    /** @type {NodeJS.ReadableStream} */ (xvfb.stdio[3]).once('data', (chunk) => resolve(String(chunk).trim()));
    xvfb.once('exit', () => reject(new Error('Xvfb did not start')));
  });
  const display = `:${number}`;
  const url = await site(t);

  // The display's authority file is granted read-only and named to the browser, whose home is its own.
  const authority = join(mkdtempSync(join(tmpdir(), 'cordwell-xauthority-')), 'Xauthority');
  writeFileSync(authority, '');
  t.after(() => rmSync(dirname(authority), { recursive: true, force: true }));
  const browser = await puppeteer.launch({ headless: false, env: { ...process.env, DISPLAY: display, XAUTHORITY: authority },
    defaultViewport: null });
  t.after(() => cordwellOf(browser).session.kill());
  assert.ok(cordwellOf(browser).grants.some((grant) => grant.path === authority && !grant.writable), 'XAUTHORITY not granted');
  assert.equal(cordwellOf(browser).environment.DISPLAY, display);
  assert.equal(cordwellOf(browser).environment.XAUTHORITY, authority);
  const page = await browser.newPage();
  await page.goto(`${url}/`);
  /** @param {[number, number, number]} colour */
  const isPage = ([red, green, blue]) => Math.abs(red - 0x0b) < 8 && Math.abs(green - 0x3d) < 8 && Math.abs(blue - 0x5c) < 8;
  let painted = 0;
  await waitFor(async () => {
    const dump = await new Promise((resolve, reject) => {
      const xwd = spawn('xwd', ['-root', '-silent', '-display', display], { stdio: ['ignore', 'pipe', 'ignore'] });
      /** @type {Buffer[]} */
      const parts = [];
      xwd.stdout.on('data', (chunk) => parts.push(chunk));
      xwd.once('close', (status) => (status === 0 ? resolve(Buffer.concat(parts)) : reject(new Error(`xwd: ${status}`))));
    });
    const image = readXwd(dump);
    painted = 0;
    for (let y = 0; y < image.height; y += 8) {
      for (let x = 0; x < image.width; x += 8) if (isPage(image.pixel(x, y))) painted++;
    }
    return painted > 1000;
  }, 20000);
  assert.ok(painted > 1000, `the page's colour covers only ${painted} sampled pixels of the display`);
  await browser.close();

  // No X server at that display: the browser ends at once, and launch() says so with its log.
  const gone = ':' + String(Number(number) + 50);
  await assert.rejects(puppeteer.launch({ headless: false, env: { ...process.env, DISPLAY: gone }, dumpio: true, timeout: 60000 }), (error) => {
    assert.equal(/** @type {any} */ (error).code, 'browser-exited');
    assert.match(/** @type {Error} */ (error).message, /exited while it started; its last output:\n[^]*(X server|display)/i);
    return true;
  });
  assert.deepEqual(ownTemporaries(), []);
});

/**
 * The pixels of a PNG image (8 bits per channel, RGB or RGBA, not interlaced).
 * @param {Buffer} file
 * @returns {{ width: number, height: number, pixel: (x: number, y: number) => [number, number, number] }}
 */
function readPng(file) {
  let offset = 8;
  let width = 0;
  let height = 0;
  let channels = 0;
  /** @type {Buffer[]} */
  const data = [];
  while (offset < file.length) {
    const length = file.readUInt32BE(offset);
    const type = file.toString('latin1', offset + 4, offset + 8);
    const body = file.subarray(offset + 8, offset + 8 + length);
    if (type === 'IHDR') {
      [width, height] = [body.readUInt32BE(0), body.readUInt32BE(4)];
      assert.equal(body[8], 8, 'only 8 bits per channel');
      assert.equal(body[12], 0, 'no interlacing');
      channels = { 2: 3, 6: 4 }[body[9]] ?? assert.fail(`colour type ${body[9]}`);
    } else if (type === 'IDAT') {
      data.push(body);
    }
    offset += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const pixels = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; x++) {
      const left = x >= channels ? pixels[y * stride + x - channels] : 0;
      const up = y > 0 ? pixels[(y - 1) * stride + x] : 0;
      const corner = x >= channels && y > 0 ? pixels[(y - 1) * stride + x - channels] : 0;
      const estimate = left + up - corner;
      const [a, b, c] = [Math.abs(estimate - left), Math.abs(estimate - up), Math.abs(estimate - corner)];
      const paeth = a <= b && a <= c ? left : b <= c ? up : corner;
      const base = [0, left, up, (left + up) >> 1, paeth][filter];
      pixels[y * stride + x] = (line[x] + base) & 0xff;
    }
  }
  return {
    width,
    height,
    pixel: (x, y) => /** @type {[number, number, number]} */ ([...pixels.subarray(y * stride + x * channels, y * stride + x * channels + 3)]),
  };
}

const noWeston = skip || (!have('weston') || !have('weston-screenshooter')
  ? 'needs weston and weston-screenshooter (Debian: weston)' : false);

test('headless: false on a Wayland display (WAYLAND_DISPLAY in XDG_RUNTIME_DIR, no DISPLAY) paints the page in a ' +
  'window of the compositor (weston\'s headless backend, read back with its screenshooter)', { skip: noWeston }, async (t) => {
  const runtime = mkdtempSync(join(tmpdir(), 'cordwell-wayland-'));
  chmodSync(runtime, 0o700);
  t.after(() => rmSync(runtime, { recursive: true, force: true }));
  const env = { ...process.env, XDG_RUNTIME_DIR: runtime, WAYLAND_DISPLAY: 'wayland-cordwell' };
  delete env.DISPLAY;
  // A desktop on a virtual output; --debug lets the screenshooter in.
  const weston = spawn('weston', ['--backend=headless-backend.so', '--use-pixman', '--socket=wayland-cordwell', '--width=800', '--height=600', '--idle-time=0', '--debug',
    `--log=${join(runtime, 'weston.log')}`], { env, stdio: 'ignore' });
  t.after(() => weston.kill('SIGKILL'));
  assert.ok(await waitFor(() => existsSync(join(runtime, 'wayland-cordwell')), 10000), 'weston did not start');
  const url = await site(t);

  const browser = await puppeteer.launch({ headless: false, env, defaultViewport: null });
  const launched = cordwellOf(browser);
  t.after(() => launched.session.kill());
  const page = await browser.newPage();
  await page.goto(`${url}/`);
  assert.match(readFileSync(`/proc/${launched.pid}/cmdline`, 'utf8'), /--ozone-platform=wayland/);
  /** @param {[number, number, number]} colour */
  const isPage = ([red, green, blue]) => Math.abs(red - 0x0b) < 8 && Math.abs(green - 0x3d) < 8 && Math.abs(blue - 0x5c) < 8;
  let painted = 0;
  await waitFor(async () => {
    for (const name of readdirSync(runtime).filter((entry) => entry.endsWith('.png'))) rmSync(join(runtime, name));
    await new Promise((resolve) => spawn('weston-screenshooter', [], { cwd: runtime, env, stdio: 'ignore' })
      .once('close', resolve));
    const shot = readdirSync(runtime).find((entry) => entry.endsWith('.png'));
    if (!shot) return false;
    const image = readPng(readFileSync(join(runtime, shot)));
    painted = 0;
    for (let y = 0; y < image.height; y += 8) {
      for (let x = 0; x < image.width; x += 8) if (isPage(image.pixel(x, y))) painted++;
    }
    return painted > 1000;
  }, 20000);
  assert.ok(painted > 1000, `the page's colour covers only ${painted} sampled pixels of the compositor's output`);
  await browser.close();
  assert.deepEqual(ownTemporaries(), []);
});
