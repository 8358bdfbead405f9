// Status lines of the reading and navigation commands. ARTICLE, HEAD and
// BODY build theirs by hand (commands/article.cpp): the code, the article
// number, a blank, its Message-ID, then
//   ARTICLE: " article\r\nPath: <host_name>\r\n"
//   HEAD:    "\r\n", then "Path: <host_name>\r\n" as a line of its own
//   BODY:    "\r\n"
#pragma once

constexpr char ARTICLE_CODE[] = "220 ";
constexpr char HEAD_CODE[] = "221 ";
constexpr char BODY_CODE[] = "222 ";
constexpr char ARTICLE_STATUS_TAIL[] = " article\r\nPath: ";
constexpr char PATH_LINE_START[] = "Path: ";
constexpr char LINE_END[] = "\r\n";
// STAT, NEXT and LAST all answer with this line.
constexpr char STAT_STATUS[] = "223 %d %s Article retrieved; request text separately.\r\n";
// ARTICLE and BODY end with an empty line and the "." line; the stored text
// already ends in CR LF.
constexpr char TEXT_TERMINATOR[] = "\r\n.\r\n";
constexpr int TEXT_TERMINATOR_LEN = 5;
