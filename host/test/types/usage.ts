// Compiled (never run) against the shipped declarations: the API as an Electron main
// process would use it, and what the types must refuse (each @ts-expect-error line).
import type { ConnectionTransport } from 'puppeteer-core';
import type { ConnectOverCDPTransport } from 'playwright-core';
import {
  CdpSession, CordwellError, DEFAULT_REQUEST_TIMEOUT_MS, capabilities, createTransport, keepLease, launch,
  openDataPipe, startSession, stopOwnedProcess,
  type CordwellErrorCode, type LaunchedProcess, type SessionEnd, type SessionStatus, type StopReason,
} from '../../types/index.js';

export async function drive(binary: string, browser: string, upstreamPort: number): Promise<SessionEnd> {
  const report = await capabilities(binary);
  const protocol: number | undefined = report.result?.protocol;
  void protocol;
  const session = await startSession(binary, { startTimeoutMs: 20000, requestTimeoutMs: DEFAULT_REQUEST_TIMEOUT_MS });
  const watchPid: number = session.watchPid;
  void watchPid;
  session.on('stopped', (event) => {
    const reason: StopReason = event.reason;
    void reason;
  });
  session.on('end', (end) => void end.status);
  // @ts-expect-error a misspelled event
  session.on('stoped', () => {});
  // @ts-expect-error the listener of "stalled" takes the phase, a string
  session.on('stalled', (phase: number) => void phase);
  const pipe = await openDataPipe();
  const port: number = await session.init({ executable: browser, upstreamPort, dataPipe: pipe }, { timeoutMs: 5000 });
  void port;
  const lease = keepLease(session, { remainingMs: 15000 });
  lease.on('renewed', (remainingMs) => void remainingMs.toFixed());
  await lease.ready;
  const abort = new AbortController();
  const launched: LaunchedProcess = await session.launch(['--headless'], { cdpPipe: true, signal: abort.signal });
  const cdp = new CdpSession(session, pipe);
  const version: { product: string } = await cdp.send('Browser.getVersion', {}, { timeoutMs: 1000 });
  void version;
  await cdp.send('Runtime.evaluate', { expression: '1' }, 'session-id');
  await cdp.send('Runtime.evaluate', { expression: '1' }, { sessionId: 'session-id', signal: AbortSignal.timeout(100) });
  const status: SessionStatus = await session.status({ timeoutMs: 0 });
  const pids: number[] = status.processes.map((entry) => entry.pid);
  void pids;

  const text: ConnectionTransport = createTransport(session, pipe);
  const objects: ConnectOverCDPTransport = createTransport(session, pipe, { objects: true });
  void text;
  void objects;
  // @ts-expect-error a CdpSession is no transport for Puppeteer
  const notForPuppeteer: ConnectionTransport = cdp;
  // @ts-expect-error nor for Playwright
  const notForPlaywright: ConnectOverCDPTransport = cdp;
  void notForPuppeteer;
  void notForPlaywright;
  // @ts-expect-error the text transport carries strings, Playwright's objects
  const mixedUp: ConnectOverCDPTransport = createTransport(session, pipe);
  void mixedUp;

  try {
    await session.network(false);
  } catch (error) {
    if (error instanceof CordwellError) {
      const detail: string | null = error.detail;
      const code: CordwellErrorCode = error.code;
      void detail;
      void code;
    }
  }
  // @ts-expect-error no such error code
  const unknownCode: CordwellErrorCode = 'no-such-code';
  void unknownCode;
  lease.stop();
  const end = await session.close();
  await pipe.close();
  const stopped = await stopOwnedProcess(binary, launched);
  void stopped.status;
  return end;
}

export async function launchInOneCall(cordwell: string, executable: string, upstreamPort: number): Promise<void> {
  await using browser = await launch({ cordwell, executable, upstreamPort, args: ['--headless'], leaseMs: 30000 });
  const pid: number = browser.pid;
  void pid;
  const forPuppeteer: ConnectionTransport = browser.transport();
  forPuppeteer.close();
  const forPlaywright: ConnectOverCDPTransport = browser.transport({ objects: true });
  forPlaywright.close();
  await browser.session.network(false);
  {
    await using session = await startSession(cordwell);
    void session.nativePid;
  }
  const end: SessionEnd = await browser.close();
  void end;
}
