// The JSON form of an encrypted note sent to browsers: the row's clear routing fields
// and its envelopes embedded as JSON objects, byte for byte as stored. Members come
// out sorted, like every other reply.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/vault_notes.h"

namespace tarn::server {

// body: the body envelope's text, or nothing to leave the member out. lostRevisions
// (store/lost_revisions.h) is written as "lost_revisions" when not empty.
std::string vaultNoteWire(const store::VaultNote& note, std::optional<std::string_view> body,
                          const std::vector<int64_t>& lostRevisions = {});

}  // namespace tarn::server
