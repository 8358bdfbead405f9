// The numbered single-line replies.
#pragma once

#include "connection/output.h"

struct Session;

enum Reply {
    REPLY_NEWSGROUP = 1,         // "501 newsgroup."
    REPLY_NO_NEXT = 2,           // "421 No next to retrieve."
    REPLY_NO_PREVIOUS = 3,       // "422 No previous to retrieve."
    REPLY_NO_SUCH_GROUP = 4,     // "411 No such group"
    REPLY_NOT_IN_GROUP = 5,      // "412 Not in a newsgroup."
    REPLY_POST_ERROR = 6,        // "441 Post error."
    REPLY_BAD_NUMBER = 7,        // "423 Bad article number."
    REPLY_SEND_ARTICLE = 8,      // "340 send article to be posted. ..."
    REPLY_POSTED = 9,            // "240 article posted ok"
    REPLY_PROGRAM_ERROR = 10,    // "503 program error, function not performed"
    REPLY_BAD_COMMAND = 11,      // "501 Bad command use"
    REPLY_WHAT = 12,             // "500 What?"
    REPLY_NO_SUCH_ARTICLE = 13,  // "430 No such article"
    REPLY_AUTH_OK = 14,          // "281 authinfo succeeded"
    REPLY_PASS_REQUIRED = 15,    // "381 PASS required"
    REPLY_NO_PERMISSION = 16,    // "502 no permission"
    REPLY_NO_CURRENT = 17,       // "420 No current article"
    REPLY_TRY_LATER = 18,        // "403 ..." the header cache has no free entry now
    REPLY_CONTINUE_TLS = 19,     // "382 Continue with TLS negotiation"
    REPLY_UNAVAILABLE = 20,      // "502 Command unavailable"
    REPLY_TLS_IMPOSSIBLE = 21,   // "580 Can not initiate TLS negotiation"
    REPLY_NEEDS_TLS = 22,        // "483 Encryption or stronger authentication required"
};

// Writes reply number n and flushes; a number outside the table only flushes.
void send_reply(Session* s, int n);
// The text of reply n, or null.
const char* reply_text(int n);
// A listing that cannot be completed (no free header-cache entry): taken
// back and answered with the try-again reply while none of it has left,
// else the connection is cut, so a client never mistakes a short listing
// for a whole one.
void refuse_listing(Session* s, ReplyMark mark);
