// The Argon2id worker: started for one derivation of the master root and ended by the page
// right after it answers, so the 19 MiB (or more) of hashing never blocks the page and no
// key material outlives the derivation here.
importScripts('/vendor/libsodium-sumo.min.js', '/js/vault/bytes.js', '/js/vault/kdf.js');
self.TarnVaultKDF.serveWorker(self);
