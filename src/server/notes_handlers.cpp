// The plaintext notes endpoints. Lists, pages, searches and tags run straight on the
// database without noteMu; content reads, saves and deletes hold it (saves and
// deletes until their reply is written: of two writes to one note made from the same
// base revision, the one that takes the lock second finds it stale and gets 409).
#include "server/notes_handlers.h"

#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "base/crypto.h"
#include "base/log.h"
#include "base/text.h"
#include "note/content.h"
#include "note/files.h"
#include "note/ids.h"
#include "note/tags.h"
#include "store/lost_revisions.h"
#include "server/app.h"
#include "journal/plaintext_notes.h"
#include "server/journals.h"
#include "server/plaintext_write.h"
#include "server/publish.h"
#include "server/query_values.h"
#include "server/internal_reply.h"

namespace tarn::server {


namespace {

// Serves plaintext notes by joining database rows with the text of their files. Content routes
// take noteMu, build a journal, deal with the pending rows of the wanted IDs, and only then load
// or write. A write goes through a fixed order under the lock: vault mode, journal preparation,
// the journaled operation, the change hint, the reply. Reads get row and text together from
// loadNoteWithContent, and all note replies are shaped by noteJSON, with text and lost revisions
// added where a route sends them.
struct SaveRequest {
  // Empty asks for a new note, whose ID the server then makes up.
  std::string id;
  std::string title;
  std::string content;
  std::string tags;
  // Empty when the client sent none, which is accepted only together with an empty id.
  std::optional<int64_t> baseRevision;
};

Status fromJSON(const Json& json, SaveRequest& dst) {
  return httpx::ObjectReader(json)
      .field("id", dst.id)
      .field("title", dst.title)
      .field("content", dst.content)
      .field("tags", dst.tags)
      .field("base_revision", dst.baseRevision)
      .finish();
}

OrderedJson notesArray(const std::vector<store::Note>& notes) {
  OrderedJson array = OrderedJson::array();
  for (const store::Note& n : notes) array.push_back(noteJSON(n));
  return array;
}

// The note's row as a read sends it: its lost revisions (usually none) beside it.
Result<OrderedJson> readNoteJSON(App& app, const store::Note& note) {
  OrderedJson j = noteJSON(note);
  auto lost = store::lostRevisions(*app.db, note.id);
  // A failed lookup fails the whole note, so a device is not sent a row that silently lacks its
  // lost revisions. An empty list is simply left out.
  if (!lost.ok()) return lost.error();
  if (!lost->empty()) j["lost_revisions"] = *lost;
  return j;
}

// The content pointer is dereferenced unchecked, so pass only what a successful
// loadNoteWithContent returned.
Result<OrderedJson> noteWithContentJSON(App& app, const NoteWithContent& loaded) {
  auto j = readNoteJSON(app, loaded.note);
  if (!j.ok()) return j.error();
  (*j)["content"] = *loaded.content;
  return j;
}

// A note the bulk read could not serve: its ID, the refusal's code and words, and its
// row (without text) when that can be read, so that the device can still list it.
OrderedJson unavailableNote(App& app, std::string_view id, std::string_view code,
                            std::string_view message) {
  OrderedJson entry;
  entry["id"] = std::string(id);
  entry["code"] = std::string(code);
  entry["error"] = std::string(message);
  // Best effort: if the row or its lost revisions cannot be read, the entry goes out without
  // "note" but still carries the ID and the refusal.
  auto row = store::getNote(*app.db, id);
  if (row.ok()) {
    if (auto j = readNoteJSON(app, *row); j.ok()) entry["note"] = std::move(*j);
  }
  return entry;
}

// A value in double quotes with escapes, for the error text of a refused note.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Only quotes and backslashes are escaped: a"b comes out as "a\"b", and control characters
    // pass through unchanged.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Keeps empty pieces, so the result has at least one element: "a,,b" gives "a", "" and "b", and
// "a," gives "a" and "". For "a,b" the first comma is at 1, the piece is characters 0 to 1, and
// start moves to 2, from where no comma is found and the rest, "b", ends the list. start can reach
// the text's size but not pass it, which substr accepts.
std::vector<std::string> splitCommas(std::string_view text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) {
      pieces.emplace_back(text.substr(start));
      return pieces;
    }
    pieces.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
}

}  // namespace

std::optional<int64_t> pageLimit(std::string_view text, int64_t max) {
  auto limit = parseDecimalInt64(text);
  // Both ends are inclusive: with max 50, "1" and "50" pass, "0" and "51" do not.
  if (!limit || *limit < 1 || *limit > max) return std::nullopt;
  return limit;
}

