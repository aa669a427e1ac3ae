/**
 * What is wrong with a path given for an executable: relative, missing or not executable.
 * @param {string} path
 * @param {string} what "Cordwell binary", "browser executable"
 * @returns {string | null}
 */
export function executablePathProblem(path: string, what: string): string | null;
/**
 * Chromium will not start as root unless its sandbox is off, and Cordwell refuses
 * "--no-sandbox": such a launch could only fail.
 * @param {string} executable
 * @returns {string | null}
 */
export function chromiumAsRootProblem(executable: string): string | null;
/**
 * Why a session could not start, when the reason is the host's cgroup: Cordwell puts the
 * session's processes in cgroups inside a subtree that the host's user may write, and
 * the kernel moves a process only between cgroups whose common ancestor it may write,
 * so the host itself must live inside such a subtree.
 * @returns {string | null}
 */
export function cgroupProblem(): string | null;
/**
 * Why "launch" answered "cannot-launch", as far as the host can tell.
 * @param {{ granted: boolean, launched: boolean }} state
 * @returns {string | null}
 */
export function cannotLaunchProblem({ granted, launched }: {
    granted: boolean;
    launched: boolean;
}): string | null;
/** Executables of the Chromium family, which refuse root while their sandbox is on. */
export const CHROMIUM_NAMES: RegExp;
