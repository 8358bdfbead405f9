// DATE: the server's clock in UTC, which downstream servers and newsreaders
// ask for before NEWGROUPS and NEWNEWS.
#include <ctime>

#include "commands/commands.h"
#include "connection/output.h"
#include "connection/replies.h"

void cmd_date(Session* s) {
    time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    char stamp[32];
    if (strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &utc) == 0) stamp[0] = '\0';
    print_output(s, DATE_REPLY, stamp);
    flush_output(s);
}
