"""A small loopback HTTP server for answers the development peer cannot give: a body
that trickles in a byte at a time, a report that redirects in a loop, and a redirect
whose body never ends.

Routes are matched by path prefix; each route is a function that writes the whole
answer through the handler. Hits are counted per route.
"""

import http.server
import socketserver
import threading

from harness import LOOPBACK


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class HostileServer:
    def __init__(self):
        self.routes = []  # (method, prefix, function)
        self.hits = {}
        self.endless_bytes = 0  # of endless bodies, what got into the socket
        self.stopping = threading.Event()
        self._lock = threading.Lock()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                if length:
                    self.rfile.read(length)
                for method, prefix, fn in outer.routes:
                    if method == self.command and self.path.startswith(prefix):
                        with outer._lock:
                            outer.hits[prefix] = outer.hits.get(prefix, 0) + 1
                        try:
                            fn(self)
                        except (BrokenPipeError, ConnectionResetError):
                            pass
                        self.close_connection = True
                        return
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()

            do_GET = _serve
            do_POST = _serve

        self.server = _Server((LOOPBACK, 0), Handler)
        self.port = self.server.server_address[1]
        self.url = f"http://{LOOPBACK}:{self.port}"
        self._thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self._thread.start()

    def route(self, method, prefix, fn):
        self.routes.append((method, prefix, fn))

    def hit_count(self, prefix):
        with self._lock:
            return self.hits.get(prefix, 0)

    def endless_sent(self):
        with self._lock:
            return self.endless_bytes

    def close(self):
        self.stopping.set()
        self.server.shutdown()
        self.server.server_close()

    # Answers -------------------------------------------------------------------

    def trickle(self, status, body, seconds_per_byte, declared_length=None,
                content_type="application/json"):
        """Sends the headers at once, then the body one byte at a time. With a
        declared length beyond the body, the answer never completes: after the body
        the connection stays open, silent, until the client gives up."""

        def answer(h):
            h.send_response(status)
            h.send_header("Content-Type", content_type)
            h.send_header("Content-Length", str(declared_length or len(body)))
            h.end_headers()
            h.wfile.flush()
            for i in range(len(body)):
                if self.stopping.wait(seconds_per_byte):
                    return
                h.wfile.write(body[i:i + 1])
                h.wfile.flush()
            while declared_length and not self.stopping.wait(0.5):
                # Keep the connection open; the client's time limit must end it.
                pass

        return answer

    def redirect_to_self(self):
        def answer(h):
            h.send_response(302)
            h.send_header("Location", self.url + h.path)
            h.send_header("Content-Length", "0")
            h.end_headers()

        return answer

    def endless_redirect(self, location):
        """302 to `location`, with a chunked body that goes on until the client hangs
        up or the server closes."""

        def answer(h):
            h.send_response(302)
            h.send_header("Location", location)
            h.send_header("Transfer-Encoding", "chunked")
            h.end_headers()
            chunk = b"10000\r\n" + b"e" * 0x10000 + b"\r\n"
            while not self.stopping.is_set():
                h.wfile.write(chunk)
                with self._lock:
                    self.endless_bytes += 0x10000

        return answer

    def text(self, body):
        def answer(h):
            data = body.encode()
            h.send_response(200)
            h.send_header("Content-Type", "text/plain")
            h.send_header("Content-Length", str(len(data)))
            h.end_headers()
            h.wfile.write(data)

        return answer
