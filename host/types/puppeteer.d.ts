export namespace puppeteer {
    function launch(options?: (import("./dropin.js").DropInOptions & {
        defaultViewport?: object | null;
        protocolTimeout?: number;
    }) | undefined): Promise<any>;
    function cordwellOf(browser: object): import("./launch.js").LaunchedBrowser;
}
export { cordwellOf };
import { cordwellOf } from './dropin.js';
