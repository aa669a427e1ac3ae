// Chromium's --host-resolver-rules as the built-in upstream applies them.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { resolveByRules, resolverRulesOf } from '../src/resolver_rules.js';

test('the rules of the last --host-resolver-rules decide where each name goes, the first match winning', () => {
  const rules = resolverRulesOf([
    '--host-resolver-rules=MAP ignored.test 10.0.0.1',
    '--headless',
    '--host-resolver-rules=EXCLUDE keep.example.com, MAP *.example.com 127.0.0.1:8080,' +
      'MAP Site.Test 127.0.0.1, MAP gone.test ~NOTFOUND, MAP v6.test [::1]:9, BOGUS x y, MAP onlypattern',
  ]);
  const cases = [
    ['www.example.com', 443, { host: '127.0.0.1', port: 8080 }],
    ['keep.example.com', 443, { host: 'keep.example.com', port: 443 }],
    ['example.com', 80, { host: 'example.com', port: 80 }],
    ['site.test', 80, { host: '127.0.0.1', port: 80 }],
    ['gone.test', 80, null],
    ['v6.test', 80, { host: '::1', port: 9 }],
    ['ignored.test', 80, { host: 'ignored.test', port: 80 }],
    ['siteXtest', 80, { host: 'siteXtest', port: 80 }],
  ];
  for (const [host, port, expected] of cases) {
    assert.deepEqual(resolveByRules(rules, /** @type {string} */ (host), /** @type {number} */ (port)), expected, String(host));
  }
  assert.deepEqual(resolverRulesOf(['--headless']), []);
});
