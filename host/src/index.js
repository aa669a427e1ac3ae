export { CordwellError, CdpError } from './errors.js';
export { CordwellSession, startSession, MAX_LINE_BYTES, MAX_CDP_CHUNK_BYTES } from './session.js';
export { LeaseKeeper, keepLease } from './lease_keeper.js';
export { DataPipe, openDataPipe } from './data_pipe.js';
export { CdpSession } from './cdp_session.js';
export {
  runOneShot, capabilities, inspectProcess, suspendOwnedProcess, stopOwnedProcess, swapUpdateBundles,
} from './one_shot.js';

/** @typedef {import('./session.js').ReadyMessage} ReadyMessage */
/** @typedef {import('./session.js').StoppedEvent} StoppedEvent */
/** @typedef {import('./session.js').SessionEnd} SessionEnd */
/** @typedef {import('./session.js').LaunchedProcess} LaunchedProcess */
/** @typedef {import('./session.js').ProcessEntry} ProcessEntry */
/** @typedef {import('./session.js').SessionStatus} SessionStatus */
/** @typedef {import('./session.js').Phase} Phase */
/** @typedef {import('./session.js').InitOptions} InitOptions */
/** @typedef {import('./session.js').StartOptions} StartOptions */
/** @typedef {import('./lease_keeper.js').LeaseOptions} LeaseOptions */
/** @typedef {import('./lease_keeper.js').LeaseEnd} LeaseEnd */
/** @typedef {import('./data_pipe.js').DataPipeOptions} DataPipeOptions */
/** @typedef {import('./one_shot.js').OneShotResult} OneShotResult */
/** @typedef {import('./one_shot.js').OwnedProcess} OwnedProcess */
