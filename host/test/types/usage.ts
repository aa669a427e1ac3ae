// Compiled (never run) against the shipped declarations: the API as an Electron main
// process would use it.
import {
  CdpSession, CordwellError, capabilities, keepLease, openDataPipe, startSession, stopOwnedProcess,
  type LaunchedProcess, type SessionEnd, type SessionStatus,
} from '../../types/index.js';

export async function drive(binary: string, browser: string, upstreamPort: number): Promise<SessionEnd> {
  const report = await capabilities(binary);
  const protocol: number | undefined = report.result?.protocol;
  void protocol;
  const session = await startSession(binary, { startTimeoutMs: 20000 });
  const watchPid: number = session.watchPid;
  void watchPid;
  session.on('stopped', (event: { reason: string }) => void event.reason);
  const pipe = await openDataPipe();
  const port: number = await session.init({ executable: browser, upstreamPort, dataPipe: pipe });
  void port;
  const lease = keepLease(session, { remainingMs: 15000 });
  await lease.ready;
  const launched: LaunchedProcess = await session.launch(['--headless'], { cdpPipe: true });
  const cdp = new CdpSession(session, pipe);
  const version: { product: string } = await cdp.send('Browser.getVersion');
  void version;
  const status: SessionStatus = await session.status();
  const pids: number[] = status.processes.map((entry) => entry.pid);
  void pids;
  try {
    await session.network(false);
  } catch (error) {
    if (error instanceof CordwellError) {
      const detail: string | null = error.detail;
      void detail;
    }
  }
  lease.stop();
  const end = await session.close();
  await pipe.close();
  const stopped = await stopOwnedProcess(binary, launched);
  void stopped.status;
  return end;
}
