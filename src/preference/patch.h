// Field-wise patches of the preference record, as offline devices send them.
//
// A device that changed some fields while offline sends the fields it changed
// (`_sync_patch`) and the values those fields had when it last saw the record
// (`_sync_base`). Against the stored record, a field conflicts only when its stored
// value moved away from the device's base and differs from what the device now wants;
// an untouched field, or one both sides changed to the same value, merges quietly.
//
// Values are compared as compact JSON texts: both sides pass through the same
// encoder before comparison, so white space and escaping differences between
// clients never pass for a change, while objects whose members come in a different
// order still compare as different.
#pragma once

#include <string_view>

#include "base/error.h"
#include "preference/preferences.h"

namespace tarn::preference {

// The record as a map of patchable field name -> compact JSON text. Texts omitted
// when empty are absent.
RawFields rawFields(const Preferences& prefs);

// Whether two raw JSON texts are equal once white space at both ends is trimmed.
bool jsonEqual(std::string_view a, std::string_view b);

// Whether applying incoming's patch onto current would overwrite a change the device
// did not see. An unknown patch field is an error.
Result<bool> patchConflicts(const Preferences& current, const Preferences& incoming);

// current with every patch entry validated and merged in; the result keeps current's
// revision. Fields the merged map lacks (empty texts) come out empty, not defaulted.
// Every error is of kind InvalidInput: the patch, not the server, is at fault.
Result<Preferences> applyPatch(const Preferences& current, const RawFields& patch);

}  // namespace tarn::preference
