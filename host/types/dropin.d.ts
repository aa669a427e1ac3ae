/**
 * The Cordwell side of a Browser made by `puppeteer.launch()` or `chromium.launch()` of
 * this package: its session (the gate, `status`, events), lease and transports.
 * @param {object} browser a Puppeteer or Playwright Browser
 * @returns {import('./launch.js').LaunchedBrowser}
 */
export function cordwellOf(browser: object): import("./launch.js").LaunchedBrowser;
/**
 * @typedef {object} DropInOptions
 * @property {string} [executablePath] the browser's binary (default: CORDWELL_BROWSER, then
 *   the usual install paths; a launcher script is resolved to the binary it runs)
 * @property {boolean | 'new' | 'shell'} [headless] default true
 * @property {string[]} [args] browser arguments, after the defaults
 * @property {boolean | string[]} [ignoreDefaultArgs] true: none of the library's default
 *   switches; a list: all but those
 * @property {string} [userDataDir] the profile (default: a temporary one, removed at the end)
 * @property {number} [timeout] milliseconds for the whole launch, 0 for no limit
 * @property {NodeJS.ProcessEnv} [env] the browser's environment as the library documents it:
 *   given, all of it but the variables of the browser's own view (HOME, TMPDIR,
 *   XDG_RUNTIME_DIR, USER, LOGNAME); left out, only what a browser needs of this process's
 *   (the display, the locale, the time zone, fonts)
 * @property {boolean} [dumpio] the browser's log copied to this process's standard error,
 *   its end quoted when the browser exits during start-up
 * @property {boolean} [devtools] open DevTools for each tab (implies headless false)
 * @property {number} [slowMo] passed to the library
 * @property {string} [downloadsPath] Playwright: where accepted downloads are saved (granted to the browser)
 * @property {string} [tracesDir] Playwright: where traces are kept
 * @property {string} [cordwell] the Cordwell binary (default: CORDWELL_BINARY, then beside the package)
 * @property {number} [upstreamPort] a SOCKS5 proxy on 127.0.0.1 (default: one of the library's own)
 * @property {number} [leaseMs] each grant of the lease, 2000 to 300000 (default 30000)
 * @property {'namespaces'} [confinement] require the browser's own namespaces
 * @property {import('./session.js').NetworkPolicy} [network] where the browser may connect (see launch())
 * @property {number} [startTimeoutMs]
 * @property {number} [requestTimeoutMs]
 * @property {AbortSignal} [signal]
 */
/**
 * What differs between the two libraries.
 * @typedef {object} Flavour
 * @property {string} name "Puppeteer" or "Playwright"
 * @property {string[]} packages the library's package names, first found first used
 * @property {number} defaultTimeout
 * @property {(headless: boolean, devtools: boolean, load: () => Promise<any>) => string[] | Promise<string[]>} defaults the
 *   library's default switches (headless included, profile excluded); `load` gives the
 *   library, for a flavour whose defaults come from it
 * @property {(options: any, scratch: import('./scratch.js').SessionScratch) => string | null} downloads the
 *   directory the library's options have the browser save downloads in, made here and granted, or null
 * @property {(library: any, launched: import('./launch.js').LaunchedBrowser, options: any, timeoutMs: number) => Promise<any>} connect
 * @property {(browser: any, launched: import('./launch.js').LaunchedBrowser) => Promise<void>} closeGracefully
 *   asks the browser to quit, so that a profile that stays is written out
 */
/**
 * A library module's main export (Puppeteer's default object, Playwright's exports).
 * @param {any} module
 */
export function mainOf(module: any): any;
/**
 * Finds the first of a library's packages that is installed, as the program itself
 * finds it (so that the Browser it is handed comes from the copy it imported: its
 * classes, errors and query handlers), and gives a function that loads it on first use:
 * its ES modules build when this package was imported as ES modules, its CommonJS build
 * when it was required. Loading takes a few hundred milliseconds (Playwright's), which
 * the launch then spends while the browser starts instead of before.
 * @param {Flavour} flavour
 * @returns {() => Promise<any>} the module (its namespace: mainOf() gives its main export)
 */
export function findLibrary(flavour: Flavour): () => Promise<any>;
/**
 * The display of a headful browser: the switches that name it, and what the browser's
 * environment (Cordwell's, which it inherits) must carry. An X11 display (DISPLAY, which
 * Xwayland also sets on a Wayland desktop) goes in as "--display="; a Wayland one as its
 * socket's absolute path in WAYLAND_DISPLAY, since Chromium takes no switch for it.
 * @param {NodeJS.ProcessEnv} env
 * @returns {{ args: string[], env: NodeJS.ProcessEnv }}
 */
