#!/usr/bin/python3
"""A mail submission server for tests: STARTTLS required, then LOGIN/PLAIN
with the given accounts, then any number of messages. Each message is saved
as NNNN.json in --out: the envelope, the login used, the raw text and the
message as Python's e-mail parser reads it (headers and leaf parts).
--raw-only saves the envelope and raw text alone (benchmarks: parsing a
megabyte message takes the catcher longer than receiving it). --timing FILE
appends one line per session: seconds from its connection to QUIT.
--drop-at-data drops each connection once a message has arrived, before
answering it (a server that fails mid-submission).

Prints "listening on port N" once it accepts connections."""
import argparse
import asyncio
import base64
import email
import email.policy
import json
import os
import ssl
import time

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def parse(raw: bytes) -> dict:
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    parts = []
    for part in msg.walk():
        if part.is_multipart():
            continue
        payload = part.get_payload(decode=True) or b""
        parts.append({
            "content_type": part.get_content_type(),
            "charset": part.get_param("charset") or "",
            "transfer_encoding": part.get("Content-Transfer-Encoding", ""),
            "disposition": part.get("Content-Disposition", ""),
            "filename": part.get_filename() or "",
            "payload_base64": base64.b64encode(payload).decode("ascii"),
            "max_line": max((len(line) for line in part.get_payload().split("\n")), default=0)
            if isinstance(part.get_payload(), str) else 0,
        })
    return {
        "content_type": msg.get_content_type(),
        "headers": {k: str(v) for k, v in msg.items()},
        "parts": parts,
        "defects": [str(d) for d in msg.defects] + [str(d) for p in msg.walk() for d in p.defects],
    }


def login_of(session) -> str:
    return getattr(session, "catcher_login", "")


class Handler:
    def __init__(self, out, refused, raw_only=False, timing=None, drop_at_data=False):
        self.out = out
        self.drop_at_data = drop_at_data
        self.raw_only = raw_only
        self.timing = timing
        self.refused = set(a.lower() for a in refused)
        self.count = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.lower() in self.refused:
            return "550 5.1.1 Mailbox unavailable"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if self.drop_at_data:
            # The message has arrived; the connection drops before it is accepted.
            server.transport.abort()
            return "421 Dropped"
        self.count += 1
        raw = envelope.original_content or b""
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "login": login_of(session),
            "tls": session.ssl is not None,
            "raw": raw.decode("latin-1"),
        }
        if not self.raw_only:
            record["parsed"] = parse(raw)
        path = os.path.join(self.out, "%04d.json" % self.count)
        with open(path + ".tmp", "w") as f:
            json.dump(record, f)
        os.rename(path + ".tmp", path)
        return "250 Message accepted for delivery"

    async def handle_QUIT(self, server, session, envelope):
        if self.timing and hasattr(server, "catcher_started"):
            with open(self.timing, "a") as f:
                f.write("%.6f\n" % (time.monotonic() - server.catcher_started))
        return "221 Bye"


class TimedSMTP(SMTP):
    def connection_made(self, transport):
        if not hasattr(self, "catcher_started"):  # STARTTLS makes the connection anew
            self.catcher_started = time.monotonic()
        super().connection_made(transport)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--account", action="append", default=[], help="user:password")
    ap.add_argument("--refuse", action="append", default=[], help="recipient to refuse")
    ap.add_argument("--raw-only", action="store_true")
    ap.add_argument("--timing")
    ap.add_argument("--drop-at-data", action="store_true", help="drop every connection at the end of DATA")
    args = ap.parse_args()

    accounts = {}
    for a in args.account:
        user, _, pw = a.partition(":")
        accounts[user.encode()] = pw.encode()

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = isinstance(auth_data, LoginPassword) and accounts.get(auth_data.login) == auth_data.password
        if ok:
            session.catcher_login = auth_data.login.decode("utf-8", "replace")
        return AuthResult(success=ok, handled=False)

    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(args.cert, args.key)
    handler = Handler(args.out, args.refuse, args.raw_only, args.timing, args.drop_at_data)

    async def serve():
        loop = asyncio.get_running_loop()
        server = await loop.create_server(
            lambda: TimedSMTP(handler, hostname="localhost", tls_context=context, require_starttls=True,
                         authenticator=authenticator, auth_required=True, auth_require_tls=True,
                         data_size_limit=64 * 1024 * 1024),
            host="127.0.0.1", port=0)
        print("listening on port %d" % server.sockets[0].getsockname()[1], flush=True)
        await server.serve_forever()

    asyncio.run(serve())


if __name__ == "__main__":
    main()
