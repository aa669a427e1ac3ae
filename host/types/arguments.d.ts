/**
 * Why Cordwell refuses a browser argument, or null when it takes it.
 * @param {string} argument
 * @returns {string | null}
 */
export function refusal(argument: string): string | null;
/**
 * The first argument Cordwell would refuse, with the reason.
 * @param {readonly string[]} args
 * @returns {{ argument: string, reason: string } | null}
 */
export function firstRefused(args: readonly string[]): {
    argument: string;
    reason: string;
} | null;
/**
 * The switch names of arguments, for comparing a default with a user's own switch.
 * @param {string} argument
 * @returns {string | null}
 */
export function nameOf(argument: string): string | null;
