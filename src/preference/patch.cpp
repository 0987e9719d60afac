// Field maps, the conflict test and the merge of field-wise preference patches.
#include "preference/patch.h"

#include "base/text.h"
#include "preference/field_table.h"
#include "preference/validate.h"

namespace tarn::preference {
namespace {


// What a field absent from fields (an empty text) counts as.
constexpr std::string_view kEmptyText = R"("")";

}  // namespace

RawFields rawFields(const Preferences& prefs) {
  // Through the plain (key-sorted) JSON type, so objects come out in the same
  // canonical form as the values devices send.
  const Json record(toJSON(prefs, /*withSync=*/false));
  RawFields fields;
  for (auto it = record.begin(); it != record.end(); ++it) {
    if (it.key() == detail::kRevisionKey) continue;
    fields[it.key()] = compactText(*it);
  }
  return fields;
}

bool jsonEqual(std::string_view a, std::string_view b) { return trimASCIISpace(a) == trimASCIISpace(b); }

Result<bool> patchConflicts(const Preferences& current, const Preferences& incoming) {
  const RawFields fields = rawFields(current);
  for (const auto& [field, wanted] : incoming.syncPatch) {
    if (!isPatchable(field))
      return Error("unknown preference field " + quoteField(field), ErrorKind::InvalidInput);
    auto base = incoming.syncBase.find(field);
    if (base == incoming.syncBase.end()) return true;
    auto stored = fields.find(field);
    const std::string_view now = stored == fields.end() ? kEmptyText : stored->second;
    if (jsonEqual(now, base->second) || jsonEqual(now, wanted)) continue;
    return true;
  }
  return false;
}

Result<Preferences> applyPatch(const Preferences& current, const RawFields& patch) {
  RawFields fields = rawFields(current);
  for (const auto& [field, value] : patch) {
    TARN_TRY(validateField(field, value));
    fields[field] = value;
  }
  Json merged = Json::object();
  for (const auto& [field, text] : fields) {
    auto value = json::parse(text);
    if (!value.ok())
      return Error("invalid preference value for " + quoteField(field), ErrorKind::InvalidInput);
    merged[field] = std::move(*value);
  }
  Preferences out;
  Status decoded = decodeInto(merged, out, Unknown::Refuse);
  if (!decoded.ok())
    return Error("merge preferences: " + decoded.error().message(), ErrorKind::InvalidInput);
  out.revision = current.revision;
  return out;
}

}  // namespace tarn::preference
