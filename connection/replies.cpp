// The numbered single-line replies that command handlers send by number, so
// each text is written in one place.
#include "connection/replies.h"

#include "connection/output.h"

namespace {

// Indexed by reply number; entry 0 is unused.
const char* const REPLY_TEXTS[] = {
    nullptr,
    "501 newsgroup.\r\n",
    "421 No next to retrieve.\r\n",
    "422 No previous to retrieve.\r\n",
    "411 No such group\r\n",
    "412 Not in a newsgroup.\r\n",
    "441 Post error.\r\n",
    "423 Bad article number.\r\n",
    "340 send article to be posted. End with <CR-LF>.<CR-LF>\r\n",
    "240 article posted ok\r\n",
    "503 program error, function not performed\r\n",
    "501 Bad command use\r\n",
    "500 What?\r\n",
    "430 No such article\r\n",
    "281 authinfo succeeded\r\n",
    "381 PASS required\r\n",
    "502 no permission\r\n",
    "420 No current article\r\n",
    // Every header-cache entry is held by other requests: the article may
    // well exist, so the client is told to try again rather than that it
    // is missing.
    "403 server busy, try again later\r\n",
    // STARTTLS: the go-ahead for the handshake; refused on a connection that
    // has TLS already or has authenticated; TLS cannot be started.
    "382 Continue with TLS negotiation\r\n",
    "502 Command unavailable\r\n",
    "580 Can not initiate TLS negotiation\r\n",
    // AUTHINFO on a connection in clear where the settings insist on TLS.
    "483 Encryption or stronger authentication required\r\n",
    "200 quor news v1.00 " SERVER_NOTICE " (posting ok).\r\n",
    "480 Authentication required\r\n",
    "211 list of article numbers follow\r\n",
    "224 data follows\r\n",
    "221 from fields follow\r\n",
    "225 Headers follow\r\n",
    "231 list of new newsgroups follows\r\n",
    "215 Newsgroups in form \"group high low flags\".\r\n",
    "215 Descriptions in form \"group description\".\r\n",
    "202 Extensions supported:\r\nOVER\r\nLISTGROUP\r\n.\r\n",
    "215 Order of fields in overview database.\r\nSubject:\r\nFrom:\r\nDate\r\n"
    "Message-ID:\r\nReferences:\r\nBytes:\r\nLines:\r\n.\r\n",
    "215 headers supported:\r\n:\r\n:bytes\r\n:lines\r\n.\r\n",
    "400 too many connections from your address, try again later\r\n",
    // A wrong password, an unknown user, a password before any user: one
    // answer for all, so the reply tells nothing about which it was.
    "481 Authentication failed\r\n",
    // An address that failed so often that its queue of turns is full: the
    // password was not checked.
    "481 Too many failed logins, try again later\r\n",
};
constexpr int REPLY_COUNT = sizeof REPLY_TEXTS / sizeof REPLY_TEXTS[0] - 1;
static_assert(REPLY_COUNT == REPLY_END - 1, "one text for every reply name");

}  // namespace

const char* reply_text(Reply r) {
    if (r < 1 || r > REPLY_COUNT) return nullptr;
    return REPLY_TEXTS[r];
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
