#!/usr/bin/env bash
# Compares two zovo builds over the fixed command script of
# wire_transcript.py: every byte a client receives and every console line
# (masked as that script says), clear, on the TLS port and after STARTTLS,
# at trace levels 0, 1, 3 and 10. Prints the differences; exit status 0 when
# there are none.
# Usage: tests/wire/wire_compare.sh OLD_BINARY NEW_BINARY [LEVELS, e.g. 0,1,3,10]
set -u
here=$(cd "$(dirname "$0")" && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
python3 "$here/wire_transcript.py" "$1" "$out/old" ${3:-} || exit 2
python3 "$here/wire_transcript.py" "$2" "$out/new" ${3:-} || exit 2
diff -r "$out/old" "$out/new" | head -${DIFF_LINES:-60}
diff -rq "$out/old" "$out/new" >/dev/null
