// The files a page is given and those it saves, for a browser that sees none of the
// user's directories: the transport rewrites the DevTools commands that name the host's
// paths. A file given to a file input ("DOM.setFileInputFiles", which both libraries send
// for setInputFiles / uploadFile) is copied into the session's uploads directory, which
// the browser is granted read-only, and the command names the copy. A download directory
// the browser was not granted ("Browser.setDownloadBehavior") becomes a fresh directory in
// the session's downloads, and each finished download is moved from there to the
// directory that was asked for before its "completed" event is handed on.
import { constants } from 'node:fs';
import { cp, link, lstat, mkdir, mkdtemp, open, rm, stat } from 'node:fs/promises';
import { basename, extname, join, resolve, sep } from 'node:path';
import { debug } from './debug.js';

/**
 * Where the session keeps what it hands over.
 * @typedef {object} HandoverFiles
 * @property {string} uploads the session's uploads directory (granted read-only)
 * @property {string} downloads the session's downloads directory (granted writable)
 * @property {import('./launch.js').Grant[]} grants everything the browser was granted
 */

/**
 * A download directory that was asked for and the granted one the browser saves in.
 * @typedef {object} Redirect
 * @property {string} asked
 * @property {string} real
 * @property {string} behavior "allow" (saved under the suggested name) or "allowAndName" (under its guid)
 * @property {boolean} events whether the client asked for the download events itself
 */

/**
 * What the transport does with a message from the browser.
 * @typedef {object} IncomingStep
 * @property {boolean} drop not handed on (a download event the client did not ask for)
 * @property {Promise<void> | null} ready settles when the message may be handed on
 */

/**
 * Whether `path` is `directory` or inside it.
 * @param {string} path
 * @param {string} directory
 */
function isWithin(path, directory) {
  const inner = resolve(path);
  const outer = resolve(directory);
  return inner === outer || inner.startsWith(outer.endsWith(sep) ? outer : outer + sep);
}

/**
 * A name in `directory` that is free: `name`, else "name (1).ext" and so on, as the
 * browser names a second download of the same name.
 * @param {string} directory
 * @param {string} name
 */
async function freeName(directory, name) {
  const extension = extname(name);
  const stem = name.slice(0, name.length - extension.length);
  for (let count = 0; ; count++) {
    const candidate = join(directory, count === 0 ? name : `${stem} (${count})${extension}`);
    try {
      await stat(candidate);
    } catch {
      return candidate;
    }
  }
}

/**
 * Moves a regular file (never a link, which the browser could have pointed at a file of
 * the user's, nor a link it swaps in while the file is moved), copying it from a
 * descriptor opened without following links where it crosses file systems; never over
 * an existing file.
 * @param {string} from
 * @param {string} to
 */
async function moveFile(from, to) {
  const entry = await lstat(from);
  if (!entry.isFile()) throw new Error(`${from} is no regular file`);
  try {
    await link(from, to);
    if (!(await lstat(to)).isFile()) {
      await rm(to, { force: true });
      throw new Error(`${from} changed into no regular file`);
    }
  } catch (error) {
    if (/** @type {NodeJS.ErrnoException} */ (error).code !== 'EXDEV') throw error;
    const source = await open(from, constants.O_RDONLY | constants.O_NOFOLLOW);
    try {
      if (!(await source.stat()).isFile()) throw new Error(`${from} changed into no regular file`);
      const target = await open(to, 'wx', 0o644);
      try {
        const buffer = Buffer.alloc(1 << 20);
        for (;;) {
          const { bytesRead } = await source.read(buffer, 0, buffer.length, null);
          if (bytesRead === 0) break;
          // FileHandle.write writes a part at most: the rest is written in the next turns.
          for (let written = 0; written < bytesRead;) {
            written += (await target.write(buffer, written, bytesRead - written)).bytesWritten;
          }
        }
      } catch (failure) {
        // Half a file is no download: nothing is left in its place.
        await rm(to, { force: true });
        throw failure;
      } finally {
        await target.close();
      }
    } finally {
      await source.close();
    }
  }
  await rm(from, { force: true });
}

/**
 * A file name the browser reported, or null unless it is a plain name (no directory, no
 * "." or ".."), which the browser could otherwise use to reach outside the directories.
 * @param {unknown} name
 */
function plainName(name) {
  if (typeof name !== 'string' || name === '' || name === '.' || name === '..' || name.includes('/') ||
    name.includes('\0')) return null;
  return name;
}

/**
 * The rewriting of one transport's messages.
 * @param {HandoverFiles} files
 */
