export { CordwellError, CdpError } from './errors.js';
export { CordwellSession, startSession, MAX_LINE_BYTES, MAX_CDP_CHUNK_BYTES } from './session.js';
export { DEFAULT_REQUEST_TIMEOUT_MS } from './deadline.js';
export { LeaseKeeper, keepLease } from './lease_keeper.js';
export { DataPipe, openDataPipe } from './data_pipe.js';
export { CdpSession } from './cdp_session.js';
export { CdpTransport, createTransport } from './transport.js';
export { preflight } from './preflight.js';
export { LaunchedBrowser, launch } from './launch.js';
export {
  runOneShot, capabilities, inspectProcess, suspendOwnedProcess, stopOwnedProcess, swapUpdateBundles,
} from './one_shot.js';

/** @typedef {import('./errors.js').CordwellErrorCode} CordwellErrorCode */
/** @typedef {import('./session.js').ReadyMessage} ReadyMessage */
/** @typedef {import('./session.js').StopReason} StopReason */
/** @typedef {import('./session.js').StoppedEvent} StoppedEvent */
/** @typedef {import('./session.js').SessionEnd} SessionEnd */
/** @typedef {import('./session.js').SessionEvents} SessionEvents */
/** @typedef {import('./session.js').LaunchedProcess} LaunchedProcess */
/** @typedef {import('./session.js').ProcessEntry} ProcessEntry */
/** @typedef {import('./session.js').SessionStatus} SessionStatus */
/** @typedef {import('./session.js').NetworkPolicy} NetworkPolicy */
/** @typedef {import('./session.js').NetworkRefusal} NetworkRefusal */
/** @typedef {import('./session.js').Phase} Phase */
/** @typedef {import('./session.js').InitOptions} InitOptions */
/** @typedef {import('./session.js').StartOptions} StartOptions */
/** @typedef {import('./deadline.js').RequestOptions} RequestOptions */
/** @typedef {import('./cdp_session.js').CdpSendOptions} CdpSendOptions */
/** @typedef {import('./transport.js').TransportOptions} TransportOptions */
/** @typedef {import('./transport.js').TransportCloseReason} TransportCloseReason */
/** @typedef {import('./launch.js').LaunchOptions} LaunchOptions */
/** @typedef {import('./lease_keeper.js').LeaseOptions} LeaseOptions */
/** @typedef {import('./lease_keeper.js').LeaseEnd} LeaseEnd */
/** @typedef {import('./lease_keeper.js').LeaseEvents} LeaseEvents */
/** @typedef {import('./data_pipe.js').DataPipeOptions} DataPipeOptions */
/** @typedef {import('./data_pipe.js').DataPipeEvents} DataPipeEvents */
/** @typedef {import('./one_shot.js').OneShotResult} OneShotResult */
/** @typedef {import('./one_shot.js').OwnedProcess} OwnedProcess */
/** @typedef {import('./preflight.js').PreflightReport} PreflightReport */
/** @typedef {import('./preflight.js').PreflightPart} PreflightPart */
export { puppeteer } from './puppeteer.js';
export { chromium } from './playwright.js';
export { cordwellOf } from './dropin.js';
export { findBrowser, findCordwell } from './discover.js';
export { startSocksUpstream } from './socks_upstream.js';
/** @typedef {import('./dropin.js').DropInOptions} DropInOptions */
/** @typedef {import('./socks_upstream.js').SocksUpstream} SocksUpstream */
