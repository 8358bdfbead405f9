// The commands answered with a fixed line: MODE, IHAVE and QUIT. The session
// ends after QUIT's reply (its table entry says so).
#include "commands/commands.h"
#include "connection/output.h"
#include "connection/session.h"

namespace {

// Every MODE, MODE READER included; its code is 500.
constexpr const char* MODE_LINE = "500 QuorZovo v1.00 " SERVER_NOTICE "(posting ok).\r\n";
constexpr const char* IHAVE_REFUSED = "435 article not wanted - do not send it\r\n";
constexpr const char* GOOD_BY = "205 good by\r\n";

void send_fixed(Session* s, const char* text) {
    print_output(s, "%s", text);
    flush_output(s);
}

}  // namespace

void cmd_mode(Session* s) { send_fixed(s, MODE_LINE); }
// No article text is read: the peer is told not to send it.
void cmd_ihave(Session* s) { send_fixed(s, IHAVE_REFUSED); }
void cmd_quit(Session* s) { send_fixed(s, GOOD_BY); }
