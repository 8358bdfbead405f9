// Status-line formats shared by the reading and navigation commands. The
// values are, in order: article number and its Message-ID (ARTICLE adds
// host_name for its Path line).
#pragma once

constexpr char ARTICLE_STATUS[] = "220 %d %s article\r\nPath: %s\r\n";
constexpr char HEAD_STATUS[] = "221 %d %s\r\n";
constexpr char PATH_LINE[] = "Path: %s\r\n";
constexpr char BODY_STATUS[] = "222 %d %s\r\n";
// STAT, NEXT and LAST all answer with this line.
constexpr char STAT_STATUS[] = "223 %d %s Article retrieved; request text separately.\r\n";
// ARTICLE and BODY end with an empty line and the "." line; the stored text
// already ends in CR LF.
constexpr char TEXT_TERMINATOR[] = "\r\n.\r\n";
constexpr int TEXT_TERMINATOR_LEN = 5;
