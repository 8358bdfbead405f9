// The one place where a session's busy flag and busy_count change.
#include "connection/running_command.h"

#include "base/state.h"
#include "connection/session.h"

RunningCommand::RunningCommand(Session* s) : s_(s) {
    s->busy = 1;
    command_begin();
}

RunningCommand::~RunningCommand() { end_running_command(s_); }

void end_running_command(Session* s) {
    if (s->busy != 1) return;
    s->busy = 0;
    command_end();
}
