// A hostile ZIP imported through the app: entries that climb out of the archive, a
// symbolic link, two gigabyte bombs (one declaring its size, one lying about it) and a
// Latin-1 file are each listed as skipped with their reason; only the good notes reach the
// server, the notes directory holds nothing but note files, and the tab never inflates
// much more than the import's size limit.
//
// A server of its own: the round trip's server holds notes of its own, and this flow
// checks the server's notes and files exactly.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { existsSync, lstatSync, mkdtempSync, readdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { useServer, newDevice, signIn, waitSynced, serverNotes, removeDir } from './harness.mjs';

const require = createRequire(import.meta.url);
const { buildZip, deflatedZeros } = require('./zip_writer.cjs');
const { MAX_FILE_BYTES } = require('../../web/js/transfer/import-plan.js');

const env = useServer();
const MiB = 1 << 20;

const LATIN1 = Buffer.from('caf\xe9\n', 'latin1');

const GOOD = [
  { name: 'notes/first.md', text: '# Kept from a hostile archive\n\nThe first good note.\n',
    note: { title: 'Kept from a hostile archive', tags: '',
      content: '# Kept from a hostile archive\n\nThe first good note.\n' } },
  { name: 'second.md',
    text: '---\ntitle: "../../escaped"\ntags: [import, hostile]\n---\nOnly a title.\n',
    note: { title: '../../escaped', tags: 'import,hostile', content: 'Only a title.\n' } },
];

// [entry, reason the summary gives]
function hostileEntries() {
  const bomb = deflatedZeros(1024);
  return [
    [{ name: '../../x.md', content: '# climbs out\n' }, 'path leaves the archive'],
    [{ name: 'a/../../y.md', content: '# climbs out\n' }, 'path leaves the archive'],
    [{ name: '/abs.md', content: '# absolute\n' }, 'absolute path'],
    [{ name: 'link.md', method: 0, content: '/etc/passwd', mode: 0o120777 }, 'symbolic link'],
    // The checksum is not worth a gigabyte of hashing: neither entry gets that far.
    [{ name: 'honest-gigabyte.md', method: 8, data: bomb, crc: 0, size: 1024 * MiB },
      'too large (over 2 MiB)'],
    [{ name: 'lying-gigabyte.md', method: 8, data: bomb, crc: 0, size: 1000 },
      'too large (over 2 MiB)'],
    // Its name is markup as well: the summary must show it as text.
    [{ name: 'latin1 <img src=x onerror=alert(1)>.md', content: LATIN1 }, 'not UTF-8 text'],
  ];
}

// Every path under dir (symbolic links not followed).
function walk(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const full = path.join(dir, e.name);
    return e.isDirectory() ? [full, ...walk(full)] : [full];
  });
}

// Counts what the app's inflater produces: the real fflate, loaded the way the app loads
// it, with an Inflate that tallies each piece before passing it on.
function countInflation() {
  const real = window.fflate;
  const tally = { total: 0, largest: 0 };
  class CountingInflate extends real.Inflate {
    constructor(ondata) {
      super((data, final) => {
        tally.total += data.length;
        tally.largest = Math.max(tally.largest, data.length);
        ondata(data, final);
      });
    }
  }
  window.inflationTally = tally;
  window.fflate = Object.freeze({ ...real, Inflate: CountingInflate });
}

test('a hostile archive imports only its good notes and lists each refused entry with its reason', async () => {
  const hostile = hostileEntries();
  const work = mkdtempSync(path.join(tmpdir(), 'tarn-hostile-'));
  const zipPath = path.join(work, 'hostile.zip');
  writeFileSync(zipPath, buildZip([...GOOD.map((g) => ({ name: g.name, content: g.text })),
    ...hostile.map(([entry]) => entry)]));

  const device = await newDevice(env.browser, env.server.origin);
  const { page } = device;
  const problems = [];
  page.on('crash', () => problems.push('the tab crashed'));
  page.on('dialog', (dialog) => {
    problems.push('dialog: ' + dialog.message());
    dialog.dismiss();
  });
  await signIn(page, { path: '/preferences/export' });
  // From here on (before sign-in, the session check's 401 is logged as expected).
  page.on('console', (m) => m.type() === 'error' && problems.push('console: ' + m.text()));
  await page.locator('#import-files-button').waitFor({ state: 'visible' });
  await waitSynced(page);
  await page.addScriptTag({ url: '/vendor/fflate.min.js' });
  await page.evaluate(countInflation);

  await page.setInputFiles('#import-files', zipPath);
  await page.waitForFunction((n) => document.getElementById('transfer-status').textContent ===
    `Imported 2 notes, skipped ${n} files:`, hostile.length);
  const listed = await page.locator('#transfer-skipped li').allTextContents();
  assert.deepEqual(listed.sort(), hostile.map(([entry, reason]) =>
    `hostile.zip/${entry.name} — ${reason}`).sort());

  // The honest bomb is refused by its declared size; the lying one stops one step (at most
  // about the limit's worth of output) past the limit, not a gigabyte later.
  const tally = await page.evaluate(() => window.inflationTally);
  assert.ok(tally.total < 3 * MAX_FILE_BYTES, `inflated ${tally.total} bytes in all`);
  assert.ok(tally.largest < 2 * MAX_FILE_BYTES, `one step inflated ${tally.largest} bytes`);

  await waitSynced(page);
  const notes = await serverNotes(env.browser, env.server.origin);
  const fields = (n) => ({ title: n.title, tags: n.tags, content: n.content });
  const byTitle = (a, b) => a.title.localeCompare(b.title);
  assert.deepEqual(notes.map(fields).sort(byTitle), GOOD.map((g) => g.note).sort(byTitle));

  // On disk: one regular file per note, named by its ID, and nothing the hostile names
  // point at, read from the notes directory or the server's own (for "../../x.md" from the
  // notes directory, that is the temporary directory's parent).
  const notesDir = path.join(env.server.dir, 'notes');
  const files = walk(notesDir).map((f) => path.relative(notesDir, f)).sort();
  assert.deepEqual(files, notes.map((n) => n.id + '.md').sort());
  for (const file of walk(env.server.dir)) assert.ok(!lstatSync(file).isSymbolicLink(), file);
  for (const [entry] of hostile) {
    for (const base of [notesDir, env.server.dir]) {
      const target = path.resolve(base, entry.name.replace(/^\//, ''));
      assert.ok(!existsSync(target), target);
      assert.ok(!existsSync(path.resolve(base, entry.name)), entry.name);
    }
  }
  assert.deepEqual([...device.errors, ...problems], []);
  await device.context.close();
  removeDir(work);
});