std::optional<std::vector<std::string>> bulkNoteIDs(httpx::ResponseWriter& w,
                                                    std::string_view ids) {
  std::vector<std::string> pieces = splitCommas(ids);
  // Counted before repeats are dropped, so 26 copies of one ID are refused as well.
  if (pieces.size() > kMaxBulkNoteIDs) {
    httpx::writeAPIError(w, 400, "too_many_note_ids", "too many note ids");
    return std::nullopt;
  }
  std::vector<std::string> unique;
  std::set<std::string, std::less<>> seen;
  for (std::string& piece : pieces) {
    // One bad ID refuses the whole batch; nothing is skipped quietly.
    if (!note::validNoteID(piece)) {
      httpx::writeAPIError(w, 400, "invalid_note_id", "invalid note id");
      return std::nullopt;
    }
    // insert copies the piece into the set before the original is moved into the result, so the
    // two statements must stay in this order.
    if (seen.insert(piece).second) unique.push_back(std::move(piece));
  }
  return unique;
}

OrderedJson noteJSON(const store::Note& note) {
  OrderedJson j;
  j["id"] = note.id;
  j["title"] = note.title;
  j["filename"] = note.filename;
  j["tags"] = note.tags;
  j["pinned"] = note.pinned;
  if (note.pinOrder != 0) j["pin_order"] = note.pinOrder;
  j["created_at"] = note.createdAt;
  j["updated_at"] = note.updatedAt;
  j["revision"] = note.revision;
  return j;
}

Result<NoteWithContent> loadNoteWithContent(App& app, std::string_view id) {
  auto row = store::getNote(*app.db, id);
  // The row is read even when the text is cached, so a note whose row is gone is not served from
  // the cache.
  if (!row.ok()) return row.error();
  NoteWithContent loaded{std::move(*row), nullptr};

  // The cache is optional; without one, each load reads the file.
  if (app.noteCache) loaded.content = app.noteCache->get(id);
  if (!loaded.content) {
    // The stored filename is resolved against the notes directory first, and a name that fails
    // this is never opened.
    auto path = note::sanitizePath(app.config.notesDir, loaded.note.filename);
    if (!path.ok()) return path.error();
    auto bytes = note::readFile(*path);
    if (!bytes.ok()) {
      // Gives a missing file a plain message but keeps the NotFound kind, so callers can still
      // tell it from other read failures.
      if (bytes.error().is(ErrorKind::NotFound))
        return Error("note file missing", ErrorKind::NotFound);
      return bytes.error().wrap("read note file");
    }
    loaded.content = std::make_shared<const std::string>(std::move(*bytes));
  }
  // Applies to cached and freshly read text alike, and comes before the cache is filled so that
  // refused text does not get in.
  if (!note::isPlaintextMarkdown(*loaded.content)) {
    return Error("note " + quoted(id) +
                 " is not plaintext Markdown; server-side encryption is no longer supported");
  }
  if (app.noteCache) app.noteCache->set(id, loaded.content);
  return loaded;
}

// Both callers in the save and delete routes still hold noteMu, so no other holder of the lock can
// move the revision between the failed write and this lookup.
void writeNoteRevisionConflict(App& app, httpx::ResponseWriter& w, std::string_view id) {
  auto current = store::currentNoteRevision(*app.db, id);
  if (!current.ok()) {
    replyInternal(w, "read_note_revision_failed", "could not read current note revision",
                  current.error());
    return;
  }
  httpx::writeAPIErrorWith(w, 409, "note_revision_conflict", "note changed on another device",
                           Json{{"note_id", std::string(id)}, {"current_revision", *current}});
}

void handleListNotes(App& app, httpx::ResponseWriter& w, httpx::Request& r) {
  const std::string tag = r.query("tag");
  const std::string limitText = r.query("limit");
  // The reply's shape depends on the limit: without one it is a bare array of notes, with one it
  // is an object holding "notes" and perhaps "nextCursor".
  if (limitText.empty()) {
    auto notes = store::listNotes(*app.db, tag);
    if (!notes.ok())
      return replyInternal(w, "list_notes_failed", "could not list notes", notes.error());
    httpx::writeJSON(w, notesArray(*notes));
    return;
  }
  auto limit = pageLimit(limitText, store::kMaxPageLimit);
  if (!limit) return httpx::writeAPIError(w, 400, "invalid_page_limit", "invalid page limit");
  auto page = store::listNotesPage(*app.db, tag, r.query("cursor"), *limit);
  if (!page.ok()) {
    // The limit has already been checked, so invalid input reported by the store is answered as a
    // bad cursor.
    if (page.error().is(ErrorKind::InvalidInput))
      return httpx::writeAPIError(w, 400, "invalid_cursor", "invalid cursor");
    return replyInternal(w, "list_notes_failed", "could not list notes", page.error());
  }
  OrderedJson reply;
  reply["notes"] = notesArray(page->notes);
  // Absent when the store gives no further cursor, which tells the client to stop paging.
  if (!page->nextCursor.empty()) reply["nextCursor"] = page->nextCursor;
  httpx::writeJSON(w, reply);
}

