// Handlers of the encrypted note routes. Envelopes are checked for shape, then kept
// and sent as the exact text the browser wrote (vault/raw_json.h): the browser
// authenticates what it decrypts, so a re-serialised text could fail to open.
#include "server/vault_notes_handlers.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "httpx/json.h"
#include "note/ids.h"
#include "server/app.h"
#include "server/notes_handlers.h"
#include "server/publish.h"
#include "server/query_values.h"
#include "server/journals.h"
#include "vault/notes.h"
#include "server/vault_wire.h"
#include "server/internal_reply.h"
#include "store/lost_revisions.h"
#include "store/notes.h"
#include "store/vault_config.h"
#include "vault/envelope.h"
#include "json/raw.h"

namespace tarn::server {


namespace {

// Lists, reads, saves and deletes notes that the server holds only as ciphertext. A save passes
// through decodeSave into this struct, which carries each envelope twice: parsed for the shape
// check, and as raw text for storage. The two writing handlers then take app.noteMu, check the
// vault row, let the journal settle the note and call into vault/, publishing a change only after
// success. Reads of bodies use the same lock and journal, while listings page through rows without
// either. Replies that carry notes are joined as text from vaultNoteWire.
struct VaultSaveRequest {
  std::string id;
  std::optional<Json> summary;
  std::optional<Json> body;
  int64_t epoch = 0;
  std::optional<int64_t> baseRevision;
  std::string summaryText;
  std::string bodyText;
};

void replyConflict(httpx::ResponseWriter& w, std::string_view id) {
  httpx::writeAPIErrorWith(w, 409, "note_revision_conflict", "note changed on another device",
                           Json{{"note_id", std::string(id)}});
}

// The strict decode and the shape rules; false after replying 400.
bool decodeSave(httpx::ResponseWriter& w, httpx::Request& r, VaultSaveRequest& req) {
  std::string text;
  // Fills text with the body as received, besides the parsed value, because the raw envelopes are
  // cut out of it below.
  auto parsed = httpx::readJSONBody(w, r, kVaultSaveBodyLimit, &text);
  if (!parsed) return false;
  Status read = httpx::ObjectReader(*parsed)
                    .field("id", req.id)
                    .raw("summary", req.summary)
                    .raw("body", req.body)
                    .field("epoch", req.epoch)
                    .field("base_revision", req.baseRevision)
                    .finish();
  if (!read.ok()) {
    httpx::replyInvalidRequest(w);
    return false;
  }
  // The raw slices are copied into strings owned by req, since text ends with this function while
  // the save handler still needs them.
  auto summary = json::rawMember(text, "summary");
  auto body = json::rawMember(text, "body");
  if (summary) req.summaryText = std::string(*summary);
  if (body) req.bodyText = std::string(*body);
  // The order matters: each optional is tested before it is dereferenced. A base revision of 0
  // passes here, whereas the delete handler demands at least 1.
  const bool valid = note::validNoteID(req.id) && req.baseRevision && *req.baseRevision >= 0 &&
                     req.summary && req.body && summary && body &&
                     req.summaryText.size() <= vault::kMaxSummaryEnvelopeBytes &&
                     vault::validVaultEnvelopeValue(*req.summary) &&
                     vault::validVaultEnvelopeValue(*req.body);
  if (!valid) httpx::writeAPIError(w, 400, "invalid_encrypted_note", "invalid encrypted note");
  return valid;
}

// Whether the vault row exists in mode "encrypted" at that epoch (a failed read: no).
bool currentEpoch(App& app, int64_t epoch) {
  // The save handler calls this with noteMu held. A vault reset holds the same mutex while it
  // raises the epoch, so the answer stays true for the rest of the save. For example, an envelope
  // made under epoch 3 is refused once the row says 4.
  auto vault = store::getVaultConfig(*app.db);
  return vault.ok() && *vault && (*vault)->mode == store::kVaultModeEncrypted &&
         (*vault)->epoch == epoch;
}

// The check for deletes, which send no epoch: only the mode counts. A failed read or an absent row
// gives false, so the delete is refused.
bool vaultEncryptedNow(App& app) {
  auto vault = store::getVaultConfig(*app.db);
  return vault.ok() && *vault && (*vault)->mode == store::kVaultModeEncrypted;
}

// Reads every page of 500 after the cursor; the whole list as a JSON array text.
Result<std::string> allNotesText(App& app, store::NoteCursor cursor) {
  std::string text = "[";
  bool first = true;
  for (;;) {
    auto page = store::listVaultNotes(*app.db, cursor.updatedAt, cursor.id, kVaultPageLimit);
    if (!page.ok()) return page.error();
    for (const store::VaultNote& n : *page) {
      if (!first) text.push_back(',');
      first = false;
      text += vaultNoteWire(n, std::nullopt);
    }
    // A short page is the last one. With 1000 notes the loop reads 500, 500 and then an empty
    // page; with 700 it stops after the second. Past this line the page is full, so back() on the
    // next line has a row to name.
    if (static_cast<int64_t>(page->size()) < kVaultPageLimit) break;
    cursor = {page->back().updatedAt, page->back().id};
  }
  text.push_back(']');
  return text;
}

}  // namespace

// Without "limit" the reply is a bare JSON array of every note after the cursor; with it, an
// object holding one page and "nextCursor". Both forms send summaries only, and both accept a
// cursor.
void handleVaultListNotes(App& app, httpx::ResponseWriter& w, httpx::Request& r) {
  if (!r.query("tag").empty())
    return httpx::writeAPIError(w, 409, "client_search_required", "filter tags on this device");
  std::optional<int64_t> limit;
  if (r.hasQuery("limit")) {
    limit = pageLimit(r.query("limit"), kVaultPageLimit);
    if (!limit) return httpx::writeAPIError(w, 400, "invalid_page_limit", "invalid page limit");
  }
  store::NoteCursor cursor;
  // An absent or empty cursor leaves the default-constructed one, which starts the listing from
  // its beginning.
  if (const std::string text = r.query("cursor"); !text.empty()) {
    auto decoded = store::decodeNoteCursor(text);
    if (!decoded.ok()) return httpx::writeAPIError(w, 400, "invalid_cursor", "invalid cursor");
    cursor = std::move(*decoded);
  }
  if (!limit) {
    auto all = allNotesText(app, std::move(cursor));
    if (!all.ok())
      return replyInternal(w, "list_notes_failed", "could not list encrypted notes", all.error());
    return httpx::writeJSONText(w, 200, std::move(*all));
  }
  // Asks for one row more than the page holds, to learn whether another page follows. With limit
  // 2, three rows mean there is more: the third is dropped and the cursor names the second, so the
  // next page starts at the dropped row. Two rows or fewer leave nextCursor empty.
  auto page = store::listVaultNotes(*app.db, cursor.updatedAt, cursor.id, *limit + 1);
  if (!page.ok())
    return replyInternal(w, "list_notes_failed", "could not list encrypted notes", page.error());
  std::string nextCursor;
  if (static_cast<int64_t>(page->size()) > *limit) {
    page->resize(*limit);
    nextCursor = store::encodeNoteCursor(page->back().updatedAt, page->back().id);
  }
  std::string notes = "[";
  for (size_t i = 0; i < page->size(); ++i) {
    if (i > 0) notes.push_back(',');
    notes += vaultNoteWire((*page)[i], std::nullopt);
  }
  notes.push_back(']');
  httpx::writeJSONText(
      w, 200, httpx::JSONObjectText().add("nextCursor", nextCursor).addRaw("notes", notes).finish());
}

// Holds noteMu from the journal step to the reply, so the row, the body file and the list of lost
// revisions describe the same state of the note with respect to other holders of the lock.
void handleVaultGetNote(App& app, httpx::ResponseWriter& w, httpx::Request& r) {
  const std::string id = r.pathParam("id");
  journal::Journal journal = vaultJournal(app);
  std::lock_guard<std::mutex> lock(app.noteMu);
  journal.finishForRead({id});
  // False means the refusal has already been sent, so the handler must not write a second reply.
  if (!refuseBlockedNote(w, journal, id)) return;
  auto loaded = vault::readVaultNote(*app.db, app.config.notesDir, id);
  if (!loaded.ok()) {
    if (store::isNoRows(loaded.error()))
      return httpx::writeAPIError(w, 404, "note_not_found", "note not found");
    return replyInternal(w, "load_note_failed", "could not load encrypted note", loaded.error());
  }
  auto lost = store::lostRevisions(*app.db, id);
  if (!lost.ok())
    return replyInternal(w, "load_note_failed", "could not load encrypted note", lost.error());
  httpx::writeJSONText(w, 200, vaultNoteWire(loaded->note, loaded->body, *lost));
}

namespace {

// A note the bulk read could not serve: its ID, the refusal's code and words, and its
// row (without body) when that can be read, so that the device can still list it.
std::string unavailableVaultNote(App& app, std::string_view id, std::string_view code,
                                 std::string_view message) {
  httpx::JSONObjectText entry;
  entry.add("code", code).add("error", message).add("id", id);
  // The row and the lost revisions are extras: if either read fails, "note" is left out and the
  // entry still carries the code, message and ID. The caller holds noteMu.
  auto row = store::getVaultNote(*app.db, id);
  auto lost = store::lostRevisions(*app.db, id);
  if (row.ok() && lost.ok()) entry.addRaw("note", vaultNoteWire(*row, std::nullopt, *lost));
  return entry.finish();
}

}  // namespace

// Sorts each requested ID into one of three lists: served, missing (no row), or unavailable
// (blocked or unreadable). The reply is written only after the loop, so an early error return
// never follows a partly sent body.
void handleVaultBulkGetNotes(App& app, httpx::ResponseWriter& w, httpx::Request& r) {
  const std::string ids = r.query("ids");
  if (ids.empty())
    return httpx::writeJSON(w, Json{{"missing", Json::array()},
                                    {"notes", Json::array()},
                                    {"unavailable", Json::array()}});
  auto parsed = bulkNoteIDs(w, ids);
  if (!parsed) return;
  journal::Journal journal = vaultJournal(app);

  {
    // Pending journal rows for the whole batch are finished under one short lock. It is released
    // before the loop, which must take the same non-recursive mutex again for each note.
    std::lock_guard<std::mutex> lock(app.noteMu);
    journal.finishForRead(*parsed);
  }
  // Each note answers for itself: a blocked or unreadable one is named under
  // "unavailable" while every other note is served.
  std::string notes = "[";
  std::string unavailable = "[";
  Json missing = Json::array();
  // Both lists start as "[", so a size above 1 means an item is already there and a comma is due:
  // "[" becomes "[a", then "[a,b".
  const auto append = [](std::string& list, const std::string& item) {
    if (list.size() > 1) list.push_back(',');
    list += item;
  };
  for (const std::string& id : *parsed) {
    // Taken per note, so a batch never holds writers off for long.
    std::lock_guard<std::mutex> lock(app.noteMu);
    auto blocked = journal.blocked(id);
    // Failing to learn whether a note is blocked ends the whole request, unlike a note that is
    // known to be blocked, which only gets its own entry.
    if (!blocked.ok())
      return replyInternal(w, "load_notes_failed", "could not load encrypted notes",
                           blocked.error());
    if (*blocked) {
      append(unavailable, unavailableVaultNote(app, id, "note_file_recovery_blocked",
                                               blockedNoteMessage(journal)));
      continue;
    }
    auto loaded = vault::readVaultNote(*app.db, app.config.notesDir, id);
    // Only an absent row counts as missing. Other load errors go on to "unavailable", so that the
    // device does not take an unreadable note for a deleted one.
    if (!loaded.ok() && store::isNoRows(loaded.error())) {
      missing.push_back(id);
      continue;
    }
    // A load error is carried over into lost, so the single check below covers both failures, and
    // loaded is known to hold a note when it is appended.
    auto lost = loaded.ok() ? store::lostRevisions(*app.db, id)
                            : Result<std::vector<int64_t>>(loaded.error());
    if (!lost.ok()) {
      logLine("bulk read of encrypted note " + id + ": " + lost.error().message());
      append(unavailable,
             unavailableVaultNote(app, id, "load_note_failed", "could not load encrypted note"));
      continue;
    }
    append(notes, vaultNoteWire(loaded->note, loaded->body, *lost));
  }
  notes.push_back(']');
  unavailable.push_back(']');
  httpx::writeJSONText(w, 200,
                       httpx::JSONObjectText()
                           .add("missing", missing)
                           .addRaw("notes", notes)
                           .addRaw("unavailable", unavailable)
                           .finish());
}

// Decodes before taking the lock, so a slow upload does not hold up other note work. The reply
// carries the saved row without its body, which the browser already has.
void handleVaultSaveNote(App& app, httpx::ResponseWriter& w, httpx::Request& r) {
  VaultSaveRequest req;
  if (!decodeSave(w, r, req)) return;

  std::lock_guard<std::mutex> lock(app.noteMu);
  // Checked under the lock and before the journal or any file is touched, so a save under an old
  // key epoch changes nothing.
  if (!currentEpoch(app, req.epoch))
    return httpx::writeAPIError(w, 409, "stale_vault_epoch", "refresh vault keys before saving");
  journal::Journal journal = vaultJournal(app);
  if (!prepareNoteWrite(w, journal, req.id)) return;
  // Passes the raw texts, not the parsed values. The base revision was proved present by
  // decodeSave, which makes the dereference valid.
  auto saved =
      vault::saveVaultNote(journal, req.id, req.summaryText, req.bodyText, req.epoch,
                           *req.baseRevision);
  if (!saved.ok()) {
    if (saved.error().is(ErrorKind::RevisionConflict)) return replyConflict(w, req.id);
    return replyInternal(w, "save_note_failed", "could not save encrypted note", saved.error());
  }
  publishChange(app, kChangeNotes);
  httpx::writeJSONText(w, 200, vaultNoteWire(*saved, std::nullopt));
}

// Deletes only against the revision the device last saw: a mismatch is a 409 conflict and an
// absent row a 404. The ID and revision are checked before the lock is taken.
void handleVaultDeleteNote(App& app, httpx::ResponseWriter& w, httpx::Request& r) {
  const std::string id = r.pathParam("id");
  auto base = parseDecimalInt64(r.query("base_revision"));
  if (!note::validNoteID(id) || !base || *base <= 0)
    return httpx::writeAPIError(w, 400, "invalid_note_revision", "invalid note or revision");

  std::lock_guard<std::mutex> lock(app.noteMu);
  if (!vaultEncryptedNow(app))
    return httpx::writeAPIError(w, 423, "vault_unavailable", "encrypted vault is unavailable");
  journal::Journal journal = vaultJournal(app);
  if (!prepareNoteWrite(w, journal, id)) return;
  Status deleted = vault::deleteVaultNote(journal, id, *base);
  if (!deleted.ok()) {
    if (deleted.error().is(ErrorKind::RevisionConflict)) return replyConflict(w, id);
    if (store::isNoRows(deleted.error()))
      return httpx::writeAPIError(w, 404, "note_not_found", "note not found");
    return replyInternal(w, "delete_note_failed", "could not delete encrypted note",
                         deleted.error());
  }
  // Reached only after a successful delete, so refused requests announce no change to other
  // devices.
  publishChange(app, kChangeNotes);
  w.writeHeader(204);
}

void handleVaultClientSearch(App&, httpx::ResponseWriter& w, httpx::Request&) {
  httpx::writeAPIError(w, 409, "client_search_required", "search encrypted notes on this device");
}

}  // namespace tarn::server
