// POST /api/sync/push: devices push their queued offline operations in batches.
//
// A device's new operations are applied in the order of its sequence numbers, each
// once and in a transaction of its own together with its record (the acknowledgement it got and its
// payload) and the device's new last sequence; a file action it owes the notes
// directory is committed in the same transaction as a journal row and finished right
// after the commit (journal/journal.h), the notes directory being flushed once before
// the reply rather than once per operation. An operation on a note whose journal still
// owes it a file step is answered "blocked" (notesync/record.h): recorded, nothing applied,
// and the rest of the batch goes on. Re-sent operations (sequence at or below the
// device's last) are answered from their record, so a client that lost a reply just
// sends the same batch again: a crash at any point leaves either nothing of an
// operation or all of it, and the retry is answered with the same bytes.
//
// The whole push holds app.noteMu, which every other note writer and recovery also
// takes, so no two of them ever run side by side; the lock is released only after
// the reply was written and the hints were published.
#pragma once

#include "httpx/http.h"

namespace tarn::server {

struct App;

void handleSyncPush(App& app, httpx::ResponseWriter& w, httpx::Request& r);

}  // namespace tarn::server
