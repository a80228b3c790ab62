// The Kerberos mirror: a page cannot obtain a Kerberos token itself, but the
// browser's HTTP stack can through the "Negotiate" scheme. This handler
// challenges with "Www-Authenticate: Negotiate" and, when the browser repeats
// the request with a token, sends the token back as the body so that the
// page can hand it to the database.
//
// The token is neither decoded nor verified: the server holds no Kerberos
// keys and takes no part in the authentication. Every method behaves alike.
// Stateless; safe from any number of connection tasks at once.
#pragma once

#include "platform/http/http.h"

namespace pavlet::server {

// 200 with everything after the first space of an "Authorization: Negotiate
// <token>" header, byte for byte; otherwise 401 "Unauthorised.\n" (plain-text
// error reply) with "Www-Authenticate: Negotiate".
http::Handler kerberosAuthenticate();

}  // namespace pavlet::server
