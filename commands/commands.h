// The command handlers; each takes the session, replies and flushes.
#pragma once

struct Session;
struct CacheEntry;

// Reading (article.cpp).
CacheEntry* select_article(Session* s);
void cmd_article(Session* s);
void cmd_head(Session* s);
void cmd_body(Session* s);
void cmd_stat(Session* s);

// Group selection and navigation (group.cpp).
void cmd_group(Session* s);
void cmd_listgroup(Session* s);
void cmd_next(Session* s);
void cmd_last(Session* s);

// Listings (list.cpp).
void cmd_list(Session* s);
void cmd_newgroups(Session* s);

// Overview and header listing (overview.cpp).
void cmd_xover(Session* s);
void cmd_xhdr(Session* s);

// Posting and control messages (post.cpp).
void cmd_post(Session* s);

// The server's clock (date.cpp).
void cmd_date(Session* s);
