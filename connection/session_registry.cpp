// The registry of live sessions: a list of the records that each session
// thread keeps on its own stack, under one lock of its own.
#include "connection/session_registry.h"

#include <mutex>

#include "connection/session.h"
#include "platform/net.h"

namespace {

std::mutex registry_lock;
SessionRegistration* first = nullptr;
int count = 0;

// The calling thread's enrolment, so that the close of its socket finds it
// without a search.
thread_local SessionRegistration* own = nullptr;

void unlink(SessionRegistration* r) {
    if (r->prev != nullptr)
        r->prev->next = r->next;
    else
        first = r->next;
    if (r->next != nullptr) r->next->prev = r->prev;
    r->prev = r->next = nullptr;
    --count;
}

}  // namespace

SessionRegistration::SessionRegistration(Session* s)
    : session(s), socket(s->socket), prev(nullptr), next(nullptr) {
    std::lock_guard<std::mutex> guard(registry_lock);
    next = first;
    if (first != nullptr) first->prev = this;
    first = this;
    ++count;
    own = this;
}

SessionRegistration::~SessionRegistration() { leave_session_registry(session); }

void leave_session_registry(const Session* s) {
    SessionRegistration* r = own;
    if (r == nullptr || r->session != s) return;
    std::lock_guard<std::mutex> guard(registry_lock);
    unlink(r);
    own = nullptr;
}

int cut_busy_sessions() {
    std::lock_guard<std::mutex> guard(registry_lock);
    int cut = 0;
    for (SessionRegistration* r = first; r != nullptr; r = r->next) {
        if (r->session->busy.load() != 1) continue;
        net_cut(r->socket);
        ++cut;
    }
    return cut;
}

int live_session_count() {
    std::lock_guard<std::mutex> guard(registry_lock);
    return count;
}
