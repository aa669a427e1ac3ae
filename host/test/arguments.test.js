// The host library's list of refused browser switches against the one Cordwell itself
// applies (src/browser/argument_vetting.cpp): one edited without the other would let the
// library accept what Cordwell refuses, or refuse what it takes.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { refusal } from '../src/arguments.js';
import { repository } from './helpers.js';

const vetting = readFileSync(join(repository, 'src', 'browser', 'argument_vetting.cpp'), 'utf8');
const library = readFileSync(join(repository, 'host', 'src', 'arguments.js'), 'utf8');

/**
 * The quoted strings of the list that follows `declaration` in `source`, up to its closing
 * bracket, comments left out.
 * @param {string} source
 * @param {RegExp} declaration
 * @returns {string[]}
 */
function listAfter(source, declaration) {
  const match = declaration.exec(source);
  assert.ok(match, `no list ${declaration} in the source`);
  const rest = source.slice(match.index + match[0].length).replace(/\/\/[^\n]*/g, '');
  const end = rest.search(/[}\]]/);
  assert.ok(end > 0, `the list ${declaration} has no end`);
  const body = rest.slice(0, end);
  const names = [...body.matchAll(/["']([^"']*)["']/g)].map((found) => found[1]);
  assert.ok(names.length > 0, `the list ${declaration} is empty`);
  return names;
}

const binaryPrefixes = listAfter(vetting, /kRefusedPrefixes\[\]\s*=\s*\{/);
const binaryNames = listAfter(vetting, /kRefusedSwitches\[\]\s*=\s*\{/);
const libraryPrefixes = listAfter(library, /REFUSED_PREFIXES\s*=\s*\[/);
const libraryNames = listAfter(library, /REFUSED_NAMES\s*=\s*new Set\(\[/);

/**
 * @param {string[]} ours
 * @param {string[]} theirs
 */
function sameList(ours, theirs) {
  const onlyOurs = ours.filter((name) => !theirs.includes(name));
  const onlyTheirs = theirs.filter((name) => !ours.includes(name));
  assert.deepEqual({ onlyInTheLibrary: onlyOurs, onlyInCordwell: onlyTheirs },
    { onlyInTheLibrary: [], onlyInCordwell: [] });
}

test('the library refuses by the same prefixes and whole names as Cordwell', () => {
  sameList(libraryPrefixes, binaryPrefixes);
  sameList(libraryNames, binaryNames);
});

test('every switch Cordwell refuses is refused by the library in each spelling Cordwell refuses', () => {
  for (const name of binaryNames) {
    for (const argument of [`--${name}`, `-${name}`, `--${name.toUpperCase()}`, `--${name}=1`]) {
      assert.notEqual(refusal(argument), null, argument);
    }
    // A longer switch that only begins with a refused name is another switch.
    if (!binaryPrefixes.some((prefix) => `${name}-x`.startsWith(prefix))) {
      assert.equal(refusal(`--${name}-x`), null, `--${name}-x`);
    }
  }
  for (const prefix of binaryPrefixes) {
    for (const argument of [`--${prefix}`, `-${prefix}x`, `--${prefix.toUpperCase()}x=1`]) {
      assert.notEqual(refusal(argument), null, argument);
    }
  }
  assert.notEqual(refusal('--'), null);
  for (const argument of ['--headless', '--user-data-dir=/tmp/x', 'proxy-server', 'https://example.com/']) {
    assert.equal(refusal(argument), null, argument);
  }
});
