/**
 * @typedef {object} PreflightPart
 * @property {string} [reason] why the piece is missing
 * @property {string} [fix] what the user can do about it, with what the machine has
 */
/**
 * @typedef {object} PreflightReport
 * @property {true} ok
 * @property {string} platform
 * @property {number} protocol
 * @property {string} compiledArch
 * @property {boolean} translated
 * @property {boolean} processIdentity
 * @property {boolean} guardian
 * @property {{ available: boolean, mount: string } & PreflightPart} cgroups the cgroup2 hierarchy
 * @property {{ placement: 'root' | 'systemd-manager' | 'delegated-subtree' | 'none', cgroup: string } & PreflightPart} jobs
 *   where the session's jobs would go
 * @property {{ allowed: boolean } & PreflightPart} namespaces whether the kernel gives the browser namespaces of its own
 * @property {boolean} ready whether a session can start here
 */
/**
 * What this machine allows, before a session is tried: Cordwell's "--capabilities"
 * report, run as this process's user from this process's cgroup, as a session would be.
 * Rejects when the binary cannot be run or writes no report.
 * @param {string} binary absolute path of Cordwell
 * @returns {Promise<PreflightReport>}
 */
export function preflight(binary: string): Promise<PreflightReport>;
export type PreflightPart = {
    /**
     * why the piece is missing
     */
    reason?: string | undefined;
    /**
     * what the user can do about it, with what the machine has
     */
    fix?: string | undefined;
};
export type PreflightReport = {
    ok: true;
    platform: string;
    protocol: number;
    compiledArch: string;
    translated: boolean;
    processIdentity: boolean;
    guardian: boolean;
    /**
     * the cgroup2 hierarchy
     */
    cgroups: {
        available: boolean;
        mount: string;
    } & PreflightPart;
    /**
     *   where the session's jobs would go
     */
    jobs: {
        placement: "root" | "systemd-manager" | "delegated-subtree" | "none";
        cgroup: string;
    } & PreflightPart;
    /**
     * whether the kernel gives the browser namespaces of its own
     */
    namespaces: {
        allowed: boolean;
    } & PreflightPart;
    /**
     * whether a session can start here
     */
    ready: boolean;
};
