/** Playwright's default Chromium switches (its "--no-sandbox" left out: Cordwell keeps the sandbox). */
export const PLAYWRIGHT_SWITCHES: string[];
export namespace chromium {
    function launch(options?: (import("./dropin.js").DropInOptions & {
        ignoreAllDefaultArgs?: boolean;
        channel?: string;
    }) | undefined): Promise<import("playwright-core").Browser>;
    function launchPersistentContext(userDataDir: string, options?: (import("./dropin.js").DropInOptions & {
        ignoreAllDefaultArgs?: boolean;
        channel?: string;
    }) | undefined): Promise<import("playwright-core").BrowserContext>;
    function launchServer(): Promise<never>;
    function connect(endpoint: string | object, options?: object | undefined): Promise<any>;
    function connectOverCDP(endpoint: any, options?: object | undefined): Promise<any>;
    function executablePath(): string;
    function cordwellOf(browser: object): import("./launch.js").LaunchedBrowser;
    function name(): "chromium";
}
export { cordwellOf };
declare namespace _default {
    export { chromium };
}
export default _default;
import { cordwellOf } from './dropin.js';
