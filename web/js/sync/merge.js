// TarnMerge: three-way merging of a note edited on two devices.
//
// mergeText(base, local, remote) works on lines. A line diff (longest common subsequence)
// of each side against the base gives that side's hunks; a hunk both sides made the same
// way is taken once, and two different hunks that touch or begin at one base line mean
// the edits collide (null). mergeValue treats title and tags as single values: it only
// takes the side that changed, or either when they agree. No state, no side effects.
//
// The diff table is lines(base) x lines(other) cells; above MAX_DIFF_CELLS the texts are
// not merged at all, so a merge never stalls the page on huge notes.
(function (global) {
  'use strict';

  const MAX_DIFF_CELLS = 1000000;

  // The hunks that turn base (array of lines) into other: [{start, end, lines}], where
  // base lines [start, end) are replaced by lines. Null when the diff would be too large.
  function lineHunks(base, other) {
    const n = base.length;
    const m = other.length;
    if (n * m > MAX_DIFF_CELLS) return null;
    // lcs[i][j]: length of the common subsequence of base[i..] and other[j..].
    const width = m + 1;
    const lcs = new Uint32Array((n + 1) * width);
    for (let i = n - 1; i >= 0; i--) {
      for (let j = m - 1; j >= 0; j--) {
        lcs[i * width + j] =
          base[i] === other[j]
            ? lcs[(i + 1) * width + j + 1] + 1
            : Math.max(lcs[(i + 1) * width + j], lcs[i * width + j + 1]);
      }
    }
    const hunks = [];
    let current = null;
    const flush = () => {
      if (current) hunks.push(current);
      current = null;
    };
    let i = 0;
    let j = 0;
    while (i < n || j < m) {
      if (i < n && j < m && base[i] === other[j]) {
        flush();
        i++;
        j++;
        continue;
      }
      if (!current) current = { start: i, end: i, lines: [] };
      if (j < m && (i >= n || lcs[i * width + j + 1] >= lcs[(i + 1) * width + j])) {
        current.lines.push(other[j]);
        j++;
      } else {
        i++;
        current.end = i;
      }
    }
    flush();
    return hunks;
  }

  function sameHunk(a, b) {
    if (a.start !== b.start || a.end !== b.end || a.lines.length !== b.lines.length) return false;
    return a.lines.every((line, k) => line === b.lines[k]);
  }

  function clash(a, b) {
    if (a.start === b.start) return true;
    return a.start < b.end && b.start < a.end;
  }

  // The hunks of both sides in base order with duplicates dropped, or null on a clash.
  function combine(localHunks, remoteHunks) {
    const remote = remoteHunks.slice();
    const merged = [];
    for (const hunk of localHunks) {
      const twin = remote.findIndex((other) => sameHunk(hunk, other));
      if (twin >= 0) {
        remote.splice(twin, 1);
        merged.push(hunk);
        continue;
      }
      merged.push(hunk);
    }
    for (const hunk of remote) {
      if (merged.some((other) => clash(hunk, other))) return null;
    }
    // Local hunks never clash with each other; a twin pair was removed from remote.
    const all = merged.concat(remote);
    all.sort((a, b) => a.start - b.start || a.end - b.end);
    return all;
  }

  function mergeText(base, local, remote) {
    if (local === remote) return local;
    if (local === base) return remote;
    if (remote === base) return local;
    if (typeof base !== 'string' || typeof local !== 'string' || typeof remote !== 'string') {
      return null;
    }
    const baseLines = base.split('\n');
    const localHunks = lineHunks(baseLines, local.split('\n'));
    if (!localHunks) return null;
    const remoteHunks = lineHunks(baseLines, remote.split('\n'));
    if (!remoteHunks) return null;
    const hunks = combine(localHunks, remoteHunks);
    if (!hunks) return null;
    const out = [];
    let at = 0;
    for (const hunk of hunks) {
      for (; at < hunk.start; at++) out.push(baseLines[at]);
      out.push(...hunk.lines);
      at = hunk.end;
    }
    for (; at < baseLines.length; at++) out.push(baseLines[at]);
    return out.join('\n');
  }

  // Whole values: {ok: true, value} when the three trivial rules decide, else {ok: false}.
  function mergeValue(base, local, remote) {
    if (local === remote) return { ok: true, value: local };
    if (local === base) return { ok: true, value: remote };
    if (remote === base) return { ok: true, value: local };
    return { ok: false };
  }

  const TarnMerge = Object.freeze({ MAX_DIFF_CELLS, lineHunks, mergeText, mergeValue });
  global.TarnMerge = TarnMerge;
})(globalThis);
