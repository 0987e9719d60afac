// The encrypted note's reply text, spliced from the stored envelope texts. The
// summary is spliced only when it is a valid envelope, so a damaged row can never put
// broken JSON on the wire (an empty object stands in, which the browser refuses).
#include "server/vault_wire.h"

#include "httpx/json.h"
#include "vault/envelope.h"

namespace tarn::server {

std::string vaultNoteWire(const store::VaultNote& note, std::optional<std::string_view> body,
                          const std::vector<int64_t>& lostRevisions) {
  httpx::JSONObjectText text;
  if (body) text.addRaw("body", *body);
  text.add("created_at", note.createdAt).add("epoch", note.epoch).add("id", note.id);
  if (!lostRevisions.empty()) {
    std::string list = "[";
    for (size_t i = 0; i < lostRevisions.size(); ++i)
      list += (i > 0 ? "," : "") + std::to_string(lostRevisions[i]);
    text.addRaw("lost_revisions", list + "]");
  }
  text.add("pin_order", note.pinOrder)
      .add("pinned", note.pinned)
      .add("revision", note.revision)
      .addRaw("summary", vault::validVaultSummary(note.summary) ? std::string_view(note.summary)
                                                                : std::string_view("{}"))
      .add("updated_at", note.updatedAt);
  return text.finish();
}

}  // namespace tarn::server
