"""An RFC 3161 time-stamp server on loopback for the signing check: `openssl ts -reply` answers
each request with the time-stamping key that CONFIG names, in its default section or, for a
request to /SECTION, in that one. Writes the port it listens on to PORT_FILE once it listens,
then serves until it is stopped.

    time_stamp_server.py CONFIG PORT_FILE
"""

import http.server
import os
import re
import subprocess
import sys


class TimeStampHandler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        query = self.rfile.read(int(self.headers["Content-Length"]))
        section = self.path.strip("/")
        if not re.fullmatch("[a-z_]*", section):
            self.send_error(404)
            return
        reply = subprocess.run(
            ["openssl", "ts", "-reply", "-config", sys.argv[1],
             *(["-section", section] if section else []),
             "-queryfile", "/dev/stdin", "-out", "/dev/stdout"],
            input=query, capture_output=True, check=False)
        if reply.returncode != 0:
            self.send_error(500, reply.stderr.decode(errors="replace"))
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply.stdout)))
        self.end_headers()
        self.wfile.write(reply.stdout)

    def log_message(self, *arguments):
        pass  # the check prints what matters


server = http.server.HTTPServer(("127.0.0.1", 0), TimeStampHandler)
with open(sys.argv[2] + ".partial", "w") as port_file:
    port_file.write(str(server.server_address[1]))
os.rename(sys.argv[2] + ".partial", sys.argv[2])  # whole, or not there yet
server.serve_forever()
