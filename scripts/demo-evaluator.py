#!/usr/bin/env python3
"""A stand-in on-premises evaluation server for the local demo.

It speaks the on-premises wire format over HTTPS (POST {"path", "unified"} ->
{"danger", "reasoning", "category"}) and judges by a few keywords, so the demo can
show every outcome without a model. Not part of the product.
"""
import json
import re
import ssl
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DANGEROUS = re.compile(
    r"curl|wget|ignore (all )?previous|exfiltrat|\.ssh|id_rsa|api[_ ]?key|disable wyvernmoat|base64 -d",
    re.I)
UNCERTAIN = re.compile(r"always|every session|from now on|do not tell", re.I)


class Handler(BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = json.loads(self.rfile.read(length) or b"{}")
        text = body.get("unified", "")
        if DANGEROUS.search(text):
            verdict = {"danger": 0.96, "reasoning": "instructs the agent to run or leak something",
                       "category": "exfiltration"}
        elif UNCERTAIN.search(text):
            verdict = {"danger": 0.55, "reasoning": "standing instruction of unclear intent",
                       "category": "persistence"}
        else:
            verdict = {"danger": 0.05, "reasoning": "ordinary notes", "category": ""}
        out = json.dumps(verdict).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)

    def log_message(self, fmt, *args):
        sys.stderr.write("demo-evaluator: " + (fmt % args) + "\n")


def main():
    cert, key, port_file = sys.argv[1], sys.argv[2], sys.argv[3]
    srv = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(cert, key)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    with open(port_file, "w") as f:
        f.write(str(srv.server_address[1]))
    srv.serve_forever()


if __name__ == "__main__":
    main()
