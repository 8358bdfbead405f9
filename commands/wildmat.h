// Group-name patterns of the listing commands: a comma-separated list of
// patterns with "*" (any run of characters) and "?" (one character); a
// pattern that begins with "!" excludes. The rightmost pattern that matches
// decides; a name no pattern matches is not selected.
#pragma once

// True when name is selected by wildmat. Letter case is ignored, as it is
// everywhere group names are compared.
bool wildmat_match(const char* name, const char* wildmat);
