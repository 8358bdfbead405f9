// The command table and the command handlers; each handler takes the
// session, replies and flushes. The connection layer reads lines and hands
// each to find_command; everything a command does lives here in commands/.
#pragma once

#include "store/header_cache.h"

struct Session;

// The capability a command belongs to, as CAPABILITIES names it to clients.
enum Capability {
    CAP_NONE,      // answered, but no capability line stands for it
    CAP_VERSION,   // CAPABILITIES itself: VERSION and IMPLEMENTATION
    CAP_READER,    // the reading commands
    CAP_POST,      // POST
    CAP_LIST,      // LIST and its keywords
    CAP_OVER,      // OVER (and XOVER), also with a Message-ID
    CAP_HDR,       // HDR (and XHDR)
    CAP_AUTHINFO,  // AUTHINFO USER / PASS
    CAP_STARTTLS,  // STARTTLS
};

// One entry of the dispatch table. A line runs the first entry whose name is
// a prefix of it, in any letter case, so any continuation of the name is
// accepted (GROUPS is GROUP, OVERVIEW is OVER) and the order matters.
struct Command {
    const char* name;  // compared over its own length, any letter case
    void (*handler)(Session*);
    Capability capability;
    const char* help;   // the line HELP shows (without its two leading blanks), or null
    bool ends_session;  // the session ends once the handler has replied
};

// The table entry for a command line, or null for an unknown command.
const Command* find_command(const char* line);

// Reading (article.cpp).
// The article a reading command names, held; null after the error reply.
// With whole, a lookup that misses may read the whole file into its room
// (see cache_get_whole).
HeldEntry select_article(Session* s, WholeFileRoom* whole = nullptr);
// The article a Message-ID names, with ARTICLE's access rule: held, or null
// after the refusal was sent (430 for an unknown article, 412 for a group
// this session may not read).
HeldEntry select_by_message_id(Session* s, const char* message_id, WholeFileRoom* whole = nullptr);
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
void cmd_hdr(Session* s);

// Posting and control messages (post.cpp).
void cmd_post(Session* s);

// The server's clock (date.cpp).
void cmd_date(Session* s);

// AUTHINFO USER / PASS (authinfo.cpp).
void cmd_authinfo(Session* s);

// STARTTLS (starttls.cpp).
void cmd_starttls(Session* s);

// The commands with fixed replies: MODE, IHAVE, QUIT (session_commands.cpp).
void cmd_mode(Session* s);
void cmd_ihave(Session* s);
void cmd_quit(Session* s);

// What the server offers, built from the table (command_table.cpp).
void cmd_help(Session* s);
void cmd_capabilities(Session* s);
