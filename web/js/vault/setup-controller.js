// TarnVaultSetupController: turning encryption on (and taking up a setup begun earlier),
// and starting a new empty vault in place of one nobody can open.
//
// Rules it keeps:
//  - the Tarn (server) password only authorises: the encryption password is a new one,
//    rated like every new encryption password and never equal to the server password, so
//    the server, which knows its own password, cannot derive the vault's keys;
//  - nothing is sent before the new recovery key was typed back in full;
//  - sync is halted while the vault changes under this tab: the cutover and the reset end
//    every session, and a sync request caught in between would lock the app half-way;
//  - once the server switched, this tab signs in to the new vault with the key it already
//    holds and seals its offline copy for it; it never asks the server twice for a reset
//    whose answer went missing.
(function (global) {
  'use strict';

  const MESSAGES = Object.freeze({
    enterServerPassword: 'Enter your Tarn password.',
    notConfirmed: 'The recovery key was not confirmed. Nothing was changed.',
    saveFirst: 'Save the current note before starting vault encryption.',
    understand: 'Confirm that you understand the old notes cannot be recovered.',
    unavailable: 'Starting a new vault is not available on this server.',
    notVerified: 'The new vault could not be verified. Reload and sign in again.',
    lostContact: 'Tarn lost contact while starting the new vault, so it could not confirm the ' +
      'result. Reload before trying again. If sign-in appears, use the new password you just ' +
      'created.',
    unfinished: 'Your new vault was created, but this device could not finish setup. Reload ' +
      'Tarn and sign in with the new password.',
    refused: 'Tarn could not prepare the new vault. Close this window and try again; your ' +
      'current vault has not been changed.',
    resetDone: 'Your new, empty vault is ready.',
    alreadyOn: 'Encryption is already on. Sign in with your encryption password.',
  });

  const Bytes = () => global.TarnVaultBytes;
  const Migration = () => global.TarnVaultMigration;
  const fail = (message, code) => new (Bytes().TarnVaultError)(message, code);

  // create({win, api, session (TarnVaultSession), dialogs (TarnVaultSetupDialogs),
  //   presentRecoveryKey(words) → Promise<boolean>, zxcvbn(), bip39(),
  //   hooks: {pauseSync(), resumeSync(), saveOpenNote() → Promise<boolean>,
  //   unlocked(info) (the tab now runs on the vault), reload()}}).
  function create(options) {
    const { win, api, session, dialogs, hooks } = options;
    const material = () => global.TarnVaultSetup.create({ session, crypto: win.crypto,
      bip39: options.bip39 });
    const migration = global.TarnVaultMigration.create({ api, envelopes: session.envelopes });

    // The reason a new encryption password cannot be used, or "".
    async function passwordProblem(values, serverPassword, boot) {
      return global.TarnVaultStrength.problem(await options.zxcvbn(), {
        password: values.new,
        confirmation: values.repeat,
        serverPassword,
        requireStrong: !!boot && boot.require_strong_passwords === true,
        acceptedWeak: values.weak,
      });
    }

    // A new recovery key shown and typed back: its bytes, or null when the user gave up.
    async function confirmedRecoveryKey() {
      const Recovery = global.TarnVaultRecovery;
      const bytes = Recovery.generate(win.crypto);
      const words = Recovery.words(await options.bip39(), bytes);
      if (await options.presentRecoveryKey(words)) return bytes;
      Bytes().wipe(bytes);
      return null;
    }

    // Signed in to the vault made here: the bootstrap must name it, the proof opens a
    // session, the keys route must agree, and the offline copy is sealed for it.
    async function enter(held, expected = {}) {
      const boot = await api.bootstrap({ timeout: 15000 });
      const named = global.TarnVaultSession.isEncrypted(boot) && boot.vault_id === held.vaultID &&
        (expected.epoch === undefined || boot.epoch === expected.epoch);
      if (!named) throw fail(MESSAGES.notVerified, 'vault_unverified');
      const info = expected.signedIn ? boot : await api.login({ proof: held.proof });
      const reply = await api.vaultKeys();
      if (!reply || reply.vault_id !== boot.vault_id || reply.epoch !== boot.epoch) {
        throw fail(MESSAGES.notVerified, 'vault_unverified');
      }
      await session.adopt(held.vaultKey, boot, reply);
      return Object.assign({}, boot, info);
    }

    // ---- turning encryption on -----------------------------------------------------------

    // The first steps of a new setup. Resolves to {start, prepared} or null (given up).
    async function askNew(boot) {
      let serverPassword = '';
      const authorised = await dialogs.askSetup('password', async (values) => {
        if (!values.server) return MESSAGES.enterServerPassword;
        try {
          await api.verifySetupPassword(values.server);
        } catch (err) {
          return Migration().describe(err);
        }
        serverPassword = values.server;
        return '';
      });
      if (!authorised) return null;
      let prepared = null;
      const chosen = await dialogs.askSetup('choose', async (values) => {
        const problem = await passwordProblem(values, serverPassword, boot);
        if (problem) return problem;
        const recovery = await confirmedRecoveryKey();
        if (!recovery) return MESSAGES.notConfirmed;
        if (!(await hooks.saveOpenNote())) {
          Bytes().wipe(recovery);
          return MESSAGES.saveFirst;
        }
        prepared = await material().fresh(values.new, recovery);
        return '';
      });
      if (!chosen) return null;
      return { prepared, start: Object.assign({ old_password: serverPassword },
        prepared.request) };
    }

    // A setup begun earlier: the secrets chosen then (and the Tarn password when the
    // server still has to finish its copy).
    async function askResumed(boot, needsStart) {
      let found = null;
      const given = await dialogs.askSetup('resume', async (values) => {
        if (needsStart && !values.server) return MESSAGES.enterServerPassword;
        try {
          const reply = await api.vaultKeys();
          found = await material().resumed(values.password, values.recovery, boot, reply);
        } catch (err) {
          return err && err.code === 'vault_recovery_format' ? err.message
            : Migration().describe(err);
        }
        return '';
      }, { startOnly: needsStart });
      if (!given) return null;
      return { prepared: found, start: needsStart ? Object.assign({ old_password: given.server },
        found.request) : null };
    }

    // Runs the migration to its end, offering to try again after each stop.
    async function drive(prepared, start, firstStatus) {
      const { vaultKey, vaultID } = prepared.material;
      const derived = await session.keys.vaultKeys(vaultKey, vaultID);
      Bytes().wipe(derived.local);
      const noteKeys = { summary: derived.summary, body: derived.body };
      const { progress } = dialogs;
      let status = firstStatus;
      hooks.pauseSync();
      for (;;) {
        progress.start();
        try {
          const result = await migration.run({ status, start, keys: noteKeys, vaultID,
            onPhase: (phase) => progress.phase(Migration().PHASES[phase]),
            onProgress: (done, total) => progress.count(done, total) });
          progress.phase(Migration().PHASES.local);
          const info = await enter(prepared.material);
          await hooks.unlocked(info);
          await dialogs.finished(result.pending || '');
          return;
        } catch (err) {
          const ids = Migration().tooLargeIDs(err);
          const names = ids ? await Migration().namesOf(ids, (id) => api.getNoteOrNull(id)) : [];
          if ((await progress.failed(Migration().describe(err), names)) !== 'retry') {
            dialogs.closeSetup();
            hooks.resumeSync();
            return;
          }
          status = await migration.status().catch(() => status);
        }
      }
    }

    // The "Turn on encryption" control, and the way back into a setup after a reload.
    async function setup() {
      let boot;
      let status;
      try {
        boot = await api.bootstrap({ timeout: 15000 });
        session.noteBootstrap(boot);
        status = boot.mode === 'legacy' ? null : await migration.status();
      } catch (err) {
        options.notify(Migration().describe(err));
        return;
      }
      const step = Migration().plan(status);
      if (step === 'finished') {
        options.notify(MESSAGES.alreadyOn);
        hooks.reload();
        return;
      }
      const answer = step === 'new' ? await askNew(boot) : await askResumed(boot,
        step === 'start');
      if (!answer) return;
      await drive(answer.prepared, answer.start, status);
    }

    // ---- a new empty vault ----------------------------------------------------------------

    // The reset's answer in words for the form, or a final outcome.
    function resetRefusal(err) {
      if (global.TarnVaultSession.unreachable(err)) return { final: MESSAGES.lostContact };
      if (err && err.code === 'invalid_vault_reset') return { final: MESSAGES.refused };
      if (err && err.code === 'vault_reset_unavailable' && err.status === 403) {
        return { final: MESSAGES.unavailable };
      }
      return { retry: Migration().describe(err) };
    }

    async function reset() {
      const boot = await api.bootstrap({ timeout: 15000 }).catch(() => null);
      if (!boot || boot.reset_available !== true) {
        await dialogs.resetMessage(MESSAGES.unavailable);
        return;
      }
      let final = '';
      let changed = false;
      await dialogs.askReset(async (values) => {
        if (!values.server) return MESSAGES.enterServerPassword;
        const problem = await passwordProblem(values, values.server, boot);
        if (problem) return problem;
        if (!values.understood) return MESSAGES.understand;
        const recovery = await confirmedRecoveryKey();
        if (!recovery) return MESSAGES.notConfirmed;
        const prepared = await material().fresh(values.new, recovery);
        hooks.pauseSync();
        dialogs.steadyReset(true);
        let reply;
        try {
          reply = await api.resetVault(Object.assign({ password: values.server },
            prepared.request));
        } catch (err) {
          dialogs.steadyReset(false);
          const outcome = resetRefusal(err);
          if (outcome.retry) {
            hooks.resumeSync();
            return outcome.retry;
          }
          final = outcome.final;
          return '';
        }
        changed = true;
        try {
          if (reply.vault_id !== prepared.material.vaultID) {
            throw fail(MESSAGES.notVerified, 'vault_unverified');
          }
          await session.lock({ forget: true });
          await options.discardLocal();
          const info = await enter(prepared.material, { epoch: reply.epoch, signedIn: true });
          await hooks.unlocked(info);
          final = MESSAGES.resetDone;
        } catch (err) {
          final = err && err.code === 'vault_unverified' ? MESSAGES.notVerified
            : MESSAGES.unfinished;
        }
        return '';
      });
      if (final) await dialogs.resetMessage(final);
      else dialogs.closeReset();
      if (changed && final !== MESSAGES.resetDone) hooks.reload();
    }

    return Object.freeze({ setup, reset });
  }

  const TarnVaultSetupController = Object.freeze({ MESSAGES, create });
  global.TarnVaultSetupController = TarnVaultSetupController;
})(globalThis);