export function displayArguments(env: NodeJS.ProcessEnv): {
    args: string[];
    env: NodeJS.ProcessEnv;
};
/**
 * The variables the browser gets besides those of its view: all of the `env` the caller
 * gave (the library's users pass the browser's environment there), else the display's,
 * the locale's, the time zone's and the fonts' of this process's.
 * @param {NodeJS.ProcessEnv} env
 * @param {boolean} given
 * @returns {Record<string, string>}
 */
export function browserEnvironment(env: NodeJS.ProcessEnv, given: boolean): Record<string, string>;
/**
 * What a headful browser must be granted to reach its display: the X11 authority file
 * (XAUTHORITY, else ~/.Xauthority, which the browser's empty home lacks) read-only, and a
 * Wayland socket outside the runtime directory, which Cordwell shows the browser itself.
 * @param {NodeJS.ProcessEnv} env the browser's, the display's variables included
 * @returns {{ grants: import('./launch.js').Grant[], environment: Record<string, string> }}
 */
export function displayGrants(env: NodeJS.ProcessEnv): {
    grants: import("./launch.js").Grant[];
    environment: Record<string, string>;
};
/**
 * Turns the library user's options into Cordwell's launch, connects the library and
 * makes its Browser's close() end the session.
 * @param {Flavour} flavour
 * @param {DropInOptions} [options]
 * @returns {Promise<any>} the library's own Browser
 */
export function launchDropIn(flavour: Flavour, options?: DropInOptions | undefined): Promise<any>;
export type DropInOptions = {
    /**
     * the browser's binary (default: CORDWELL_BROWSER, then
     * the usual install paths; a launcher script is resolved to the binary it runs)
     */
    executablePath?: string | undefined;
    /**
     * default true
     */
    headless?: boolean | "new" | "shell" | undefined;
    /**
     * browser arguments, after the defaults
     */
    args?: string[] | undefined;
    /**
     * true: none of the library's default
     * switches; a list: all but those
     */
    ignoreDefaultArgs?: boolean | string[] | undefined;
    /**
     * the profile (default: a temporary one, removed at the end)
     */
    userDataDir?: string | undefined;
    /**
     * milliseconds for the whole launch, 0 for no limit
     */
    timeout?: number | undefined;
    /**
     * the browser's environment as the library documents it:
     * given, all of it but the variables of the browser's own view (HOME, TMPDIR,
     * XDG_RUNTIME_DIR, USER, LOGNAME); left out, only what a browser needs of this process's
     * (the display, the locale, the time zone, fonts)
     */
    env?: NodeJS.ProcessEnv | undefined;
    /**
     * the browser's log copied to this process's standard error,
     * its end quoted when the browser exits during start-up
     */
    dumpio?: boolean | undefined;
    /**
     * open DevTools for each tab (implies headless false)
     */
    devtools?: boolean | undefined;
    /**
     * passed to the library
     */
    slowMo?: number | undefined;
    /**
     * Playwright: where accepted downloads are saved (granted to the browser)
     */
    downloadsPath?: string | undefined;
    /**
     * Playwright: where traces are kept
     */
    tracesDir?: string | undefined;
    /**
     * the Cordwell binary (default: CORDWELL_BINARY, then beside the package)
     */
    cordwell?: string | undefined;
    /**
     * a SOCKS5 proxy on 127.0.0.1 (default: one of the library's own)
     */
    upstreamPort?: number | undefined;
    /**
     * each grant of the lease, 2000 to 300000 (default 30000)
     */
    leaseMs?: number | undefined;
    /**
     * require the browser's own namespaces
     */
    confinement?: "namespaces" | undefined;
    /**
     * where the browser may connect (see launch())
     */
    network?: import("./session.js").NetworkPolicy | undefined;
    startTimeoutMs?: number | undefined;
    requestTimeoutMs?: number | undefined;
    signal?: AbortSignal | undefined;
};
/**
 * What differs between the two libraries.
 */
export type Flavour = {
    /**
     * "Puppeteer" or "Playwright"
     */
    name: string;
    /**
     * the library's package names, first found first used
     */
    packages: string[];
    defaultTimeout: number;
    /**
     * the
     * library's default switches (headless included, profile excluded); `load` gives the
     * library, for a flavour whose defaults come from it
     */
    defaults: (headless: boolean, devtools: boolean, load: () => Promise<any>) => string[] | Promise<string[]>;
    /**
     * the
     * directory the library's options have the browser save downloads in, made here and granted, or null
     */
    downloads: (options: any, scratch: import("./scratch.js").SessionScratch) => string | null;
    connect: (library: any, launched: import("./launch.js").LaunchedBrowser, options: any, timeoutMs: number) => Promise<any>;
    /**
     *   asks the browser to quit, so that a profile that stays is written out
     */
    closeGracefully: (browser: any, launched: import("./launch.js").LaunchedBrowser) => Promise<void>;
};
