// News fixtures shared by the end-to-end tests: the host name the test
// servers are given, their Message-IDs, a simple article and a POST.
#pragma once

#include <string>

#include "tests/support/article_writer.h"
#include "tests/support/harness.h"

namespace news {

// The hostname setting of the test servers, so Message-IDs are known.
inline const std::string HOST = "news.test";

inline std::string msgid(int group_id, int number) { return server_message_id(group_id, number, HOST); }

// An article as a client posts it: From, Subject, Newsgroups, the empty
// line and the body (lines ending CR LF, without the "." line).
inline std::string simple_article(const std::string& group, const std::string& subject,
                                  const std::string& from = "poster@test.example",
                                  const std::string& body = "body\r\n") {
    return "From: " + from + "\r\nSubject: " + subject + "\r\nNewsgroups: " + group + "\r\n\r\n" + body;
}

// POST with the article text (lines ending CR LF, without the "." line);
// returns the reply to the text, or the 340 line's failure.
inline std::string post(NntpClient& client, const std::string& text) {
    std::string go = client.command("POST");
    if (go.rfind("340 ", 0) != 0) return "no 340: " + go;
    client.send(text + ".\r\n");
    return client.read_line();
}

// The CAPABILITIES reply a connection should get: the fixed lines, then
// AUTHINFO USER where AUTHINFO would be accepted and STARTTLS where it is
// offered.
inline std::string capabilities(bool authinfo, bool starttls = false) {
    return std::string(
               "101 Capability list:\r\n"
               "VERSION 2\r\n"
               "READER\r\n"
               "IMPLEMENTATION zovo 1.00\r\n"
               "POST\r\n"
               "LIST ACTIVE NEWSGROUPS OVERVIEW.FMT HEADERS\r\n"
               "OVER MSGID\r\n"
               "HDR\r\n") +
           (authinfo ? "AUTHINFO USER\r\n" : "") + (starttls ? "STARTTLS\r\n" : "") + ".\r\n";
}

}  // namespace news
