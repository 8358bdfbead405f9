// The live sessions, so that a restart or a stop that may wait no longer can
// cut the connections still inside a command.
#pragma once

struct Session;

// Enrols the calling thread's session for as long as the object lives (or
// until its socket is closed, whichever comes first). One per session thread,
// made once the session has its socket.
class SessionRegistration {
public:
    explicit SessionRegistration(Session* s);
    ~SessionRegistration();
    SessionRegistration(const SessionRegistration&) = delete;
    SessionRegistration& operator=(const SessionRegistration&) = delete;

    Session* session;
    int socket;  // copied at enrolment: read by other threads, never changed
    SessionRegistration* prev;
    SessionRegistration* next;
};

// Takes the calling thread's session out of the registry; must come before
// its socket is closed, so that no cut reaches a descriptor number that is
// reused by then. Does nothing for a session that is not enrolled.
void leave_session_registry(const Session* s);

// Cuts the connections of the sessions that are inside a command: their
// receives and sends end at once, and each thread unwinds through disconnect
// (a post cut before its end removes what it had written). Returns how many
// were cut.
int cut_busy_sessions();

// Sessions enrolled now.
int live_session_count();
