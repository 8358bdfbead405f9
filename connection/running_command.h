// A command in progress: counted in busy_count and marked busy on its
// session for exactly as long as it runs.
#pragma once

struct Session;

// Begins a command (session busy, command_begin) when made and ends it
// when it goes out of scope, also when disconnect unwinds past it, so no
// path leaves a command counted. One per command line that is served.
class RunningCommand {
public:
    explicit RunningCommand(Session* s);
    ~RunningCommand();
    RunningCommand(const RunningCommand&) = delete;
    RunningCommand& operator=(const RunningCommand&) = delete;

private:
    Session* s_;
};

// Ends the session's running command now, if it has one (command_end once):
// disconnect ends it before its trace, ahead of the unwinding that ends the
// RunningCommand. Between commands it does nothing.
void end_running_command(Session* s);
