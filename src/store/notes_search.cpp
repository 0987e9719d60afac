// Title-and-tag search through the FTS5 table note_metadata_fts, ranked by bm25. Its
// rows are keyed by their note's rowid, so a match reaches its note in one lookup
// instead of a search of the notes' ID index; the stored note ID is still compared,
// because a VACUUM (a backup's copy) may renumber the notes.
//
// User text never reaches FTS5 syntax unescaped: MetadataSearchQuery turns every kept
// field into one double-quoted FTS5 string (a phrase of that field's tokens) with its
// inner quotes doubled, so operators, column filters and parentheses in the text are
// only ever searched for, never obeyed. The query itself is a bound value.
//
// A field that yields no token would become an empty phrase, and one empty phrase
// makes the whole AND query match nothing; a NUL byte makes FTS5 fail outright. So
// control characters and invalid UTF-8 are removed first and fields without a letter
// or digit are dropped ("Meeting - notes" searches for "Meeting" and "notes").
#include <locale.h>

#include <clocale>
#include <cwctype>

#include "base/text.h"
#include "store/notes.h"
#include "store/notes_internal.h"

namespace tarn::store {
namespace {

// Unicode letters and digits as the C library classifies them; without a UTF-8
// locale every non-ASCII code point counts, which keeps rather than drops a field.
bool isLetterOrDigit(char32_t cp) {
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || ((cp | 0x20) >= 'a' && (cp | 0x20) <= 'z');
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 == static_cast<locale_t>(0)) return true;
  return iswalnum_l(static_cast<wint_t>(cp), utf8) != 0;
}

// Cuts the text wherever white space occurs; each field keeps its well-formed,
// non-control characters.
std::vector<std::string> searchFields(std::string_view text) {
  std::vector<std::string> fields;
  std::string current;
  auto endField = [&] {
    if (!current.empty()) fields.push_back(std::move(current));
    current.clear();
  };
  while (!text.empty()) {
    const auto r = decodeRune(text);
    if (!r) {  // invalid byte: dropped
      text.remove_prefix(1);
      continue;
    }
    if (isUnicodeSpace(r->value))
      endField();
    else if (!isControl(r->value))
      current.append(text.substr(0, r->size));
    text.remove_prefix(r->size);
  }
  endField();
  return fields;
}

bool hasLetterOrDigit(std::string_view field) {
  while (!field.empty()) {
    // Fields hold only well-formed sequences (searchFields dropped the rest).
    const auto r = decodeRune(field);
    if (!r) return false;
    if (isLetterOrDigit(r->value)) return true;
    field.remove_prefix(r->size);
  }
  return false;
}

}  // namespace

std::string metadataSearchQuery(std::string_view text) {
  std::string query;
  int terms = 0;
  for (const std::string& field : searchFields(text)) {
    if (terms == kMaxSearchTerms) break;
    if (!hasLetterOrDigit(field)) continue;
    if (terms++ > 0) query += " AND ";
    query += '"';
    for (char c : field) {
      if (c == '"') query += '"';
      query += c;
    }
    query += "\"*";
  }
  return query;
}

Result<std::optional<std::vector<Note>>> searchNotes(DB& db, std::string_view text, int64_t limit) {
  if (limit < 1 || limit > kMaxPageLimit)
    return Error("invalid search limit", ErrorKind::InvalidInput);
  const std::string query = metadataSearchQuery(text);
  if (query.empty()) return std::optional<std::vector<Note>>(std::vector<Note>{});

  auto c = db.conn();
  auto stmt = c.prepare(std::string("SELECT ") + kNoteColumns +
                        " FROM note_metadata_fts JOIN notes n ON n.rowid = note_metadata_fts.rowid"
                        " AND n.id = note_metadata_fts.note_id"
                        " WHERE note_metadata_fts MATCH ?"
                        " ORDER BY bm25(note_metadata_fts), n.updated_at DESC LIMIT ?");
  stmt.bind(query, limit);
  auto notes = collectNotes(stmt);
  if (!notes.ok()) return notes.error().wrap("search notes");
  if (notes->empty()) return std::optional<std::vector<Note>>();
  return std::optional<std::vector<Note>>(std::move(*notes));
}

}  // namespace tarn::store
