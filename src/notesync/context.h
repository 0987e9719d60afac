// What applying pushed operations needs of the server: the database, the journal of
// the push's mode, the plaintext content cache and the payload-pruning cursor. The
// caller holds noteMu for as long as it uses one, so one push at a time touches the
// notes directory, the journal and the cursor.
#pragma once

#include "journal/journal.h"
#include "store/db.h"
#include "store/sync_operations.h"

namespace tarn::note {
class Cache;
}

namespace tarn::notesync {

struct SyncContext {
  store::DB& db;
  journal::Journal journal;
  note::Cache* cache = nullptr;  // the plaintext content cache; none for the vault
  store::SyncPayloadCursor& payloadCursor;
};

}  // namespace tarn::notesync
