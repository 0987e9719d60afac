// Entry of static/vendor/libsodium-sumo.min.js: libsodium (sumo build, so Argon2id is
// there) as the global `sodium`. Callers await `sodium.ready` before the first call;
// the script also works inside a dedicated worker through importScripts.
import sodium from 'libsodium-wrappers-sumo';

globalThis.sodium = sodium;
