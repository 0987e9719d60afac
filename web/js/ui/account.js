// TarnAccount: signing out, the device list, and the sign-out that could not reach the
// server.
//
// A sign-out while the server is unreachable still locks this browser at once and leaves
// the marker "tarn-local-signout" ("1"). The marker means "server sign-out pending": as
// soon as the server answers (start-up, going online, the sign-in screen's checks, a new
// sign-in) POST /api/logout is sent first, and the marker is cleared only when that
// succeeded. Until then the session cookie would still be valid, so it must not be
// forgotten.
(function (global) {
  'use strict';

  const MARKER = 'tarn-local-signout';
  const LOGOUT_TIMEOUT_MS = 15000;
  const MESSAGES = Object.freeze({
    signOutFailed: 'Could not sign out. Your local data is kept; try again.',
    devicesFailed: 'Could not load devices.',
  });

  const isNetworkFailure = (err) => !!err && (err.kind === 'network' || err.kind === 'timeout' ||
    (err.status === 0 && err.kind !== 'aborted'));

  // create({api, storage, dialogs, notify, post(type), lock({pendingSignout}),
  // saveOpenNote(), renderDevices(devices, message)})
  function create({ api, storage, dialogs, notify, post, lock, saveOpenNote, renderDevices }) {
    function pending() {
      try {
        return !!storage && storage.getItem(MARKER) === '1';
      } catch {
        return false;
      }
    }

    function setMarker(on) {
      try {
        if (!storage) return;
        if (on) storage.setItem(MARKER, '1');
        else storage.removeItem(MARKER);
      } catch {
        // Blocked storage: nothing can be remembered either way.
      }
    }

    // Resolves to true when no server sign-out is pending any more.
    async function finishPendingSignout() {
      if (!pending()) return true;
      try {
        await api.logout({ timeout: LOGOUT_TIMEOUT_MS });
      } catch {
        return false;
      }
      setMarker(false);
      return true;
    }

    function signOutLocally() {
      setMarker(true);
      post('local-signout');
      lock({ pendingSignout: true });
    }

    async function signOut() {
      await saveOpenNote();
      try {
        await api.logout({ timeout: LOGOUT_TIMEOUT_MS });
      } catch (err) {
        if (isNetworkFailure(err)) return signOutLocally();
        notify(MESSAGES.signOutFailed);
        return;
      }
      post('logout');
      lock();
    }

    async function loadDevices() {
      try {
        const reply = await api.devices();
        renderDevices(reply.devices || []);
      } catch {
        renderDevices([], MESSAGES.devicesFailed);
      }
    }

    async function signOutDevice(device) {
      const ok = await dialogs.confirm({ title: 'Sign out device', message: 'Sign out “' +
        device.name + '”? It will need the password to sign in again.',
      confirmLabel: 'Sign out', danger: true });
      if (!ok) return;
      if (device.current) await saveOpenNote();
      try {
        await api.signOutDevice(device.id);
      } catch (err) {
        if (device.current && isNetworkFailure(err)) return signOutLocally();
        if (err.status !== 401) notify(err.message);
        return;
      }
      if (device.current) {
        post('logout');
        lock();
        return;
      }
      loadDevices();
    }

    return Object.freeze({ pending, finishPendingSignout, signOut, signOutLocally,
      loadDevices, signOutDevice, clearMarker: () => setMarker(false) });
  }

  const TarnAccount = Object.freeze({ MESSAGES, create });
  global.TarnAccount = TarnAccount;
})(globalThis);
