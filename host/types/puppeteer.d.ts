export function launch(options?: (import("./dropin.js").DropInOptions & {
    defaultViewport?: object | null;
    protocolTimeout?: number;
    channel?: string;
    enableExtensions?: boolean | string[];
    downloadBehavior?: {
        policy: string;
        downloadPath?: string;
    };
}) | undefined): Promise<import("puppeteer-core").Browser>;
export function connect(options: import("puppeteer-core").ConnectOptions): Promise<import("puppeteer-core").Browser>;
export function executablePath(): string;
export function defaultArgs(options?: {
    headless?: boolean | "shell";
    devtools?: boolean;
    args?: string[];
    userDataDir?: string;
} | undefined): Promise<string[]>;
export namespace puppeteer {
    export { launch };
    export { connect };
    export { executablePath };
    export { defaultArgs };
    export function cordwellOf(browser: object): import("./launch.js").LaunchedBrowser;
}
export { cordwellOf };
export default puppeteer;
import { cordwellOf } from './dropin.js';
