// The stored preference record: row 1 of `prefs`, its JSON text in `data` and its
// revision in `revision`.
//
// Invariants: the row always exists (migration 1 creates it); its revision is 1 at
// first and each save adds one to it, so it never goes back; the stored text never
// carries `revision`, `_sync_patch` or `_sync_base`. A save that names an expected
// revision checks it inside its own transaction, so of two saves made against the
// same revision the second fails with ErrRevisionConflict.
#pragma once

#include <cstdint>
#include <optional>

#include "base/error.h"
#include "preference/preferences.h"
#include "store/db.h"

namespace tarn::store {

// The record with every default filled in where the stored text is silent, the
// legacy `hidePreview` mapped onto `startView`, and `revision` from the row.
// Errors: "decode preferences: ..." or "decode legacy preferences: ...".
Result<preference::Preferences> getPrefsTx(Tx& tx);
Result<preference::Preferences> getPrefs(DB& db);

// Stores the record as the whole new text; the revision rises by one and is written
// back into prefs. With an expected revision that differs from the stored one it
// fails with ErrRevisionConflict and changes nothing.
Status savePrefsTx(Tx& tx, preference::Preferences& prefs,
                   std::optional<int64_t> expectedRevision);
Status savePrefs(DB& db, preference::Preferences& prefs, std::optional<int64_t> expectedRevision);

}  // namespace tarn::store
