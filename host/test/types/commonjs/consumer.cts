// A TypeScript program compiled to CommonJS that uses the package by its name: it must
// type-check (scripts/check-types.mjs) and run (test/commonjs.test.js), which starts a
// test session, checks an error's class and ends the session.
import { CordwellError, DEFAULT_REQUEST_TIMEOUT_MS, launch, startSession, type SessionEnd } from 'cordwell-host';

async function main(binary: string): Promise<void> {
  const session = await startSession(binary, { testSession: true });
  let refused: unknown = null;
  try {
    await session.status({ timeoutMs: 5000 });
  } catch (error) {
    refused = error;
  }
  const end: SessionEnd = await session.close();
  console.log(JSON.stringify({
    launch: typeof launch,
    timeout: DEFAULT_REQUEST_TIMEOUT_MS,
    refusedWith: refused instanceof CordwellError ? refused.detail : String(refused),
    status: end.status,
  }));
}

main(process.argv[2]).catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
