// The commands answered with a fixed line: MODE, IHAVE and QUIT. The session
// ends after QUIT's reply (its table entry says so).
#include "commands/commands.h"
#include "connection/replies.h"

// Every MODE, MODE READER included.
void cmd_mode(Session* s) { send_reply(s, REPLY_MODE); }
// No article text is read: the peer is told not to send it.
void cmd_ihave(Session* s) { send_reply(s, REPLY_IHAVE_REFUSED); }
void cmd_quit(Session* s) { send_reply(s, REPLY_GOOD_BY); }
