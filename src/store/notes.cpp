// Reads of the note index: single rows, full lists, keyset pages with opaque cursors,
// tags and current revisions. The queries share one column list (kNoteColumns), so a
// row always decodes the same way, and binds every value; the SQL texts are constants.
#include "store/notes.h"

#include "base/crypto.h"
#include "store/notes_internal.h"

namespace tarn::store {

Error errRevisionConflict() { return Error("revision conflict", ErrorKind::RevisionConflict); }
Error errInvalidCursor() { return Error("invalid cursor", ErrorKind::InvalidInput); }

Note scanNote(const Stmt& s) {
  Note n;
  n.id = s.text(0);
  n.title = s.text(1);
  n.filename = s.text(2);
  n.tags = s.text(3);
  n.pinned = s.int64(4) != 0;
  n.pinOrder = s.int64(5);
  n.createdAt = s.text(6);
  n.updatedAt = s.text(7);
  n.revision = s.int64(8);
  return n;
}

Result<std::vector<Note>> collectNotes(Stmt& stmt) {
  std::vector<Note> notes;
  Status st = stmt.each([&](const Stmt& s) { notes.push_back(scanNote(s)); });
  if (!st.ok()) return st.error();
  return notes;
}

Result<std::vector<Note>> listNotes(DB& db, std::string_view tag) {
  auto c = db.conn();
  if (tag.empty()) {
    auto stmt = c.prepare(std::string("SELECT ") + kNoteColumns +
                          " FROM notes n ORDER BY n.updated_at DESC");
    auto notes = collectNotes(stmt);
    if (!notes.ok()) return notes.error().wrap("list notes");
    return notes;
  }
  auto stmt = c.prepare(std::string("SELECT ") + kNoteColumns +
                        " FROM notes n JOIN note_tags nt ON nt.note_id = n.id"
                        " WHERE nt.tag = ? ORDER BY n.updated_at DESC");
  stmt.bind(tag);
  auto notes = collectNotes(stmt);
  if (!notes.ok()) return notes.error().wrap("list notes");
  return notes;
}

std::string encodeNoteCursor(std::string_view updatedAt, std::string_view id) {
  std::string raw(updatedAt);
  raw.push_back('\0');
  raw.append(id);
  return base64URLEncode(raw);
}

Result<NoteCursor> decodeNoteCursor(std::string_view cursor) {
  auto raw = base64URLDecode(cursor);
  if (!raw) return errInvalidCursor();
  const size_t nul = raw->find('\0');
  if (nul == std::string::npos || nul == 0 || nul + 1 == raw->size()) return errInvalidCursor();
  return NoteCursor{raw->substr(0, nul), raw->substr(nul + 1)};
}

namespace {

// The four shapes of the page query; only the presence of a tag and of a cursor
// changes the text, never a value.
std::string pageQuery(bool withTag, bool withCursor) {
  std::string sql = std::string("SELECT ") + kNoteColumns + " FROM notes n";
  if (withTag) sql += " JOIN note_tags nt ON nt.note_id = n.id";
  std::string where;
  if (withTag) where = "nt.tag = ?";
  if (withCursor) {
    if (!where.empty()) where += " AND ";
    // The row value means updated_at < ? OR (updated_at = ? AND id < ?), and lets an
    // index on (updated_at, id), where there is one, seek straight to the page.
    where += "(n.updated_at, n.id) < (?, ?)";
  }
  if (!where.empty()) sql += " WHERE " + where;
  sql += " ORDER BY n.updated_at DESC, n.id DESC LIMIT ?";
  return sql;
}

}  // namespace

Result<NotesPage> listNotesPage(DB& db, std::string_view tag, std::string_view cursor,
                                int64_t limit) {
  if (limit < 1 || limit > kMaxPageLimit)
    return Error("invalid page limit", ErrorKind::InvalidInput);
  std::optional<NoteCursor> after;
  if (!cursor.empty()) {
    auto decoded = decodeNoteCursor(cursor);
    if (!decoded.ok()) return decoded.error();
    after = std::move(*decoded);
  }

  auto c = db.conn();
  auto stmt = c.prepare(pageQuery(!tag.empty(), after.has_value()));
  // bind() numbers its arguments from 1, so each shape binds all of its values at once.
  if (!tag.empty() && after)
    stmt.bind(tag, after->updatedAt, after->id, limit + 1);
  else if (!tag.empty())
    stmt.bind(tag, limit + 1);
  else if (after)
    stmt.bind(after->updatedAt, after->id, limit + 1);
  else
    stmt.bind(limit + 1);

  auto notes = collectNotes(stmt);
  if (!notes.ok()) return notes.error().wrap("list notes page");
  NotesPage page;
  page.notes = std::move(*notes);
  if (static_cast<int64_t>(page.notes.size()) > limit) {
    page.notes.resize(static_cast<size_t>(limit));
    const Note& last = page.notes.back();
    page.nextCursor = encodeNoteCursor(last.updatedAt, last.id);
  }
  return page;
}

Result<Note> getNote(Conn& q, std::string_view id) {
  auto stmt = q.prepare(std::string("SELECT ") + kNoteColumns + " FROM notes n WHERE n.id = ?");
  stmt.bind(id);
  Note note;
  auto found = stmt.one([&](const Stmt& s) { note = scanNote(s); });
  if (!found.ok()) return found.error().wrap("get note");
  if (!*found) return Error("note not found", ErrorKind::NotFound);
  return note;
}

Result<Note> getNote(DB& db, std::string_view id) {
  auto c = db.conn();
  return getNote(c, id);
}

Result<int64_t> currentNoteRevision(Conn& q, std::string_view id) {
  int64_t revision = 0;
  auto found =
      q.prepare("SELECT revision FROM notes WHERE id = ?").bind(id).one([&](const Stmt& s) {
        revision = s.int64(0);
      });
  if (!found.ok()) return found.error().wrap("read note revision");
  if (*found) return revision;
  auto recorded = latestRecordedRevision(q, id);
  if (!recorded.ok()) return recorded.error().wrap("read note revision");
  return *recorded;
}

Result<int64_t> currentNoteRevision(DB& db, std::string_view id) {
  auto c = db.conn();
  return currentNoteRevision(c, id);
}

Result<std::vector<std::string>> listTags(DB& db) {
  auto c = db.conn();
  std::vector<std::string> tags;
  // DISTINCT compares exactly, so tags differing in case are both listed; the second
  // key only makes their relative order stable.
  Status st = c.prepare("SELECT DISTINCT tag FROM note_tags ORDER BY tag COLLATE NOCASE, tag")
                  .each([&](const Stmt& s) { tags.push_back(s.text(0)); });
  if (!st.ok()) return st.error().wrap("list tags");
  return tags;
}

}  // namespace tarn::store
