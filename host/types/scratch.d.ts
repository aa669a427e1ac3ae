/**
 * This user's private directory for the sessions' scratch, "<temporary directory>/cordwell-host-<uid>"
 * with the temporary directory's links resolved: made when missing, and refused unless it
 * is a directory (not a link) that this user owns; its mode is set to 0700 through a
 * descriptor of the directory itself.
 * @returns {string}
 */
export function privateParent(): string;
/**
 * Makes a private directory (0700) named after this process.
 * @param {'host' | 'profile' | 'session'} kind
 * @param {string} [parent] default: this user's private directory
 * @returns {Promise<string>}
 */
export function makeOwnDirectory(kind: "host" | "profile" | "session", parent?: string | undefined): Promise<string>;
/**
 * Removes the temporary directory Chromium made for a profile's singleton socket (the
 * profile's "SingletonSocket" link points into it), which a killed browser leaves.
 * @param {string} profile
 */
export function removeChromiumTemporary(profile: string): void;
/**
 * Removes the session directories of this user's hosts that are gone (and those that
 * earlier versions of this library left in the temporary directory itself).
 */
export function sweepAbandoned(): void;
/**
 * A session's directory in this user's private directory, and what is made in it:
 * "uploads", the copies of the files given to the page's file inputs (granted to the
 * browser read-only), and "downloads", where the browser saves what it downloads unless
 * told a granted directory (granted writable). The data pipe's directory, made in it too,
 * is never granted.
 * @typedef {object} SessionScratch
 * @property {string} directory
 * @property {string} uploads
 * @property {string} downloads
 */
/**
 * Makes a session's directory with its "uploads" and "downloads".
 * @returns {Promise<SessionScratch>}
 */
export function makeSessionScratch(): Promise<SessionScratch>;
/**
 * Holds a profile for this session's life: a lock in this user's private directory,
 * named after the profile's real path and holding this process's pid and start time,
 * so that a second launch on a profile that a running browser of any host of this user
 * holds is refused (Chromium's own lock cannot tell, since the pids it records are those
 * of the browser's own pid namespace). A lock whose host is gone is taken over. Returns
 * the function that releases it.
 * @param {string} profile an existing directory
 * @returns {() => void}
 */
export function lockProfile(profile: string): () => void;
/**
 * A session's directory in this user's private directory, and what is made in it:
 * "uploads", the copies of the files given to the page's file inputs (granted to the
 * browser read-only), and "downloads", where the browser saves what it downloads unless
 * told a granted directory (granted writable). The data pipe's directory, made in it too,
 * is never granted.
 */
export type SessionScratch = {
    directory: string;
    uploads: string;
    downloads: string;
};
