/**
 * Makes a private directory (0700) named after this process.
 * @param {'host' | 'profile'} kind
 * @param {string} [parent]
 * @returns {Promise<string>}
 */
export function makeOwnDirectory(kind: "host" | "profile", parent?: string | undefined): Promise<string>;
/**
 * Removes the temporary directory Chromium made for a profile's singleton socket (the
 * profile's "SingletonSocket" link points into it), which a killed browser leaves.
 * @param {string} profile
 */
export function removeChromiumTemporary(profile: string): void;
/**
 * Removes the directories of this user's hosts that are gone.
 * @param {string} [parent]
 */
export function sweepAbandoned(parent?: string | undefined): void;
