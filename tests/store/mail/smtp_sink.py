#!/usr/bin/python3
# A mail sink for the mail tests: accepts every message on HOST:PORT and
# writes its content to OUTDIR/<n>.eml and its recipients to OUTDIR/<n>.rcpt.
# With USER and PASSWORD it offers AUTH (without TLS, which aiosmtpd refuses
# by default) and accepts only that pair.  Prints "ready" once it listens and
# runs until its standard input closes.
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult


class Keep:
    def __init__(self, outdir):
        self.outdir = outdir
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = "%s/%d" % (self.outdir, self.count)
        with open(base + ".rcpt", "w") as f:
            f.write("\n".join(envelope.rcpt_tos) + "\n")
        with open(base + ".eml", "wb") as f:
            f.write(envelope.original_content)
        return "250 OK"


def main():
    host, port, outdir = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    kwargs = {}
    if len(sys.argv) > 5:
        user, password = sys.argv[4].encode(), sys.argv[5].encode()

        def check(server, session, envelope, mechanism, data):
            ok = data.login == user and data.password == password
            return AuthResult(success=ok)

        kwargs = dict(authenticator=check, auth_require_tls=False, auth_required=True)
    c = Controller(Keep(outdir), hostname=host, port=port, **kwargs)
    c.start()
    print("ready", flush=True)
    sys.stdin.read()
    c.stop()


main()
