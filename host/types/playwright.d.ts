/** Playwright's default Chromium switches (its "--no-sandbox" left out: Cordwell keeps the sandbox). */
export const PLAYWRIGHT_SWITCHES: string[];
export namespace chromium {
    function launch(options?: import("./dropin.js").DropInOptions | undefined): Promise<any>;
    function cordwellOf(browser: object): import("./launch.js").LaunchedBrowser;
    function name(): "chromium";
}
export { cordwellOf };
import { cordwellOf } from './dropin.js';
