import { createServer } from 'node:http';
import { puppeteer, chromium, cordwellOf } from '../src/index.js';
const server = createServer((q, r) => { r.end('<title>hello</title><h1>hi</h1>'); });
await new Promise((d) => server.listen(0, '127.0.0.1', d));
const url = `http://127.0.0.1:${server.address().port}/`;
for (const [name, lib] of [['puppeteer', puppeteer], ['playwright', chromium]]) {
  let t = Date.now();
  const browser = await lib.launch({ dumpio: process.env.DUMPIO === '1' });
  console.log(name, 'launched', Date.now() - t);
  const page = await browser.newPage();
  await page.goto(url);
  console.log(name, 'title', await page.title(), Date.now() - t);
  const s = await cordwellOf(browser).session.status();
  console.log(name, 'confinement', s.confinement, s.processes.length);
  t = Date.now();
  await browser.close();
  console.log(name, 'closed', Date.now() - t, cordwellOf(browser).session.hasEnded);
}
server.close();
