#!/usr/bin/python3
"""A stand-in model-server program for the process tests: the MLX server (started as
"python -m mlx_lm.server ...") or a llama-server that never finishes loading.

It records its arguments as JSON to $QV_FAKE_ARGV_FILE, listens on 127.0.0.1 at the --port
argument, and answers:
  GET /health        $QV_FAKE_HEALTH (default {"status":"ok"}), status $QV_FAKE_HEALTH_STATUS
  GET /v1/models     {"object":"list","data":[{"id":"fake-model"}]}
  POST anything      a one-word chat completion; each body is appended to $QV_FAKE_POSTS_FILE
Given --api-key-file, as llama-server is, everything but /health wants that key as a bearer
token and answers 401 without it.
"""
import json
import os
import sys
from http.server import BaseHTTPRequestHandler, HTTPServer


def arg_after(flag, default=None):
    args = sys.argv[1:]
    return args[args.index(flag) + 1] if flag in args and args.index(flag) + 1 < len(args) else default


def expected_key():
    path = arg_after("--api-key-file")
    if not path:
        return None
    with open(path) as f:
        return f.read().strip()


KEY = expected_key()


class Handler(BaseHTTPRequestHandler):
    def authorized(self):
        if KEY is None or self.headers.get("Authorization") == "Bearer " + KEY:
            return True
        self.reply(401, '{"error":{"code":401,"message":"Invalid API Key"}}')
        return False

    def reply(self, status, body):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/health":
            self.reply(int(os.environ.get("QV_FAKE_HEALTH_STATUS", "200")),
                       os.environ.get("QV_FAKE_HEALTH", '{"status":"ok"}'))
        elif not self.authorized():
            return
        elif self.path == "/v1/models":
            self.reply(200, '{"object":"list","data":[{"id":"fake-model"}]}')
        else:
            self.reply(404, '{"error":"not found"}')

    def do_POST(self):
        if not self.authorized():
            return
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
        posts = os.environ.get("QV_FAKE_POSTS_FILE")
        if posts:
            with open(posts, "a") as f:
                f.write(body.replace("\n", " ") + "\n")
        self.reply(200, json.dumps({"choices": [{"message": {"role": "assistant", "content": "ok"}}],
                                    "usage": {"completion_tokens": 1}}))

    def log_message(self, *args):
        pass


def main():
    argv_file = os.environ.get("QV_FAKE_ARGV_FILE")
    if argv_file:
        with open(argv_file, "w") as f:
            json.dump(sys.argv[1:], f)
    HTTPServer(("127.0.0.1", int(arg_after("--port", "8787"))), Handler).serve_forever()


if __name__ == "__main__":
    main()
