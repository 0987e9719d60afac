// The plaintext notes API: the listing (whole or in pages), search, single and batch
// reads, saves, deletes and the tag list. Handlers validate the request, take noteMu wherever a
// note's file is read or written, run every write through the file-operation journal
// (journal/plaintext_notes.h) and publish a "notes" hint after each successful write.
//
// Invariant: no reply ever pairs a revision with older text. Every content read
// first tries, once per request, to finish the pending journal rows of the notes it
// reads (under noteMu, never counting a failure toward quarantine) and refuses a note
// whose row is still pending or quarantined (503 for a single read; a bulk read names
// it under "unavailable" and serves the others), because until then the index may
// already carry a revision whose file has not been written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "httpx/http.h"
#include "httpx/json.h"
#include "note/cache.h"
#include "store/notes.h"

namespace tarn::server {

struct App;

inline constexpr int64_t kSaveNoteBodyLimit = 4 * 1024 * 1024;
inline constexpr size_t kMaxTitleBytes = 512;
inline constexpr size_t kMaxTagsBytes = 4096;
inline constexpr size_t kMaxSearchQueryBytes = 256;
inline constexpr int64_t kSearchLimit = 50;
inline constexpr size_t kMaxBulkNoteIDs = 25;

// GET /api/notes: every note, or a Page when "limit" is given.
void handleListNotes(App& app, httpx::ResponseWriter& w, httpx::Request& r);
// GET /api/search?q=: up to 50 notes by title and tags, best first.
void handleSearchNotes(App& app, httpx::ResponseWriter& w, httpx::Request& r);
// GET /api/notes/{id}: the note with its content.
void handleGetNote(App& app, httpx::ResponseWriter& w, httpx::Request& r);
// GET /api/sync/notes?ids=a,b: up to 25 notes with content, and the IDs not found.
void handleBulkGetNotes(App& app, httpx::ResponseWriter& w, httpx::Request& r);
// POST /api/notes: create or update; replies with the saved note (no content).
void handleSaveNote(App& app, httpx::ResponseWriter& w, httpx::Request& r);
// DELETE /api/notes/{id}?base_revision=N: 204 on success.
void handleDeleteNote(App& app, httpx::ResponseWriter& w, httpx::Request& r);
// GET /api/tags: every distinct tag.
void handleListTags(App& app, httpx::ResponseWriter& w, httpx::Request& r);

// A note row in its JSON form: id, title, filename, tags, pinned, pin_order (omitted
// when 0), created_at, updated_at, revision, in that order.
OrderedJson noteJSON(const store::Note& note);

struct NoteWithContent {
  store::Note note;
  note::Cache::Content content;  // never null on success
};

// Reads the row and its content (cache first, else the file), with app.noteMu held
// by the caller. A missing row or file is NotFound; content that is not plaintext
// Markdown is an error.
Result<NoteWithContent> loadNoteWithContent(App& app, std::string_view id);

// "limit" of a page: a decimal integer in [1, max]; nothing when invalid.
std::optional<int64_t> pageLimit(std::string_view text, int64_t max);

// The IDs of a bulk read ("a,b,c"): at most 25, each a note ID, a repeat dropped
// after its first occurrence, in the given order. Nothing after replying 400
// ("too_many_note_ids" or "invalid_note_id") itself.
std::optional<std::vector<std::string>> bulkNoteIDs(httpx::ResponseWriter& w,
                                                    std::string_view ids);

// 409 "note_revision_conflict" with the note's current revision read afresh (500 when
// that read fails).
void writeNoteRevisionConflict(App& app, httpx::ResponseWriter& w, std::string_view id);

}  // namespace tarn::server
