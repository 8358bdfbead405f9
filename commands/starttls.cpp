// STARTTLS: a connection in clear on the plain port turns to TLS, after which
// it starts afresh.
#include "base/settings.h"
#include "commands/commands.h"
#include "connection/replies.h"
#include "connection/session.h"
#include "connection/session_tls.h"

// Refused (502) on a connection that has TLS already, after a user has been
// confirmed (what was said in clear would carry over), and where STARTTLS is
// not offered; 580 when no certificate is in use. After the handshake
// nothing of the session in clear holds: no group, no user.
void cmd_starttls(Session* s) {
    if (session_uses_tls(s) || s->auth_state == 1) {
        send_reply(s, REPLY_UNAVAILABLE);
        return;
    }
    if (settings.starttls == 0 && tls_configured()) {
        send_reply(s, REPLY_UNAVAILABLE);
        return;
    }
    if (!start_tls(s, REPLY_CONTINUE_TLS)) {
        send_reply(s, REPLY_TLS_IMPOSSIBLE);
        return;
    }
    s->current_group = -1;
    s->current_article = 0;
    s->auth_user = -1;
    s->auth_state = -1;
    s->auth_name[0] = '\0';
}
