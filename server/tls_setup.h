// The settings' certificate and key put to use, at start and at every
// restart, and what the settings check says about them.
#pragma once

#include <cstddef>

// Days before its expiry from which a certificate is warned about.
constexpr long TLS_EXPIRY_WARNING_DAYS = 30;

// Loads the pair of tls_cert: and tls_key: for the sessions that start from
// now on, or none when the settings name none. Returns false, after saying
// why on the console, when the TLS settings cannot be used: at start the
// caller ends the process (the server never runs in clear when TLS was
// asked for); at a restart the pair in use stays as it was, and the console
// says so. A certificate that expires within TLS_EXPIRY_WARNING_DAYS is
// warned about.
bool setup_tls(bool starting);

// Checks the TLS settings and the pair as setup_tls would, printing what it
// finds for the settings check. False when the server would not start.
bool check_tls_settings();