export function createFileHandover(files) {
  /** @type {Map<string, Redirect>} the redirect of each client session ("" the browser's) */
  const redirects = new Map();
  /** @type {Map<string, { redirect: Redirect, name: string }>} downloads under way, by guid */
  const downloads = new Map();
  const writable = files.grants.filter((grant) => grant.writable).map((grant) => grant.path);

  /**
   * Copies the files given to a file input into a fresh directory in the uploads.
   * @param {any} message
   */
  async function handUploads(message) {
    const given = message.params?.files;
    if (!Array.isArray(given) || given.length === 0) return message;
    const directory = await mkdtemp(join(files.uploads, 'files-'));
    /** @type {string[]} */
    const copies = [];
    for (const [index, path] of given.entries()) {
      if (typeof path !== 'string' || isWithin(path, files.uploads)) {
        copies.push(path);
        continue;
      }
      // One directory for each file, so that two files of the same name keep it.
      const target = join(directory, String(index), basename(path));
      await mkdir(join(directory, String(index)));
      await cp(path, target, { recursive: true, dereference: true, errorOnExist: true });
      copies.push(target);
    }
    debug('transport: %d files handed to a file input through %s', copies.length, directory);
    return { ...message, params: { ...message.params, files: copies } };
  }

  /**
   * Points a download directory the browser was not granted at a fresh one in the
   * session's downloads.
   * @param {any} message
   */
  async function redirectDownloads(message) {
    const params = message.params ?? {};
    const key = message.sessionId ?? '';
    const saves = params.behavior === 'allow' || params.behavior === 'allowAndName';
    if (!saves || typeof params.downloadPath !== 'string' ||
      writable.some((directory) => isWithin(params.downloadPath, directory))) {
      redirects.delete(key);
      return message;
    }
    const real = await mkdtemp(join(files.downloads, 'saved-'));
    redirects.set(key, { asked: params.downloadPath, real, behavior: params.behavior, events: params.eventsEnabled === true });
    debug('transport: downloads for %s saved in %s first', params.downloadPath, real);
    return { ...message, params: { ...params, downloadPath: real, eventsEnabled: true } };
  }

  return {
    /**
     * For a message to the browser: null when it goes as it is, else what to send instead
     * (text), or the error answer to hand back to the client when the files could not be
     * handed over.
     * @param {string} text
     * @returns {Promise<{ text: string } | { answer: object }> | null}
     */
    outgoing(text) {
      const upload = text.includes('"DOM.setFileInputFiles"');
      if (!upload && !text.includes('"Browser.setDownloadBehavior"')) return null;
      let message;
      try {
        message = JSON.parse(text);
      } catch {
        return null;
      }
      if (message.method !== 'DOM.setFileInputFiles' && message.method !== 'Browser.setDownloadBehavior') return null;
      const rewrite = message.method === 'DOM.setFileInputFiles' ? handUploads : redirectDownloads;
      return rewrite(message).then((rewritten) => ({ text: JSON.stringify(rewritten) }), (error) => ({
        answer: {
          id: message.id,
          ...(message.sessionId === undefined ? {} : { sessionId: message.sessionId }),
          error: { code: -32000, message: `cordwell-host could not hand the files to the browser: ${error.message}` },
        },
      }));
    },

    /**
     * For a message from the browser: null when it is handed on as it is.
     * @param {string} text
     * @returns {IncomingStep | null}
     */
    incoming(text) {
      if (redirects.size === 0 && downloads.size === 0) return null;
      if (!text.includes('"Browser.download')) return null;
      let message;
      try {
        message = JSON.parse(text);
      } catch {
        return null;
      }
      const key = message.sessionId ?? '';
      const params = message.params ?? {};
      if (message.method === 'Browser.downloadWillBegin') {
        const redirect = redirects.get(key);
        if (!redirect || typeof params.guid !== 'string') return null;
        const name = plainName(redirect.behavior === 'allowAndName' ? params.guid : params.suggestedFilename || 'download');
        if (name !== null) downloads.set(params.guid, { redirect, name });
        return { drop: !redirect.events, ready: null };
      }
      if (message.method !== 'Browser.downloadProgress') return null;
      const download = downloads.get(params.guid);
      if (!download) return null;
      if (params.state === 'canceled') downloads.delete(params.guid);
      if (params.state !== 'completed') return { drop: !download.redirect.events, ready: null };
      downloads.delete(params.guid);
      const { redirect, name } = download;
      const ready = (async () => {
        try {
          await mkdir(redirect.asked, { recursive: true });
          const target = await freeName(redirect.asked, name);
          await moveFile(join(redirect.real, name), target);
          debug('transport: a download moved to %s', target);
        } catch (error) {
          debug('transport: a download could not be moved to %s: %s', redirect.asked, /** @type {Error} */ (error).message);
        }
      })();
      return { drop: !redirect.events, ready };
    },
  };
}
