// The instance identity row. It is written once by the migrations and only read here.
#include "store/instance.h"

#include "base/crypto.h"

namespace tarn::store {

Result<std::string> instanceIDTx(Conn& conn) {
  std::string id;
  auto found = conn.prepare("SELECT instance_id FROM instance_metadata WHERE id = 1")
                   .one([&](const Stmt& row) { id = row.text(0); });
  if (!found.ok()) return found.error();
  if (!*found) return Error("no instance metadata row", ErrorKind::NotFound);
  return id;
}

Result<std::string> instanceID(DB& db) {
  Conn conn = db.conn();
  return instanceIDTx(conn);
}

Result<std::string> newInstanceID() { return randID(); }

}  // namespace tarn::store
