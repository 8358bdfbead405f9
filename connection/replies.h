// The reply texts: every fixed reply and status line the server sends, by
// name, and the formats of the replies that carry values. A text is changed
// here, in one line.
#pragma once

#include "connection/output.h"

struct Session;

// The notice inside the greeting and the MODE line.
#define SERVER_NOTICE "zovo NNTP service"

enum Reply : int {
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
    REPLY_GREETING = 23,         // "200 quor news v1.00 ... (posting ok)."
    REPLY_AUTH_REQUIRED = 24,    // "480 Authentication required"
    // Status lines that a listing follows (written with write_reply).
    REPLY_NUMBERS_FOLLOW = 25,       // "211 list of article numbers follow" (LISTGROUP)
    REPLY_OVERVIEW_FOLLOWS = 26,     // "224 data follows" (XOVER, OVER)
    REPLY_XHDR_FOLLOWS = 27,         // "221 from fields follow"
    REPLY_HDR_FOLLOWS = 28,          // "225 Headers follow"
    REPLY_NEW_GROUPS_FOLLOW = 29,    // "231 list of new newsgroups follows"
    REPLY_ACTIVE_FOLLOWS = 30,       // "215 Newsgroups in form ..." (LIST ACTIVE)
    REPLY_DESCRIPTIONS_FOLLOW = 31,  // "215 Descriptions in form ..." (LIST NEWSGROUPS)
    // Whole fixed listings, terminator included.
    REPLY_EXTENSIONS = 32,       // "202 Extensions supported:" OVER, LISTGROUP
    REPLY_OVERVIEW_FORMAT = 33,  // "215 Order of fields in overview database." and the fields
    REPLY_HEADERS_LIST = 34,     // "215 headers supported:" ":", ":bytes", ":lines"
    // Sent by the accept loop before a session exists.
    REPLY_HOST_LIMIT = 35,  // "400 too many connections from your address, try again later"
    // AUTHINFO that says no.
    REPLY_AUTH_FAILED = 36,    // "481 Authentication failed"
    REPLY_AUTH_TOO_MANY = 37,  // "481 Too many failed logins, try again later"
    // The status lines of the lists built from the command table.
    REPLY_HELP_FOLLOWS = 38,         // "100 Legal commands"
    REPLY_CAPABILITIES_FOLLOW = 39,  // "101 Capability list:"
    // The commands answered with a fixed line.
    REPLY_MODE = 40,           // "500 QuorZovo v1.00 ...(posting ok)." for every MODE; its code is 500
    REPLY_IHAVE_REFUSED = 41,  // "435 article not wanted - do not send it"
    REPLY_GOOD_BY = 42,        // "205 good by"
    REPLY_END                  // one past the last
};

// Writes reply r and flushes; a value outside the table only flushes.
void send_reply(Session* s, Reply r);
// Writes reply r without flushing: the status line of a listing that follows.
void write_reply(Session* s, Reply r);
// The text of reply r, or null.
const char* reply_text(Reply r);

// Replies that carry values: formats for print_output.
constexpr char GROUP_SELECTED[] = "211 %d %d %d %s\r\n";  // count, low, high, name
constexpr char GROUP_EMPTY[] = "211 0 0 0 %s\r\n";        // name
constexpr char DATE_REPLY[] = "111 %s\r\n";               // yyyymmddhhmmss
// The greeting with the header cache's counters (show_cache): lists 1 and 2,
// hits, disk reads, pins.
constexpr char GREETING_WITH_CACHE[] =
    "200 quor news v1.00 " SERVER_NOTICE " (posting ok) [%d %d %d %d %d].\r\n";
// A listing that cannot be completed (no free header-cache entry): taken
// back and answered with the try-again reply while none of it has left,
// else the connection is cut, so a client never mistakes a short listing
// for a whole one.
void refuse_listing(Session* s, ReplyMark mark);
