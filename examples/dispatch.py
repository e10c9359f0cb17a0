#!/usr/bin/env python3
"""Dispatch a prompt to an agent tool through a running `orv serve` and print its events.

usage: dispatch.py PROMPT [AGENT_KIND] [PROJECT_FOLDER]

Standard library only: it speaks WebSocket to /v1/ws with the node's local token,
registers the folder as a project, dispatches the prompt, prints the run's events,
asks you when the tool wants an approval, and follows the run to its end: the
`done` event, or the session leaving "running" (an `error` event of a tool is
not the end of a run). The exit status is 0 only when the run completed and
every approval was answered by you: with standard input closed, an approval is
rejected (and said so) and the exit status is 1.
"""
import base64, json, os, select, signal, socket, struct, sys

if len(sys.argv) < 2:
    sys.exit(__doc__.strip().splitlines()[2])
prompt = sys.argv[1]
agent = sys.argv[2] if len(sys.argv) > 2 else "claude"
folder = os.path.abspath(sys.argv[3] if len(sys.argv) > 3 else ".")
signal.signal(signal.SIGINT, lambda *_: sys.exit("\ndispatch: interrupted"))
sys.stdout.reconfigure(line_buffering=True)  # each event shows as it arrives, also through a pipe
home = os.environ.get("ORV_HOME") or os.path.expanduser("~/.orv")
NO_NODE = f"dispatch: no orv node is running on {home} (start one with: orv serve)"
LIVE = ("running", "waiting_hitl")  # the run is still going
IDLE_CHECK = 5.0  # seconds without a message before the session's status is asked

# A node started by the desktop shell gets its token from the shell and writes
# no local.token: this client cannot reach it.
NO_TOKEN = (f"dispatch: no {os.path.join(home, 'local.token')}: a node started by the desktop shell "
            "cannot be reached from here; quit the shell and start one with: orv serve")
try:
    addr = json.load(open(os.path.join(home, "runtime.json")))["addr"]
    host, port = addr.rsplit(":", 1)
    port = int(port)
except (OSError, ValueError, KeyError):
    sys.exit(NO_NODE)
try:
    sock = socket.create_connection((host, port), timeout=10)
except OSError:
    sys.exit(NO_NODE)
try:
    token = base64.b64encode(open(os.path.join(home, "local.token"), "rb").read()).decode()
except OSError:
    sys.exit(NO_TOKEN)
sock.settimeout(None)
buf = bytearray()


def read(n):
    while len(buf) < n:
        chunk = sock.recv(65536)
        if not chunk:
            sys.exit("dispatch: connection closed by the node")
        buf.extend(chunk)
    out = bytes(buf[:n])
    del buf[:n]
    return out


def read_line():
    while b"\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            return b""
        buf.extend(chunk)
    line, _, rest = bytes(buf).partition(b"\r\n")
    buf[:] = rest
    return line + b"\r\n"


key = base64.b64encode(os.urandom(16)).decode()
try:
    sock.sendall((f"GET /v1/ws HTTP/1.1\r\nHost: {addr}\r\nUpgrade: websocket\r\n"
                  f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                  f"Sec-WebSocket-Version: 13\r\nAuthorization: Bearer {token}\r\n"
                  f"Origin: http://localhost\r\n\r\n").encode())
    status = read_line()
    while read_line() not in (b"\r\n", b""):
        pass
except OSError:
    sys.exit(NO_NODE)
if b" 101 " not in status:
    hint = " (the node's token is not the one in local.token: was it started by the desktop shell?)" \
        if b" 401 " in status else ""
    sys.exit("dispatch: handshake refused: " + (status.decode(errors="replace").strip() or "no answer") + hint)


def frame(opcode, data):
    mask, n = os.urandom(4), len(data)
    if n < 126:
        head = struct.pack("!BB", 0x80 | opcode, 0x80 | n)
    elif n < 65536:
        head = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, n)
    else:
        head = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, n)
    sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))


def receive(wait=None):
    """The next message; None when nothing arrived within wait seconds."""
    message = b""
    while True:
        if wait is not None and not buf and not message:
            if not select.select([sock], [], [], wait)[0]:
                return None
        b0, b1 = read(2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack("!H", read(2))[0]
        elif n == 127:
            n = struct.unpack("!Q", read(8))[0]
        data, opcode = read(n), b0 & 0x0F
        if opcode == 8:
            sys.exit("dispatch: connection closed by the node")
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
                sys.exit(f"dispatch: {method}: {msg['error']['message']}")
            return msg["result"]


call("session.subscribe")  # every session's events
project = call("workspace.projects.add", root_path=folder)
run = call("bot.dispatch", project_id=project["id"], agent_kind=agent, prompt=prompt)
sid = run["session"]["id"]
print("session", sid)
unanswered = False  # an approval was rejected because nobody could be asked


def interrupted(*_):
    sys.exit(f"\ndispatch: interrupted (session {sid})")


signal.signal(signal.SIGINT, interrupted)
while True:
    if events:
        ev = events.pop(0)
    else:
        msg = receive(IDLE_CHECK)
        if msg is None:  # quiet for a while: has the run ended without a done event?
            if call("session.get", id=sid)["session"]["status"] not in LIVE:
                break
            continue
        ev = msg.get("params") if msg.get("method") == "session.event" else None
    if not ev or ev.get("session_id") != sid:
        continue
    kind, payload = ev["kind"], ev["payload"]
    print(f"[{ev['seq']}] {kind}: {json.dumps(payload)[:200]}")
    if kind == "hitl_request" and payload.get("wait") and payload.get("hitl_id"):
        try:
            answer = input(f"approve {payload.get('title')!r}? [y/N] ").strip().lower()
        except EOFError:  # nobody to ask: refuse rather than leave the run waiting
            print(f"\ndispatch: standard input is closed: rejecting {payload.get('title')!r}",
                  file=sys.stderr)
            answer, unanswered = "", True
        call("hitl.respond", id=payload["hitl_id"],
             decision="approve" if answer in ("y", "yes") else "reject", note="")
    if kind == "done":
        break
    if kind == "error" and call("session.get", id=sid)["session"]["status"] not in LIVE:
        break
s = call("session.get", id=sid)["session"]
for _ in range(50):  # the status follows the done event closely
    if s["status"] not in LIVE:
        break
    receive(0.2)
    s = call("session.get", id=sid)["session"]
print("status", s["status"], "cost_cents", s["cost_cents"])
if unanswered:
    sys.exit("dispatch: an approval was rejected without asking you (standard input is closed)")
sys.exit(0 if s["status"] == "completed" else 1)
