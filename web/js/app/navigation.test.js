// node --test web/js: screens, routes and history entries, over a fake browser history.
'use strict';

const test = require('node:test');
const assert = require('node:assert');

const { TarnNavigation } = require('../testing/load.js').load('app/navigation.js');

// A browser history: entries of {state, path}, Back and go() fire popstate like a browser.
function fakeWindow(path) {
  const listeners = [];
  const entries = [{ state: null, path }];
  let index = 0;
  const fire = () => {
    for (const fn of listeners) fn({ state: entries[index].state });
  };
  const win = {
    location: { get pathname() { return entries[index].path; } },
    history: {
      get state() { return entries[index].state; },
      get length() { return entries.length; },
      pushState(state, title, to) {
        entries.splice(index + 1);
        entries.push({ state, path: to });
        index++;
      },
      replaceState(state, title, to) {
        entries[index] = { state, path: to };
      },
      go(n) {
        index += n;
        fire();
      },
      back() {
        this.go(-1);
      },
    },
    addEventListener: (type, fn) => type === 'popstate' && listeners.push(fn),
  };
  return { win, paths: () => entries.map((e) => e.path), at: () => entries[index].path };
}

function setup(path, { notes = {}, leaves = true } = {}) {
  const browser = fakeWindow(path);
  const log = [];
  const stored = Object.assign({}, notes);
  let openNote = '';
  let prefsOpen = false;
  const editor = {
    noteID: () => openNote,
    open: async (note) => {
      openNote = note ? note.id : '';
      log.push('open ' + openNote);
    },
    leave: async () => leaves,
  };
  const navigation = TarnNavigation.create({
    win: browser.win,
    views: { showScreen: (name) => log.push('screen ' + name) },
    editor,
    notes: { showDashboard: () => log.push('dashboard') },
    store: () => ({ getNote: async (id) => stored[id] || null }),
    preferencesView: {
      open: (section) => {
        prefsOpen = true;
        log.push('prefs ' + section);
      },
      close: () => {
        prefsOpen = false;
      },
      isOpen: () => prefsOpen,
    },
    saveOpenNote: async () => log.push('save'),
    isSignedIn: () => true,
    notify: (m) => log.push('notify ' + m),
    loadDevices: () => log.push('devices'),
  });
  return { navigation, browser, log, stored, editor };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

test('a deep link gets the dashboard beneath it, so Back leads there', async () => {
  const { navigation, browser, log } = setup('/n1', { notes: { n1: { id: 'n1' } } });
  navigation.init();
  assert.deepStrictEqual(browser.paths(), ['/', '/n1']);
  await navigation.showAfterSignIn();
  assert.strictEqual(navigation.screen(), 'editor');
  await navigation.leaveEditor();
  await settle();
  assert.strictEqual(browser.at(), '/');
  assert.strictEqual(navigation.screen(), 'dashboard');
  assert.deepStrictEqual(log.filter((l) => l.startsWith('screen')), ['screen editor',
    'screen dashboard']);
});

test('leaving a note stays put when the editor refuses to leave', async () => {
  const { navigation, browser } = setup('/n1', { notes: { n1: { id: 'n1' } }, leaves: false });
  navigation.init();
  await navigation.showAfterSignIn();
  await navigation.leaveEditor();
  assert.strictEqual(browser.at(), '/n1');
  assert.strictEqual(navigation.screen(), 'editor');
});

test('closing preferences goes back past every section entry to where it was opened',
  async () => {
    const { navigation, browser, log } = setup('/', { notes: { n1: { id: 'n1' } } });
    navigation.init();
    await navigation.showAfterSignIn();
    await navigation.navigate({ screen: 'note', noteID: 'n1' });
    navigation.openPreferences('appearance');
    navigation.preferencesSection('shortcuts');
    navigation.preferencesSection('account');
    assert.deepStrictEqual(browser.paths(), ['/', '/n1', '/preferences/appearance',
      '/preferences/shortcuts', '/preferences/account']);
    assert.ok(log.includes('devices'), 'the account section lists the devices');
    navigation.preferencesClosed();
    await settle();
    assert.strictEqual(browser.at(), '/n1');
    assert.strictEqual(navigation.screen(), 'editor');
  });

test('a note that is not on this device is shown once a sync brings it', async () => {
  const { navigation, log, stored } = setup('/late');
  navigation.init();
  await navigation.showAfterSignIn();
  assert.strictEqual(navigation.screen(), 'dashboard');
  assert.ok(log.includes('notify ' + TarnNavigation.NOT_ON_DEVICE));
  await navigation.retryPendingNote();
  assert.strictEqual(navigation.screen(), 'dashboard', 'still missing');
  stored.late = { id: 'late' };
  await navigation.retryPendingNote();
  assert.strictEqual(navigation.screen(), 'editor');
  assert.ok(log.includes('open late'));
});

test('a new note is a draft entry that takes the note path at its first save', async () => {
  const { navigation, browser } = setup('/');
  navigation.init();
  await navigation.showAfterSignIn();
  navigation.startDraft();
  assert.deepStrictEqual(browser.paths(), ['/', '/']);
  navigation.noteSaved({ id: 'fresh' });
  assert.deepStrictEqual(browser.paths(), ['/', '/fresh']);
  navigation.noteSaved({ id: 'other' });
  assert.deepStrictEqual(browser.paths(), ['/', '/fresh'], 'only the draft entry is renamed');
});
