// Sweeps of the upkeep.
#include "server/maintenance.h"

#include <mutex>

#include "base/clock.h"
#include "base/log.h"
#include "server/app.h"
#include "server/journals.h"
#include "vault/archives.h"
#include "vault/leftovers.h"

namespace tarn::server {

// Stops at the first error: if the plaintext journal's sweep fails, the vault journal and the
// vault leftovers wait for the next run.
Status sweepLeftovers(App& app) {
  std::lock_guard<std::mutex> lock(app.noteMu);
  for (journal::Journal journal : {plaintextJournal(app), vaultJournal(app)}) {
    journal.stageMayRemain();
    TARN_TRY(journal.sweep());
  }
  return vault::sweepVaultLeftovers(vault::Storage{*app.db, app.config.notesDir});
}

Status cleanupVaultArchives(App& app) {
  std::lock_guard<std::mutex> lock(app.noteMu);
  return vault::cleanupVaultArchives(vault::Storage{*app.db, app.config.notesDir}, unixNow());
}

// Each sweep takes and releases noteMu by itself, so the lock must not be held here and note work
// can get in between the two. Failed archive cleanup does not hold back the leftovers.
void runDailySweep(App& app) {
  if (Status swept = cleanupVaultArchives(app); !swept.ok())
    logLine("clean expired vault archives: " + swept.error().message());
  if (Status swept = sweepLeftovers(app); !swept.ok())
    logLine("sweep leftovers: " + swept.error().message());
}

}  // namespace tarn::server
