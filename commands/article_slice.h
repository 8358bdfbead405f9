// Which bytes of a stored article ARTICLE, HEAD and BODY send, decided from
// its cached record alone, and the reading of an article number argument.
// No session, store or socket is touched, so the fuzz target and the tests
// call exactly what the handlers call.
//
// The handlers use them so:
//   ARTICLE: text[0, text_in_record) from the record; when that is 0, the
//            file from ARTICLE_HEAD_SIZE to its end.
//   HEAD:    text[0, header_length) from the record, always.
//   BODY:    text[body_start, text_in_record) from the record; when
//            text_in_record is 0, the file from ARTICLE_HEAD_SIZE +
//            body_start to its end.
#pragma once

#include "store/article_file.h"

// Length of the whole text when it lies in the record, else 0 (stream it).
int text_in_record(const ArticleFileHeader& h);

// Offset of the first body byte, kept inside the record's real bytes.
int body_start(const ArticleFileHeader& h);

// Length of the header lines without the empty line that ends them.
int header_length(const ArticleFileHeader& h);

// An article number argument: an optional sign and digits, reading stops at
// the first other character, no digits gives 0. Values beyond int are pinned
// to its limits (they name no article either way).
int parse_article_number(const char* word);
