// The dispatch table, and the two replies built from it: HELP and
// CAPABILITIES. Each entry names its command, its handler, the capability it
// belongs to and its help line, so what the server says it can do is read
// from what it does.
#include <strings.h>

#include <algorithm>
#include <cstring>

#include "base/settings.h"
#include "base/version.h"
#include "commands/commands.h"
#include "connection/output.h"
#include "connection/replies.h"
#include "connection/session.h"
#include "connection/session_tls.h"

namespace {

// Tested in this order: "listgroup" before "list", "xover" before "over".
// Commands added later go behind the old ones, so that no line an older
// entry answered changes hands.
const Command COMMANDS[] = {
    {"group", cmd_group, CAP_READER, "group newsgroup", false},
    {"listgroup", cmd_listgroup, CAP_READER, nullptr, false},
    {"list", cmd_list, CAP_LIST, "list", false},
    {"article", cmd_article, CAP_READER, "article [MessageID|Number]", false},
    {"xover", cmd_xover, CAP_OVER, "xover [range]", false},
    {"mode", cmd_mode, CAP_NONE, "mode reader", false},
    {"next", cmd_next, CAP_READER, "next", false},
    {"last", cmd_last, CAP_READER, "last", false},
    {"xhdr", cmd_xhdr, CAP_HDR, "xhdr header [range|MessageID]", false},
    {"stat", cmd_stat, CAP_READER, nullptr, false},
    {"head", cmd_head, CAP_READER, "head [MessageID|Number]", false},
    {"body", cmd_body, CAP_READER, "body [MessageID|Number]", false},
    {"post", cmd_post, CAP_POST, "post", false},
    {"authinfo", cmd_authinfo, CAP_AUTHINFO, nullptr, false},
    {"over", cmd_xover, CAP_OVER, nullptr, false},
    {"ihave", cmd_ihave, CAP_NONE, nullptr, false},
    {"newgroups", cmd_newgroups, CAP_READER, "newgroups yymmdd hhmmss [\"GMT\"]", false},
    {"quit", cmd_quit, CAP_NONE, "quit", true},
    {"help", cmd_help, CAP_NONE, "help", false},
    {"date", cmd_date, CAP_READER, nullptr, false},
    {"hdr", cmd_hdr, CAP_HDR, nullptr, false},
    {"capabilities", cmd_capabilities, CAP_VERSION, nullptr, false},
    {"starttls", cmd_starttls, CAP_STARTTLS, nullptr, false},
};
constexpr int COMMAND_COUNT = sizeof COMMANDS / sizeof COMMANDS[0];

bool always(const Session*) { return true; }

// Posting is open to every connection: no access rule applies to the group
// an article is posted to.
bool may_post(const Session*) { return true; }

// AUTHINFO is offered until the session has confirmed a user, only when the
// settings name users (otherwise it can confirm nobody), and only where it
// would be accepted (not in clear where the settings insist on TLS).
bool authinfo_offered(const Session* s) {
    return user_count > 0 && s->auth_state != 1 && authinfo_allowed(s);
}

// One line of the CAPABILITIES list: sent when its capability has a command
// in the table and offered says this connection may use it.
struct CapabilityLine {
    Capability capability;
    const char* text;
    bool (*offered)(const Session*);
};

const CapabilityLine CAPABILITY_LINES[] = {
    {CAP_VERSION, "VERSION 2", always},
    {CAP_READER, "READER", always},
    {CAP_VERSION, "IMPLEMENTATION zovo " ZOVO_VERSION, always},
    {CAP_POST, "POST", may_post},
    {CAP_LIST, "LIST ACTIVE NEWSGROUPS OVERVIEW.FMT HEADERS", always},
    {CAP_OVER, "OVER MSGID", always},
    {CAP_HDR, "HDR", always},
    {CAP_AUTHINFO, "AUTHINFO USER", authinfo_offered},
    {CAP_STARTTLS, "STARTTLS", starttls_offered},
};

bool has_command(Capability capability) {
    for (const Command& command : COMMANDS)
        if (command.capability == capability) return true;
    return false;
}

}  // namespace

const Command* find_command(const char* line) {
    for (const Command& command : COMMANDS)
        if (strncasecmp(line, command.name, strlen(command.name)) == 0) return &command;
    return nullptr;
}

// The commands that have a help line, in the order of their lines.
void cmd_help(Session* s) {
    const char* lines[COMMAND_COUNT];
    int count = 0;
    for (const Command& command : COMMANDS)
        if (command.help != nullptr) lines[count++] = command.help;
    std::sort(lines, lines + count, [](const char* a, const char* b) { return strcmp(a, b) < 0; });
    write_reply(s, REPLY_HELP_FOLLOWS);
    for (int i = 0; i < count; ++i) print_output(s, "  %s\r\n", lines[i]);
    print_output(s, ".\r\n");
    flush_output(s);
}

// CAPABILITIES [keyword]: what this connection may use now; the keyword is
// ignored.
void cmd_capabilities(Session* s) {
    write_reply(s, REPLY_CAPABILITIES_FOLLOW);
    for (const CapabilityLine& line : CAPABILITY_LINES)
        if (has_command(line.capability) && line.offered(s)) print_output(s, "%s\r\n", line.text);
    print_output(s, ".\r\n");
    flush_output(s);
}
