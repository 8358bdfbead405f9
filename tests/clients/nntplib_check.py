"""Python's nntplib against a running zovo: capabilities, overview by range
and by Message-ID, header listings, and AUTHINFO. Usage:
nntplib_check.py PORT MSGID [clear | tls CAFILE | starttls CAFILE], where
MSGID names article 2 of local.open (articles 1 "first" and 2 "second") and
the settings name the user ann (password secret). With tls, PORT is the
TLS port (NNTP_SSL); with starttls, the plain port, upgraded with starttls()
before anything else. CAFILE is the server's self-signed certificate, which
the client verifies (not its name). The server is reached at 127.0.0.1, or
at the address in the environment variable NNTP_HOST (such as ::1). Exit
status 0 when every check holds; 77 when nntplib is missing."""

import os
import ssl
import sys
import warnings

warnings.simplefilter("ignore", DeprecationWarning)
try:
    import nntplib
except ImportError:
    sys.exit(77)


def check(what, got, expected):
    if got != expected:
        print(f"{what}: got {got!r}, expected {expected!r}")
        sys.exit(1)


HOST = os.environ.get("NNTP_HOST", "127.0.0.1")


def connect(port, transport, cafile):
    if transport == "clear":
        return nntplib.NNTP(HOST, port, readermode=None)
    context = ssl.create_default_context(cafile=cafile)
    context.check_hostname = False
    if transport == "tls":
        return nntplib.NNTP_SSL(HOST, port, ssl_context=context, readermode=None)
    news = nntplib.NNTP(HOST, port, readermode=None)
    check("STARTTLS offered in clear", "STARTTLS" in news.getcapabilities(), True)
    news.starttls(context)
    return news


def main():
    port, msgid = int(sys.argv[1]), sys.argv[2]
    transport = sys.argv[3] if len(sys.argv) > 3 else "clear"
    cafile = sys.argv[4] if len(sys.argv) > 4 else None
    with connect(port, transport, cafile) as news:
        caps = news.getcapabilities()
        # Neither in clear without a certificate nor under TLS.
        check("STARTTLS offered", "STARTTLS" in caps, False)
        check("VERSION", caps.get("VERSION"), ["2"])
        check("IMPLEMENTATION", caps.get("IMPLEMENTATION"), ["zovo", "1.00"])
        check("OVER", caps.get("OVER"), ["MSGID"])
        for name in ("READER", "POST", "HDR", "LIST"):
            check(name + " offered", name in caps, True)

        _, count, first, last, _ = news.group("local.open")
        check("group", (count, first, last), (2, 1, 2))
        _, overviews = news.over((1, 2))
        check("over range", [(n, o["subject"]) for n, o in overviews], [(1, "first"), (2, "second")])
        _, overviews = news.over(msgid)
        check("over message-id", [(n, o["message-id"], o["subject"]) for n, o in overviews],
              [(0, msgid, "second")])
        _, headers = news.xhdr("subject", "1-")
        check("xhdr open range", headers, [("1", "first"), ("2", "second")])
        _, headers = news.xhdr("from", msgid)
        # nntplib splits only lines that start with a number; this one starts
        # with the Message-ID and comes back whole.
        check("xhdr message-id", headers, [msgid + " b@x"])
        # HDR by hand: nntplib has no method of its own for it.
        resp, lines = news._longcmdstring("HDR :lines 2")
        check("hdr status", resp[:4], "225 ")
        check("hdr :lines", lines, ["2 3"])
        # The password goes over TLS, or in clear from this machine.
        news.login("ann", "secret", usenetrc=False)
        check("AUTHINFO USER after login", "AUTHINFO" in news.getcapabilities(), False)
    print("nntplib: all checks hold")


main()
