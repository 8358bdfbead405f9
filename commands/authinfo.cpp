// AUTHINFO USER and PASS: name a user of the settings' user table and
// confirm it with its password; group access then follows that user's rights.
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "base/settings.h"
#include "commands/commands.h"
#include "connection/output.h"
#include "connection/replies.h"
#include "connection/session.h"
#include "connection/session_tls.h"

// AUTHINFO USER names a user (an unknown name is answered alike, so names
// cannot be probed); AUTHINFO PASS confirms it. Outside strict mode a wrong
// password is answered 281 but confirms nothing. Where the settings keep
// passwords off connections in clear, both are refused there (483) before
// anything of the line is looked at.
void cmd_authinfo(Session* s) {
    if (!authinfo_allowed(s)) {
        send_reply(s, REPLY_NEEDS_TLS);
        return;
    }
    char keyword[9];
    char value[17];
    if (sscanf(s->line, "%*s %8s %16s", keyword, value) < 2) {
        send_reply(s, REPLY_WHAT);
        return;
    }
    if (strcasecmp(keyword, "user") == 0) {
        int count = user_count < MAX_USERS ? user_count : MAX_USERS;
        for (int i = 0; i < count; ++i) {
            if (strcmp(value, user_table[i].name) == 0) {
                s->auth_user = i;
                s->auth_state = -1;
            }
        }
        send_reply(s, REPLY_PASS_REQUIRED);
    } else if (strcasecmp(keyword, "pass") == 0) {
        if (s->auth_user >= 0 && s->auth_user < MAX_USERS) {
            if (strcmp(value, user_table[s->auth_user].password) == 0) {
                s->auth_state = 1;
                send_reply(s, REPLY_AUTH_OK);
                return;
            }
            if (settings.req_pass & 2) {
                send_reply(s, REPLY_NO_PERMISSION);
                disconnect(s);
            }
        }
        send_reply(s, REPLY_AUTH_OK);
    } else {
        send_reply(s, REPLY_WHAT);
    }
}
