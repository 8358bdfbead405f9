// The reply table: every fixed reply by name, so each text is written in one
// place.
#include "connection/replies.h"

#include "connection/output.h"

namespace {

// One row per reply name, in the order of the names: the checks below make a
// row that is missing, doubled or out of place an error at compile time.
struct ReplyRow {
    Reply name;
    const char* text;
};

constexpr ReplyRow REPLY_ROWS[] = {
    {REPLY_NEWSGROUP, "501 newsgroup.\r\n"},
    {REPLY_NO_NEXT, "421 No next to retrieve.\r\n"},
    {REPLY_NO_PREVIOUS, "422 No previous to retrieve.\r\n"},
    {REPLY_NO_SUCH_GROUP, "411 No such group\r\n"},
    {REPLY_NOT_IN_GROUP, "412 Not in a newsgroup.\r\n"},
    {REPLY_POST_ERROR, "441 Post error.\r\n"},
    {REPLY_BAD_NUMBER, "423 Bad article number.\r\n"},
    {REPLY_SEND_ARTICLE, "340 send article to be posted. End with <CR-LF>.<CR-LF>\r\n"},
    {REPLY_POSTED, "240 article posted ok\r\n"},
    {REPLY_PROGRAM_ERROR, "503 program error, function not performed\r\n"},
    {REPLY_BAD_COMMAND, "501 Bad command use\r\n"},
    {REPLY_WHAT, "500 What?\r\n"},
    {REPLY_NO_SUCH_ARTICLE, "430 No such article\r\n"},
    {REPLY_AUTH_OK, "281 authinfo succeeded\r\n"},
    {REPLY_PASS_REQUIRED, "381 PASS required\r\n"},
    {REPLY_NO_PERMISSION, "502 no permission\r\n"},
    {REPLY_NO_CURRENT, "420 No current article\r\n"},
    // Every header-cache entry is held by other requests: the article may
    // well exist, so the client is told to try again rather than that it
    // is missing.
    {REPLY_TRY_LATER, "403 server busy, try again later\r\n"},
    // STARTTLS: the go-ahead for the handshake; refused on a connection that
    // has TLS already or has authenticated; TLS cannot be started.
    {REPLY_CONTINUE_TLS, "382 Continue with TLS negotiation\r\n"},
    {REPLY_UNAVAILABLE, "502 Command unavailable\r\n"},
    {REPLY_TLS_IMPOSSIBLE, "580 Can not initiate TLS negotiation\r\n"},
    // AUTHINFO on a connection in clear where the settings insist on TLS.
    {REPLY_NEEDS_TLS, "483 Encryption or stronger authentication required\r\n"},
    {REPLY_GREETING, "200 quor news v1.00 " SERVER_NOTICE " (posting ok).\r\n"},
    {REPLY_AUTH_REQUIRED, "480 Authentication required\r\n"},
    {REPLY_NUMBERS_FOLLOW, "211 list of article numbers follow\r\n"},
    {REPLY_OVERVIEW_FOLLOWS, "224 data follows\r\n"},
    {REPLY_XHDR_FOLLOWS, "221 from fields follow\r\n"},
    {REPLY_HDR_FOLLOWS, "225 Headers follow\r\n"},
    {REPLY_NEW_GROUPS_FOLLOW, "231 list of new newsgroups follows\r\n"},
    {REPLY_ACTIVE_FOLLOWS, "215 Newsgroups in form \"group high low flags\".\r\n"},
    {REPLY_DESCRIPTIONS_FOLLOW, "215 Descriptions in form \"group description\".\r\n"},
    {REPLY_EXTENSIONS, "202 Extensions supported:\r\nOVER\r\nLISTGROUP\r\n.\r\n"},
    {REPLY_OVERVIEW_FORMAT,
     "215 Order of fields in overview database.\r\nSubject:\r\nFrom:\r\nDate\r\n"
     "Message-ID:\r\nReferences:\r\nBytes:\r\nLines:\r\n.\r\n"},
    {REPLY_HEADERS_LIST, "215 headers supported:\r\n:\r\n:bytes\r\n:lines\r\n.\r\n"},
    {REPLY_HOST_LIMIT, "400 too many connections from your address, try again later\r\n"},
    // A wrong password, an unknown user, a password before any user: one
    // answer for all, so the reply tells nothing about which it was.
    {REPLY_AUTH_FAILED, "481 Authentication failed\r\n"},
    // An address that failed so often that its queue of turns is full: the
    // password was not checked.
    {REPLY_AUTH_TOO_MANY, "481 Too many failed logins, try again later\r\n"},
    {REPLY_HELP_FOLLOWS, "100 Legal commands\r\n"},
    {REPLY_CAPABILITIES_FOLLOW, "101 Capability list:\r\n"},
    {REPLY_MODE, "500 QuorZovo v1.00 " SERVER_NOTICE "(posting ok).\r\n"},
    // IHAVE: no article text is read; the peer is told not to send it.
    {REPLY_IHAVE_REFUSED, "435 article not wanted - do not send it\r\n"},
    {REPLY_GOOD_BY, "205 good by\r\n"},
};
constexpr int REPLY_COUNT = sizeof REPLY_ROWS / sizeof REPLY_ROWS[0];

constexpr bool rows_follow_names() {
    for (int i = 0; i < REPLY_COUNT; ++i)
        if (REPLY_ROWS[i].name != i + 1 || REPLY_ROWS[i].text == nullptr) return false;
    return true;
}
static_assert(REPLY_COUNT == REPLY_END - 1, "one row for every reply name");
static_assert(rows_follow_names(), "each row stands at its name's place");

}  // namespace

const char* reply_text(Reply r) {
    if (r < 1 || r > REPLY_COUNT) return nullptr;
    return REPLY_ROWS[r - 1].text;
}

void write_reply(Session* s, Reply r) {
    if (const char* text = reply_text(r)) print_output(s, "%s", text);
}

void send_reply(Session* s, Reply r) {
    write_reply(s, r);
    flush_output(s);
}

void refuse_listing(Session* s, ReplyMark mark) {
    if (!take_back_reply(s, mark)) disconnect(s);
    send_reply(s, REPLY_TRY_LATER);
}
