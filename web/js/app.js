// TarnApp: the application module. It loads last, wires the other modules together and
// owns the screens. For now it knows the page's build revision and registers the
// service worker for it; screens, sync and the editor join here as they arrive.
//
// The page's revision is the "tarn-revision" meta element the server fills in when it
// renders the shell; the service worker is registered with that revision so that it
// refuses to install a cached shell from another build.

const REVISION_PLACEHOLDER = '__TARN_APP_REVISION__';
const REVISION_PATTERN = /^[A-Za-z0-9._-]{1,128}$/;
const REVISION_STORAGE_KEY = 'tarn-revision';

function storedRevision(storage) {
  try {
    return (storage && storage.getItem(REVISION_STORAGE_KEY)) || '';
  } catch {
    return '';
  }
}

// The revision this page was built with: the meta element, or the last revision the
// server reported when the element still holds its placeholder (a page not rendered by
// the server, as in development).
function pageRevision(doc, storage) {
  const meta = doc.querySelector('meta[name="tarn-revision"]');
  const content = meta ? (meta.getAttribute('content') || '').trim() : '';
  if (content && content !== REVISION_PLACEHOLDER) return content;
  return storedRevision(storage);
}

// The worker's script URL; a revision that could not name a cache becomes "legacy".
function serviceWorkerURL(revision) {
  const safe = REVISION_PATTERN.test(revision || '') ? revision : 'legacy';
  return '/sw.js?revision=' + encodeURIComponent(safe);
}

// Registers the worker for revision, bypassing the HTTP cache for the worker script.
// Resolves to the registration, or null where service workers are unavailable.
async function registerServiceWorker(nav, revision) {
  if (!nav || !nav.serviceWorker) return null;
  return nav.serviceWorker.register(serviceWorkerURL(revision), {
    scope: '/',
    updateViaCache: 'none',
  });
}

function start({ doc, nav, storage, logger }) {
  const revision = pageRevision(doc, storage);
  registerServiceWorker(nav, revision).catch((err) => {
    logger.warn('service worker registration failed:', err);
  });
  return Object.freeze({ revision });
}

const TarnApp = Object.freeze({
  pageRevision,
  serviceWorkerURL,
  registerServiceWorker,
  start,
});
globalThis.TarnApp = TarnApp;

if (typeof document !== 'undefined') {
  let storage = null;
  try {
    storage = globalThis.localStorage;
  } catch {
    storage = null;
  }
  start({ doc: document, nav: globalThis.navigator, storage, logger: console });
}
