// The note routes while the vault is encrypted: they store and return envelopes only.
// A note's summary envelope lives in its vault_notes row, its body envelope in a file
// of its own (vault/notes.h); both go out exactly as the browser sent them. Search
// and tag filtering cannot run on ciphertext, so those requests are refused with a
// code that tells the browser to search its own decrypted copy.
//
// Listings read only rows and take no lock; every read of a body, save and delete
// holds noteMu and first finishes the note's pending journal rows. A bulk read answers
// per note: one it cannot serve is named under "unavailable" while the others are sent.
#pragma once

#include <cstdint>

#include "httpx/http.h"

namespace tarn::server {

struct App;

inline constexpr int64_t kVaultSaveBodyLimit = 8388608;
inline constexpr int64_t kVaultPageLimit = 500;

// GET /api/notes: every note (array) or a page with "limit"; summaries, no bodies.
void handleVaultListNotes(App& app, httpx::ResponseWriter& w, httpx::Request& r);
// GET /api/notes/{id}: the note with its body envelope.
void handleVaultGetNote(App& app, httpx::ResponseWriter& w, httpx::Request& r);
// GET /api/sync/notes?ids=a,b: up to 25 notes with bodies, and the IDs not found.
void handleVaultBulkGetNotes(App& app, httpx::ResponseWriter& w, httpx::Request& r);
// POST /api/notes: {id, summary, body, epoch, base_revision}.
void handleVaultSaveNote(App& app, httpx::ResponseWriter& w, httpx::Request& r);
// DELETE /api/notes/{id}?base_revision=N: 204 on success.
void handleVaultDeleteNote(App& app, httpx::ResponseWriter& w, httpx::Request& r);
// GET /api/search and GET /api/tags: always 409 "client_search_required".
void handleVaultClientSearch(App& app, httpx::ResponseWriter& w, httpx::Request& r);

}  // namespace tarn::server