void handleSearchNotes(App& app, httpx::ResponseWriter& w, httpx::Request& r) {
  const std::string raw = r.query("q");
  // q is a view into raw, so raw has to stay alive until the search is done. The size limit counts
  // bytes after trimming: 128 two-byte characters just fit into 256.
  const std::string_view q = trimUnicodeSpace(raw);
  if (q.size() > kMaxSearchQueryBytes)
    return httpx::writeAPIError(w, 400, "search_query_too_long", "search query is too long");
  auto found = store::searchNotes(*app.db, q, kSearchLimit);
  if (!found.ok())
    return replyInternal(w, "search_failed", "could not search notes", found.error());
  // A result without a list is sent as JSON null, which clients can tell from an empty array.
  if (!*found) return httpx::writeJSON(w, OrderedJson(nullptr));
  httpx::writeJSON(w, notesArray(**found));
}

void handleGetNote(App& app, httpx::ResponseWriter& w, httpx::Request& r) {
  const std::string id = r.pathParam("id");
  journal::Journal journal = plaintextJournal(app);
  std::lock_guard<std::mutex> lock(app.noteMu);
  // Its outcome is not looked at here; the next line asks the journal whether the note is still
  // blocked and, if so, sends the refusal. Both steps and the load share one lock, so no write can
  // slip between the row and its text.
  journal.finishForRead({id});
  if (!refuseBlockedNote(w, journal, id)) return;
  auto loaded = loadNoteWithContent(app, id);
  if (!loaded.ok()) {
    if (store::isNoRows(loaded.error()))
      return httpx::writeAPIError(w, 404, "note_not_found", "not found");
    return replyInternal(w, "load_note_failed", "could not load note", loaded.error());
  }
  auto j = noteWithContentJSON(app, *loaded);
  if (!j.ok()) return replyInternal(w, "load_note_failed", "could not load note", j.error());
  httpx::writeJSON(w, *j);
}

void handleBulkGetNotes(App& app, httpx::ResponseWriter& w, httpx::Request& r) {
  const std::string ids = r.query("ids");
  OrderedJson reply;
  // Created up front so that a group with no entries is sent as [] and not left out.
  reply["notes"] = OrderedJson::array();
  reply["missing"] = OrderedJson::array();
  reply["unavailable"] = OrderedJson::array();
  // Answered early because splitCommas would turn empty text into one empty ID.
  if (ids.empty()) return httpx::writeJSON(w, reply);

  auto parsed = bulkNoteIDs(w, ids);
  if (!parsed) return;
  const std::vector<std::string>& unique = *parsed;
  journal::Journal journal = plaintextJournal(app);

  // One attempt at the batch's own journal rows for the whole request. Then the lock
  // is taken per note so a batch never holds writers off for long. Each note answers
  // for itself: one still blocked by its journal, or one whose file cannot be read, is
  // named under "unavailable" (never served stale, never reported missing, which
  // devices would take for a deletion) while every other note is served.
  {
    std::lock_guard<std::mutex> lock(app.noteMu);
    journal.finishForRead(unique);
  }
  for (const std::string& id : unique) {
    // Released at the end of each pass, including through continue, so writes may land between two
    // notes. Each note is consistent in itself, but the batch is not one snapshot. The blocked
    // check and the load share the same hold, so the answer still stands when the file is read.
    std::lock_guard<std::mutex> lock(app.noteMu);
    auto blocked = journal.blocked(id);
    // Failing to read the journal state ends the whole request, and the notes gathered so far are
    // not sent.
    if (!blocked.ok())
      return replyInternal(w, "load_notes_failed", "could not load notes", blocked.error());
    if (*blocked) {
      reply["unavailable"].push_back(unavailableNote(app, id, "note_file_recovery_blocked",
                                                     blockedNoteMessage(journal)));
      continue;
    }
    auto loaded = loadNoteWithContent(app, id);
    // Load errors and lost-revision errors are folded into one result so that both go through the
    // same sorting below.
    Result<OrderedJson> j = loaded.ok() ? noteWithContentJSON(app, *loaded)
                                        : Result<OrderedJson>(loaded.error());
    if (j.ok()) {
      reply["notes"].push_back(std::move(*j));
    } else if (store::isNoRows(j.error())) {
      // Reserved for a missing row; other failures must go to "unavailable".
      reply["missing"].push_back(id);
    } else {
      logLine("bulk read of note " + id + ": " + j.error().message());
      reply["unavailable"].push_back(
          unavailableNote(app, id, "load_note_failed", "could not load note"));
    }
  }
  httpx::writeJSON(w, reply);
}

