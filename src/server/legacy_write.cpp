/*
 * Decides whether a plaintext note write may go ahead, with one check on the vault and one on the
 * content. The vault check reads the stored mode from the database on each call and lets the write
 * through only when no mode is stored. The content check takes strict UTF-8 that does not begin
 * with the old encryption header. Both reply themselves when they refuse, so a caller stops on
 * false.
 */
#include "server/legacy_write.h"

#include <cstdint>
#include <cstring>

#include "httpx/json.h"
#include "server/app.h"
#include "store/vault_config.h"

namespace tarn::server {

namespace {

// The first bytes of a note written by the removed server-side encryption.
constexpr std::string_view kLegacyEncryptedHeader("MDN2\x01", 5);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool validUTF8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // Eight ASCII bytes at a time: notes are mostly ASCII.
    if (end - p >= 8) {
      // Copied with memcpy because p may not be aligned for a 64-bit read. The mask tests the top
      // bit of each byte, so one non-ASCII byte sends the whole chunk to the bytewise path.
      uint64_t chunk;
      std::memcpy(&chunk, p, 8);
      if ((chunk & 0x8080808080808080ULL) == 0) {
        p += 8;
        continue;
      }
    }
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t need;
    // Only the second byte's range depends on the lead byte: E0 80 80 is overlong and fails the A0
    // minimum, while ED A0 80 is a surrogate and exceeds the 9F maximum.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // The lead byte counts in the remaining length: a three-byte form has need = 2 and is cut
    // short when two bytes or fewer remain.
    if (static_cast<size_t>(end - p) <= need) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (size_t i = 2; i <= need; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    }
    p += need + 1;
  }
  return true;
}

}  // namespace

bool requireLegacyWrite(App& app, httpx::ResponseWriter& w) {
  auto stored = store::GetVaultMode(*app.db);
  if (!stored.ok()) {
    httpx::WriteAPIError(w, 500, "vault_status_failed", "could not read vault status");
    return false;
  }
  // Any stored mode refuses the write, and one not named below falls to the maintenance reply.
  if (!*stored) return true;
  const std::string& mode = **stored;
  if (mode == store::kVaultModeEncrypted) {
    httpx::WriteAPIError(w, 426, "encrypted_client_required",
                         "update Tarn to sync this encrypted vault");
  } else if (mode == store::kVaultModePreparing) {
    httpx::WriteAPIError(w, 423, "vault_migration_in_progress",
                         "note writes are paused for encryption");
  } else {
    httpx::WriteAPIError(w, 423, "vault_maintenance_in_progress",
                         "vault maintenance is in progress");
  }
  return false;
}

bool isPlaintextMarkdown(std::string_view content) {
  // The header is itself valid UTF-8, so the check below would let it pass. Content shorter than
  // five bytes cannot match, and empty content is accepted.
  if (content.substr(0, kLegacyEncryptedHeader.size()) == kLegacyEncryptedHeader) return false;
  return validUTF8(content);
}

bool requirePlaintextContent(httpx::ResponseWriter& w, std::string_view content) {
  if (isPlaintextMarkdown(content)) return true;
  httpx::WriteAPIError(w, 400, "invalid_note_content", "note content must be plaintext Markdown");
  return false;
}

}  // namespace tarn::server
