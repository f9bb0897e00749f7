#!/usr/bin/env python3
"""Loopback stand-in for the parameter store's GetParametersByPath and for instance
metadata (session-token flavour), for the configuration tests.

Every signed request is checked with botocore's own Signature Version 4 code, an
implementation independent of ours. Usage: ssm_standin.py SCRIPT.json LOG.jsonl; prints
the port on the first line of standard output and serves until standard input closes.

SCRIPT: {"access_key", "secret_key", "token" (optional), "pages": {path: [page, ...]},
"raw": {path: [status, body]}, "imds": {"role", "access_key", "secret_key", "token",
"region"}}. The n-th request for a path gets the n-th page (the last one repeats).
"""
import json
import re
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

SCRIPT = json.load(open(sys.argv[1]))
LOG = open(sys.argv[2], "a", buffering=1)
LOCK = threading.Lock()
SEEN = {}
IMDS_TOKEN = "imds-session-token"

AUTH_RE = re.compile(
    r"AWS4-HMAC-SHA256 Credential=([^/]+)/(\d{8})/([^/]+)/([^/]+)/aws4_request, "
    r"SignedHeaders=([^,]+), Signature=([0-9a-f]{64})$")


def check_signature(handler, body):
    m = AUTH_RE.match(handler.headers.get("Authorization", ""))
    if not m:
        return "malformed Authorization header"
    access, day, region, service, signed, signature = m.groups()
    if access != SCRIPT["access_key"]:
        return "unknown access key"
    names = signed.split(";")
    headers = {}
    for n in names:
        if handler.headers.get(n) is None:
            return "signed header %s missing" % n
        headers[n] = handler.headers.get(n)
    request = AWSRequest(method=handler.command,
                         url="http://%s%s" % (handler.headers["Host"], handler.path),
                         data=body, headers=headers)
    request.context["timestamp"] = handler.headers["X-Amz-Date"]
    if day != request.context["timestamp"][:8]:
        return "credential scope date differs from X-Amz-Date"
    signer = SigV4Auth(Credentials(access, SCRIPT["secret_key"], SCRIPT.get("token")), service,
                       region)
    canonical = signer.canonical_request(request)
    want = signer.signature(signer.string_to_sign(request, canonical), request)
    if want != signature:
        return "signature mismatch"
    if SCRIPT.get("token") and handler.headers.get("X-Amz-Security-Token") != SCRIPT["token"]:
        return "security token missing"
    return None


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, body, ctype="application/x-amz-json-1.1"):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_PUT(self):
        if self.path == "/latest/api/token" and \
                self.headers.get("X-aws-ec2-metadata-token-ttl-seconds"):
            self.answer(200, IMDS_TOKEN, "text/plain")
        else:
            self.answer(403, "", "text/plain")

    def do_GET(self):
        imds = SCRIPT.get("imds")
        if not imds or self.headers.get("X-aws-ec2-metadata-token") != IMDS_TOKEN:
            self.answer(401, "", "text/plain")
            return
        base = "/latest/meta-data/iam/security-credentials/"
        if self.path == base:
            self.answer(200, imds["role"] + "\n", "text/plain")
        elif self.path == base + imds["role"]:
            self.answer(200, json.dumps({"Code": "Success", "AccessKeyId": imds["access_key"],
                                         "SecretAccessKey": imds["secret_key"],
                                         "Token": imds["token"]}), "text/plain")
        elif self.path == "/latest/meta-data/placement/region" and imds.get("region"):
            self.answer(200, imds["region"], "text/plain")
        else:
            self.answer(404, "", "text/plain")

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        problem = check_signature(self, body)
        try:
            req = json.loads(body)
        except ValueError:
            req = {}
        LOG.write(json.dumps({"target": self.headers.get("X-Amz-Target"), "request": req,
                              "signature": problem or "ok"}) + "\n")
        if problem:
            self.answer(400, json.dumps({"__type": "InvalidSignatureException",
                                         "message": problem}))
            return
        path = req.get("Path", "")
        with LOCK:
            n = SEEN.get(path, 0)
            SEEN[path] = n + 1
        raw = SCRIPT.get("raw", {}).get(path)
        if raw:
            self.answer(raw[0], raw[1])
            return
        pages = SCRIPT.get("pages", {}).get(path, [{"Parameters": []}])
        self.answer(200, json.dumps(pages[min(n, len(pages) - 1)]))


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()
server.shutdown()
