#!/usr/bin/env python3
"""A small MCP server on loopback that requires an OAuth sign-in, for the interop checks.

It serves the protected-resource and authorization-server metadata, dynamic client
registration, an authorization endpoint that approves at once (redirecting back with a
code), a token endpoint, and a minimal MCP endpoint that answers initialize and the
list requests for a valid bearer token. Usage: oauth_mcp_server.py PORT
"""
import json
import secrets
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PORT = int(sys.argv[1])
BASE = f"http://127.0.0.1:{PORT}"
TOKENS = set()
CODES = {}
LOCK = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("oauth-mcp: " + (fmt % args) + "\n")

    def send_json(self, status, value, headers=()):
        body = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        for name, val in headers:
            self.send_header(name, val)
        self.end_headers()
        self.wfile.write(body)

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def do_GET(self):
        url = urllib.parse.urlparse(self.path)
        if url.path.startswith("/.well-known/oauth-protected-resource"):
            return self.send_json(200, {"resource": BASE + "/mcp", "authorization_servers": [BASE],
                                        "bearer_methods_supported": ["header"]})
        if url.path.startswith("/.well-known/oauth-authorization-server") or \
                url.path.startswith("/.well-known/openid-configuration"):
            return self.send_json(200, {
                "issuer": BASE,
                "authorization_endpoint": BASE + "/authorize",
                "token_endpoint": BASE + "/token",
                "registration_endpoint": BASE + "/register",
                "response_types_supported": ["code"],
                "grant_types_supported": ["authorization_code", "refresh_token"],
                "code_challenge_methods_supported": ["S256"],
                "token_endpoint_auth_methods_supported": ["none", "client_secret_post"],
            })
        if url.path == "/authorize":
            q = urllib.parse.parse_qs(url.query)
            code = secrets.token_urlsafe(16)
            with LOCK:
                CODES[code] = True
            target = q["redirect_uri"][0]
            sep = "&" if "?" in target else "?"
            params = {"code": code}
            if "state" in q:
                params["state"] = q["state"][0]
            self.send_response(302)
            self.send_header("Location", target + sep + urllib.parse.urlencode(params))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if url.path == "/mcp":
            return self.send_json(405, {"error": "method not allowed"})
        self.send_json(404, {"error": "not found"})

    def do_DELETE(self):
        self.send_json(405, {"error": "method not allowed"})

    def do_POST(self):
        url = urllib.parse.urlparse(self.path)
        raw = self.body()
        if url.path == "/register":
            req = json.loads(raw or b"{}")
            req.update({"client_id": "client-" + secrets.token_hex(4), "token_endpoint_auth_method": "none"})
            return self.send_json(201, req)
        if url.path == "/token":
            form = urllib.parse.parse_qs(raw.decode())
            grant = form.get("grant_type", [""])[0]
            with LOCK:
                ok = grant == "refresh_token" or CODES.pop(form.get("code", [""])[0], False)
                token = secrets.token_urlsafe(24)
                if ok:
                    TOKENS.add(token)
            if not ok:
                return self.send_json(400, {"error": "invalid_grant"})
            return self.send_json(200, {"access_token": token, "token_type": "Bearer", "expires_in": 3600,
                                        "refresh_token": secrets.token_urlsafe(24)})
        if url.path == "/mcp":
            auth = self.headers.get("Authorization", "")
            with LOCK:
                valid = auth.startswith("Bearer ") and auth[7:] in TOKENS
            if not valid:
                meta = BASE + "/.well-known/oauth-protected-resource"
                return self.send_json(401, {"error": "unauthorized"},
                                      [("WWW-Authenticate", f'Bearer resource_metadata="{meta}"')])
            msg = json.loads(raw or b"{}")
            if "id" not in msg:
                self.send_response(202)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            method = msg.get("method")
            if method == "initialize":
                version = msg.get("params", {}).get("protocolVersion", "2025-06-18")
                result = {"protocolVersion": version, "capabilities": {"tools": {}},
                          "serverInfo": {"name": "interop-oauth-mcp", "version": "1.0.0"}}
            elif method == "tools/list":
                result = {"tools": []}
            elif method in ("resources/list", "prompts/list", "resources/templates/list"):
                key = method.split("/")[0] if method != "resources/templates/list" else "resourceTemplates"
                result = {key: []}
            else:
                result = {}
            return self.send_json(200, {"jsonrpc": "2.0", "id": msg["id"], "result": result})
        self.send_json(404, {"error": "not found"})


ThreadingHTTPServer(("127.0.0.1", PORT), Handler).serve_forever()
