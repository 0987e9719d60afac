// Tarn's service worker: keeps the application shell of one build available offline.
//
// It is registered as /sw.js?revision=R, R being the build revision the page carries in
// its "tarn-revision" meta element. Invariants:
//  - one cache per build, "tarn-shell-" + R; activating deletes every other shell cache
//    (and the legacy "tarn-shell"), never "tarn-fonts";
//  - install fetches the shell with "X-Tarn-Shell: 1" and cache 'no-store', so the server
//    sends exact, uncompressed bytes, and refuses a page whose revision is not R (the
//    server moved on during the install: that page belongs to another worker);
//  - requests under /api/ and to foreign origins other than the font service are never
//    touched, so API replies are never cached here;
//  - the help pages are cached with the shell for offline reading, and a navigation to one
//    gets that page, not the application.

const PARAMS = new URL(self.location.href).searchParams;
const REVISION_PATTERN = /^[A-Za-z0-9._-]{1,128}$/;
const REVISION = REVISION_PATTERN.test(PARAMS.get('revision') || '')
  ? PARAMS.get('revision')
  : 'legacy';

const SHELL_CACHE_PREFIX = 'tarn-shell-';
const LEGACY_SHELL_CACHE = 'tarn-shell';
const SHELL_CACHE = SHELL_CACHE_PREFIX + REVISION;
const FONT_CACHE = 'tarn-fonts';
const FONT_ORIGINS = ['https://fonts.googleapis.com', 'https://fonts.gstatic.com'];

// Every file the page needs to start offline: the page, the stylesheet, every script the
// page and its workers load, the renderer and cryptography bundles, the help pages, the
// manifest and the icons. The build writes both lists from scripts.json.
const SHELL_FILES = [
  // build: shell files
];
// Cached when the page fetches them, not at install.
const OPTIONAL_FILES = [
  // build: optional files
];
const PAGES = ['/', '/index.html'];
// Help pages are documents of their own: a navigation to one gets that page (from the
// network when it answers, so an update shows at once, else from the cache), never the app.
const DOCUMENTS = ['/docs/encryption.html'];

const META_REVISION = /<meta\s+name="tarn-revision"\s+content="([^"]*)"/i;

function shellRequest(path) {
  return new Request(path, { cache: 'no-store', headers: { 'X-Tarn-Shell': '1' } });
}

async function fetchShellFile(path) {
  const response = await fetch(shellRequest(path));
  if (!response.ok) throw new Error('could not fetch ' + path + ': ' + response.status);
  if (PAGES.includes(path) && REVISION !== 'legacy') {
    const match = META_REVISION.exec(await response.clone().text());
    if (!match || match[1] !== REVISION) throw new Error('the app shell does not match this update');
  }
  return response;
}

async function install() {
  // Fetch everything before touching the cache, so a failed install leaves nothing behind.
  const responses = await Promise.all(SHELL_FILES.map(fetchShellFile));
  const cache = await caches.open(SHELL_CACHE);
  await Promise.all(SHELL_FILES.map((path, i) => cache.put(path, responses[i])));
  await self.skipWaiting();
}

async function activate() {
  const names = await caches.keys();
  const stale = names.filter(
    (name) =>
      name !== SHELL_CACHE && (name === LEGACY_SHELL_CACHE || name.startsWith(SHELL_CACHE_PREFIX)),
  );
  await Promise.all(stale.map((name) => caches.delete(name)));
  await self.clients.claim();
}

function textResponse(status, text) {
  return new Response(text, {
    status,
    headers: { 'Content-Type': 'text/plain; charset=utf-8' },
  });
}

// A cached page without the headers that described the bytes as they came over the wire.
function withoutTransferHeaders(response) {
  const headers = new Headers(response.headers);
  headers.delete('Content-Encoding');
  headers.delete('Content-Length');
  return new Response(response.body, {
    status: response.status,
    statusText: response.statusText,
    headers,
  });
}

// Opened once: every request the page makes at start-up goes through here.
let shellCache = null;
function openShellCache() {
  if (!shellCache) shellCache = caches.open(SHELL_CACHE);
  return shellCache;
}

async function cachedShellFile(path) {
  return (await openShellCache()).match(path);
}

async function fetchAndKeep(request, path) {
  const response = await fetch(request);
  if (response.ok && (SHELL_FILES.includes(path) || OPTIONAL_FILES.includes(path))) {
    const cache = await openShellCache();
    await cache.put(path, response.clone());
  }
  return response;
}

async function serveDocument(path) {
  try {
    const response = await fetch(new Request(path, { cache: 'no-cache' }));
    if (response.ok) {
      const cache = await openShellCache();
      await cache.put(path, response.clone());
      return response;
    }
  } catch {
    // Offline: the cached copy below.
  }
  const cached = await cachedShellFile(path);
  return cached ? withoutTransferHeaders(cached) : textResponse(503, 'The app is unavailable offline.');
}

async function serveNavigation(request) {
  const path = new URL(request.url).pathname;
  if (DOCUMENTS.includes(path)) return serveDocument(path);
  for (const page of ['/index.html', '/']) {
    const cached = await cachedShellFile(page);
    if (cached) return withoutTransferHeaders(cached);
  }
  try {
    return await fetchAndKeep(request, new URL(request.url).pathname);
  } catch {
    return textResponse(503, 'The app is unavailable offline.');
  }
}

async function serveShellFile(request, path) {
  const cached = await cachedShellFile(path);
  if (cached) return cached;
  try {
    return await fetchAndKeep(request, path);
  } catch {
    return textResponse(503, 'The app is unavailable offline.');
  }
}

async function serveFont(request) {
  const cache = await caches.open(FONT_CACHE);
  const cached = await cache.match(request);
  if (cached) return cached;
  try {
    const response = await fetch(request);
    // Font files come back opaque (no CORS); they are kept all the same.
    if (response.ok || response.type === 'opaque') await cache.put(request, response.clone());
    return response;
  } catch {
    return textResponse(503, 'Offline');
  }
}

self.addEventListener('install', (event) => {
  event.waitUntil(install());
});

self.addEventListener('activate', (event) => {
  event.waitUntil(activate());
});

self.addEventListener('message', (event) => {
  if (event.data && event.data.type === 'skip-waiting') self.skipWaiting();
});

self.addEventListener('fetch', (event) => {
  const request = event.request;
  if (request.method !== 'GET') return;
  const url = new URL(request.url);
  if (FONT_ORIGINS.includes(url.origin)) {
    event.respondWith(serveFont(request));
    return;
  }
  if (url.origin !== self.location.origin || url.pathname.startsWith('/api/')) return;
  if (request.mode === 'navigate') {
    event.respondWith(serveNavigation(request));
    return;
  }
  const listed = SHELL_FILES.includes(url.pathname) || OPTIONAL_FILES.includes(url.pathname);
  if (listed && url.search === '') {
    event.respondWith(serveShellFile(request, url.pathname));
  }
});
