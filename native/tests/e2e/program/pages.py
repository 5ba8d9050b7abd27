"""Web pages of the test's own on loopback (plain HTTP), for the viewer: each route answers
with a status, headers and a body; every request is kept, with its headers."""

import http.server
import threading
import urllib.parse


class Pages:
    def __init__(self, routes):
        self.routes = dict(routes)
        self.requests = []
        pages = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                path = urllib.parse.urlsplit(self.path).path
                pages.requests.append({"path": self.path, "headers": dict(self.headers.items())})
                status, headers, body = pages.routes.get(path, (404, {"Content-Type": "text/plain"}, b"Not found"))
                if callable(body):
                    body = body()
                if isinstance(body, str):
                    body = body.replace("{base}", pages.base).encode()
                self.send_response(status)
                for name, value in headers.items():
                    self.send_header(name, value.replace("{base}", pages.base).replace("{port}", str(pages.port)))
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                try:
                    self.wfile.write(body)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the page went on before the answer was read

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.base = f"http://127.0.0.1:{self.port}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def reports(self):
        """What pages sent to /report, in order (the query text, decoded)."""
        return [urllib.parse.unquote(urllib.parse.urlsplit(r["path"]).query)
                for r in list(self.requests) if r["path"].startswith("/report")]

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
