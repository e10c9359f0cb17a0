#!/usr/bin/env python3
"""Dispatch a prompt to an agent tool through a running `orv serve` and print its events.

usage: dispatch.py PROMPT [AGENT_KIND] [PROJECT_FOLDER]

Standard library only: it speaks WebSocket to /v1/ws with the node's local token,
registers the folder as a project, dispatches the prompt, prints the run's events,
asks you when the tool wants an approval, and ends when the run is done.
"""
import base64, json, os, socket, struct, sys

prompt = sys.argv[1]
agent = sys.argv[2] if len(sys.argv) > 2 else "claude"
folder = os.path.abspath(sys.argv[3] if len(sys.argv) > 3 else ".")
home = os.environ.get("ORV_HOME") or os.path.expanduser("~/.orv")
addr = json.load(open(os.path.join(home, "runtime.json")))["addr"]
token = base64.b64encode(open(os.path.join(home, "local.token"), "rb").read()).decode()
host, port = addr.rsplit(":", 1)

sock = socket.create_connection((host, int(port)))
key = base64.b64encode(os.urandom(16)).decode()
sock.sendall((f"GET /v1/ws HTTP/1.1\r\nHost: {addr}\r\nUpgrade: websocket\r\n"
              f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
              f"Sec-WebSocket-Version: 13\r\nAuthorization: Bearer {token}\r\n"
              f"Origin: http://localhost\r\n\r\n").encode())
rd = sock.makefile("rb")
status = rd.readline()
while rd.readline() not in (b"\r\n", b""):
    pass
if b" 101 " not in status:
    sys.exit("handshake refused: " + status.decode().strip())


def frame(opcode, data):
    mask, n = os.urandom(4), len(data)
    if n < 126:
        head = struct.pack("!BB", 0x80 | opcode, 0x80 | n)
    elif n < 65536:
        head = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, n)
    else:
        head = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, n)
    sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))


def receive():
    message = b""
    while True:
        b0, b1 = rd.read(2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack("!H", rd.read(2))[0]
        elif n == 127:
            n = struct.unpack("!Q", rd.read(8))[0]
        data, opcode = rd.read(n), b0 & 0x0F
        if opcode == 8:
            sys.exit("connection closed by the node")
        if opcode == 9:
            frame(10, data)  # answer a ping
        elif opcode in (0, 1):
            message += data
            if b0 & 0x80:
                return json.loads(message)


next_id, events = 0, []


def call(method, **params):
    global next_id
    next_id += 1
    frame(1, json.dumps({"jsonrpc": "2.0", "id": next_id, "method": method,
                         "params": params}).encode())
    while True:
        msg = receive()
        if msg.get("method") == "session.event":
            events.append(msg["params"])
        elif msg.get("id") == next_id:
            if "error" in msg:
                sys.exit(f"{method}: {msg['error']['message']}")
            return msg["result"]


call("session.subscribe")  # every session's events
project = call("workspace.projects.add", root_path=folder)
run = call("bot.dispatch", project_id=project["id"], agent_kind=agent, prompt=prompt)
sid = run["session"]["id"]
print("session", sid)
while True:
    ev = events.pop(0) if events else receive().get("params")
    if not ev or ev["session_id"] != sid:
        continue
    kind, payload = ev["kind"], ev["payload"]
    print(f"[{ev['seq']}] {kind}: {json.dumps(payload)[:200]}")
    if kind == "hitl_request" and payload.get("wait") and payload.get("hitl_id"):
        answer = input(f"approve {payload.get('title')!r}? [y/N] ").strip().lower()
        call("hitl.respond", id=payload["hitl_id"],
             decision="approve" if answer in ("y", "yes") else "reject", note="")
    if kind in ("done", "error"):
        break
s = call("session.get", id=sid)["session"]
print("status", s["status"], "cost_cents", s["cost_cents"])
