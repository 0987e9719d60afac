// The JSON form of an encrypted note sent to browsers: the row's clear routing fields
// and its envelopes embedded as JSON objects, byte for byte as stored. Members come
// out sorted, like every other reply.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "store/vault_notes.h"

namespace tarn::server {

// body: the body envelope's text, or nothing to leave the member out.
std::string vaultNoteWire(const store::VaultNote& note, std::optional<std::string_view> body);

}  // namespace tarn::server
