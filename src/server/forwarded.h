// What a request says about its client once a reverse proxy may stand in front: the
// client's address and the scheme the browser used. The forwarding headers are read
// only when the configuration trusts a proxy (TARN_TRUST_PROXY); otherwise any client
// could set them and pick its own address or claim HTTPS.
#pragma once

#include <string>

#include "httpx/http.h"

namespace tarn::server {

// The client address. Without proxy trust: the host part of the peer address. With
// it: the right-most "X-Forwarded-For" element (the one the proxy appended; anything
// left of it came from the client), else "X-Real-IP", else the peer.
std::string realIP(const httpx::Request& r, bool trustProxy);

// Whether the browser reached us over HTTPS: our own TLS, or a trusted
// "X-Forwarded-Proto: https".
bool viaHTTPS(const httpx::Request& r, bool trustProxy);

// The request's own origin ("http://host:port"), with the scheme of viaHTTPS.
std::string requestOrigin(const httpx::Request& r, bool trustProxy);

}  // namespace tarn::server
