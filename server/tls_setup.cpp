// The certificate and key of the settings: loaded at start (or the start is
// refused), loaded again at each restart (a renewed certificate takes effect
// without dropping anyone), and checked by --check.
#include "server/tls_setup.h"

#include <cstdio>

#include "base/settings.h"
#include "base/state.h"
#include "platform/tls.h"

namespace {

// What stops the TLS settings from being used whatever the files hold, or
// null.
const char* settings_mistake() {
    // A setting counts as given when its text is non-empty; the checks below return the first
    // inconsistency found, so a half-given pair is reported before any port problem.
    bool cert = settings.tls_cert[0] != '\0', key = settings.tls_key[0] != '\0';
    if (cert != key) return "tls_cert: and tls_key: go together";
    if (settings.tls_port != 0 && !cert) return "tls_port: needs tls_cert: and tls_key:";
    if (settings.tls_port != 0 && settings.tls_port == settings.port) return "tls_port: is the same as port:";
    return nullptr;
}

void report_expiry(const TlsPairFacts& facts) {
    // Only certificates with fewer than TLS_EXPIRY_WARNING_DAYS left are reported: 29 days warns,
    // 30 stays silent.
    if (facts.days_left >= TLS_EXPIRY_WARNING_DAYS) return;
    char text[400];
    snprintf(text, sizeof text, "TLS certificate %s expires in %ld days (%s)", facts.subject, facts.days_left,
             facts.not_after);
    report_message(text);
}

}  // namespace

bool setup_tls(bool starting) {
    char why[700];
    TlsPairFacts facts;
    const char* mistake = settings_mistake();
    // With consistent settings and no pair configured, the pair in use is forgotten and the call
    // succeeds, so a restart that drops TLS turns it off.
    if (!mistake && !tls_configured()) {
        tls_forget_pair();
        return true;
    }
    // The short-circuit skips loading when the settings are inconsistent, so why is filled only by
    // tls_use_pair and is read only when mistake is null.
    if (!mistake && tls_use_pair(settings.tls_cert, settings.tls_key, &facts, why, sizeof why)) {
        report_expiry(facts);
        return true;
    }
    char text[800];
    // At start the message says TLS was not started; at a restart it says whether a previously
    // loaded pair keeps serving.
    snprintf(text, sizeof text, "TLS: %s; %s", mistake ? mistake : why,
             starting      ? "not started"
             : tls_ready() ? "the certificate in use stays"
                           : "TLS stays off");
    report_message(text);
    return false;
}

bool check_tls_settings() {
    // Only when nothing about TLS is set does the check pass without looking at files.
    if (settings.tls_cert[0] == '\0' && settings.tls_key[0] == '\0' && settings.tls_port == 0) {
        printf("tls: none\n");
        return true;
    }
    if (const char* mistake = settings_mistake()) {
        printf("tls: %s: the server would not start\n", mistake);
        return false;
    }
    printf("tls: certificate %s, key %s\n", settings.tls_cert, settings.tls_key);
    if (settings.tls_port != 0)
        printf("tls port: %d\n", settings.tls_port.load());
    else
        printf("tls port: none\n");
    printf("starttls: %s\nauthinfo only under tls (or from this machine): %s\n",
           settings.starttls ? "offered" : "not offered", settings.tls_auth_only ? "yes" : "no");
    TlsPairFacts facts;
    char why[700];
    bool usable = tls_check_pair(settings.tls_cert, settings.tls_key, &facts, why, sizeof why);
    // Subject and expiry are printed whenever the pair check filled them, even if the pair then
    // proves unusable.
    if (facts.subject[0] != '\0')
        printf("certificate: %s, expires %s (%ld days)\n", facts.subject, facts.not_after, facts.days_left);
    if (!usable) {
        printf("tls: %s: the server would not start\n", why);
        return false;
    }
    if (facts.days_left < TLS_EXPIRY_WARNING_DAYS)
        printf("warning: the certificate expires in %ld days\n", facts.days_left);
    return true;
}
