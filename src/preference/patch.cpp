// Field maps, the conflict test and the merge of field-wise preference patches.
#include "preference/patch.h"

#include "base/text.h"
#include "preference/field_table.h"
#include "preference/validate.h"

namespace tarn::preference {
namespace {

using nlohmann::json;

// What a field absent from Fields (an empty text) counts as.
constexpr std::string_view kEmptyText = R"("")";

}  // namespace

RawFields Fields(const Preferences& prefs) {
  // Through the plain (key-sorted) JSON type, so objects come out in the same
  // canonical form as the values devices send.
  const json record = json::parse(ToJSON(prefs, /*withSync=*/false).dump());
  RawFields fields;
  for (auto it = record.begin(); it != record.end(); ++it) {
    if (it.key() == detail::kRevisionKey) continue;
    fields[it.key()] = CompactText(*it);
  }
  return fields;
}

bool jsonEqual(std::string_view a, std::string_view b) { return trimASCIISpace(a) == trimASCIISpace(b); }

Result<bool> PatchConflicts(const Preferences& current, const Preferences& incoming) {
  const RawFields fields = Fields(current);
  for (const auto& [field, wanted] : incoming.syncPatch) {
    if (!IsPatchable(field))
      return Error("unknown preference field " + QuoteField(field), ErrorKind::InvalidInput);
    auto base = incoming.syncBase.find(field);
    if (base == incoming.syncBase.end()) return true;
    auto stored = fields.find(field);
    const std::string_view now = stored == fields.end() ? kEmptyText : stored->second;
    if (jsonEqual(now, base->second) || jsonEqual(now, wanted)) continue;
    return true;
  }
  return false;
}

Result<Preferences> ApplyPatch(const Preferences& current, const RawFields& patch) {
  RawFields fields = Fields(current);
  for (const auto& [field, value] : patch) {
    TARN_TRY(ValidateField(field, value));
    fields[field] = value;
  }
  json merged = json::object();
  for (const auto& [field, text] : fields) {
    json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded())
      return Error("invalid preference value for " + QuoteField(field), ErrorKind::InvalidInput);
    merged[field] = std::move(value);
  }
  Preferences out;
  Status decoded = DecodeInto(merged, out, Unknown::Refuse);
  if (!decoded.ok())
    return Error("merge preferences: " + decoded.error().message(), ErrorKind::InvalidInput);
  out.revision = current.revision;
  return out;
}

}  // namespace tarn::preference