void handleSaveNote(App& app, httpx::ResponseWriter& w, httpx::Request& r) {
  SaveRequest req;
  if (!httpx::decodeJSON(w, r, req, kSaveNoteBodyLimit)) return;
  if (req.title.size() > kMaxTitleBytes || req.tags.size() > kMaxTagsBytes)
    return httpx::writeAPIError(w, 400, "note_metadata_too_long", "title or tags are too long");
  // The ID decides between update and create. An update must name the revision it was based on, or
  // there would be nothing to detect a stale edit with; a create gets a random ID.
  if (!req.id.empty()) {
    if (!note::validNoteID(req.id))
      return httpx::writeAPIError(w, 400, "invalid_note_id", "invalid note id");
    if (!req.baseRevision)
      return httpx::writeAPIError(w, 400, "base_revision_required",
                                  "base_revision is required for an existing note");
  } else {
    auto made = randID();
    if (!made.ok())
      return replyInternal(w, "create_note_failed", "could not create note", made.error());
    req.id = std::move(*made);
  }
  if (!requirePlaintextContent(w, req.content)) return;
  // The tag limit above was applied to the text as sent, before this normalisation.
  const std::string tags = note::normalizeTags(req.tags);

  std::lock_guard<std::mutex> lock(app.noteMu);
  if (!requirePlaintextWrite(app, w)) return;
  journal::Journal journal = plaintextJournal(app);
  // Has already replied when it returns false, like the two checks before it.
  if (!prepareNoteWrite(w, journal, req.id)) return;
  // The cache is handed over as a raw pointer and may be null.
  auto saved = journal::saveNoteWithFileOperation(journal, app.noteCache.get(), req.id, req.title,
                                                  tags, req.content, req.baseRevision);
  if (!saved.ok()) {
    if (saved.error().is(ErrorKind::RevisionConflict))
      return writeNoteRevisionConflict(app, w, req.id);
    return replyInternal(w, "save_note_failed", "write failed", saved.error());
  }
  publishChange(app, kChangeNotes);
  // Carries the new revision, which the device needs as base_revision for its next save.
  httpx::writeJSON(w, noteJSON(*saved));
}

void handleDeleteNote(App& app, httpx::ResponseWriter& w, httpx::Request& r) {
  const std::string id = r.pathParam("id");
  const std::string baseText = r.query("base_revision");
  if (baseText.empty())
    return httpx::writeAPIError(w, 400, "base_revision_required",
                                "base_revision is required for deletion");
  auto base = parseDecimalInt64(baseText);
  // Revisions start at 1 here: "0" is refused even though a conflict reply can report 0 as the
  // current revision.
  if (!base || *base <= 0)
    return httpx::writeAPIError(w, 400, "invalid_note_revision", "invalid note revision");

  std::lock_guard<std::mutex> lock(app.noteMu);
  if (!requirePlaintextWrite(app, w)) return;
  journal::Journal journal = plaintextJournal(app);
  if (!prepareNoteWrite(w, journal, id)) return;
  // Unlike a save, a delete always passes a concrete base revision, since the checks above let no
  // request through without one.
  Status deleted = journal::deleteNoteWithFileOperation(journal, app.noteCache.get(), id, *base);
  if (!deleted.ok()) {
    // A missing note is a conflict too: its current revision is its tombstone's, or 0.
    if (deleted.error().is(ErrorKind::RevisionConflict) || store::isNoRows(deleted.error()))
      return writeNoteRevisionConflict(app, w, id);
    return replyInternal(w, "delete_note_failed", "delete failed", deleted.error());
  }
  publishChange(app, kChangeNotes);
  w.writeHeader(204);
}

// Ignores the request altogether: there is no filter or paging.
void handleListTags(App& app, httpx::ResponseWriter& w, httpx::Request&) {
  auto tags = store::listTags(*app.db);
  if (!tags.ok()) return replyInternal(w, "list_tags_failed", "could not list tags", tags.error());
  httpx::writeJSON(w, Json(*tags));
}

}  // namespace tarn::server
