"""Python's nntplib logging in to a running zovo: a wrong password must
raise (481), the right one must open the users-only group. Usage:
nntplib_login_check.py PORT, where the settings name the user ann (password
secret) and local.staff is read only by ann. Exit status 0 when every check
holds; 77 when nntplib is missing."""

import sys
import warnings

warnings.simplefilter("ignore", DeprecationWarning)
try:
    import nntplib
except ImportError:
    sys.exit(77)


def fail(text):
    print(text)
    sys.exit(1)


def main():
    port = int(sys.argv[1])
    with nntplib.NNTP("127.0.0.1", port, readermode=None) as news:
        try:
            news.login("ann", "wrong", usenetrc=False)
        except (nntplib.NNTPPermanentError, nntplib.NNTPTemporaryError) as e:
            if not str(e.response).startswith("481"):
                fail(f"wrong password: raised with {e.response!r}, expected 481")
        else:
            fail("wrong password: login() raised nothing")
        try:
            news.group("local.staff")
            fail("local.staff opened after a failed login")
        except nntplib.NNTPTemporaryError as e:
            if not str(e.response).startswith("4"):
                fail(f"GROUP after a failed login: {e.response!r}")
    with nntplib.NNTP("127.0.0.1", port, readermode=None) as news:
        news.login("ann", "secret", usenetrc=False)
        response, count, first, last, name = news.group("local.staff")
        if name != "local.staff":
            fail(f"GROUP after login: {response!r}")
    sys.exit(0)


main()
