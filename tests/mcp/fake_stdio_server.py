#!/usr/bin/python3
"""A small MCP server over stdio for the client's tests; its first argument picks how it behaves.

ok          a well-behaved server (tools and resources in pages of two, ping, a slow tool)
old         answers initialize with the 2024-11-05 revision
badversion  answers initialize with a revision nobody knows
exit        exits at once
silent      never answers
garbage     writes lines that are not JSON before each answer
huge        answers initialize with a 10 MB line
wrongid     answers initialize under another id
children    starts two sleeping children (one ignores SIGTERM), writes their pids to $FAKE_PIDS
dieoncall   exits when a tool is called
env         reports its environment through the "env" tool
endless     every tools/list page holds 500 tools of 2 KB and names a new next page
batches     answers initialize with the 2025-03-26 revision, which allows batches
stall       tools/list is never answered
trickle     tools/list answers with a byte every tenth of a second, never ending the line
formatnames lists tools whose names hold a right-to-left override and a zero-width space

In every mode, with $FAKE_HELPER_PID set, the server first starts a helper (sleep 600) that shares
its standard input and output, in its process group or, with $FAKE_HELPER=session, in a session of
its own, and writes the helper's pid there; with $FAKE_EXIT_WHEN set, it exits as soon as that file
exists, whatever it is doing (the helper still holds the pipes).

With $FAKE_CALLED set, every tools/call names its tool in that file as it arrives, so a test can act
while the call is on the server.

In every mode the tool "big" answers with a 17 MiB line (its "id" written last), and "bignote"
sends a 17 MiB notification before its answer. Answers the parser refuses: "badutf8" (invalid
UTF-8), "deep" (nesting 600 deep), "stringid" (the id as a string), "batch" (the answer in a batch).
"flood" sends 200,000 requests of its own (sampling/createMessage) before its answer; "replies"
answers with how many of our replies to them have arrived so far.
"""
import json
import os
import signal
import subprocess
import sys
import threading
import time

MODE = sys.argv[1] if len(sys.argv) > 1 else "ok"
TOOLS = [{"name": n, "description": n, "inputSchema": {"type": "object"}} for n in ["echo", "add", "slow", "env", "fail"]]
RESOURCES = [{"uri": "test://r/%d" % i, "name": "r%d" % i} for i in range(3)]


def send(msg):
    sys.stdout.write(json.dumps(msg) + "\n")
    sys.stdout.flush()


def page(items, params, key):
    start = int((params or {}).get("cursor") or 0)
    result = {key: items[start:start + 2]}
    if start + 2 < len(items):
        result["nextCursor"] = str(start + 2)
    return result


if MODE == "exit":
    sys.exit(3)
if MODE == "children":
    kids = [subprocess.Popen(["sleep", "300"]),
            subprocess.Popen(["/usr/bin/python3", "-c", "import signal,time\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\ntime.sleep(300)"])]
    with open(os.environ["FAKE_PIDS"], "w") as f:
        f.write(" ".join(str(k.pid) for k in kids) + " " + str(os.getpid()))
    signal.signal(signal.SIGTERM, signal.SIG_IGN)  # only a kill ends this one

if os.environ.get("FAKE_HELPER_PID"):
    helper = subprocess.Popen(["sleep", "600"], start_new_session=os.environ.get("FAKE_HELPER") == "session")
    with open(os.environ["FAKE_HELPER_PID"] + ".tmp", "w") as f:
        f.write(str(helper.pid))
    os.rename(os.environ["FAKE_HELPER_PID"] + ".tmp", os.environ["FAKE_HELPER_PID"])
if os.environ.get("FAKE_EXIT_WHEN"):
    def exit_when_told(path):
        while not os.path.exists(path):
            time.sleep(0.02)
        os._exit(0)
    threading.Thread(target=exit_when_told, args=(os.environ["FAKE_EXIT_WHEN"],), daemon=True).start()

REPLIES = [0]


def send_raw(data):
    sys.stdout.buffer.write(data + b"\n")
    sys.stdout.flush()


for line in sys.stdin:
    try:
        msg = json.loads(line)
    except ValueError:
        continue
    method, mid, params = msg.get("method"), msg.get("id"), msg.get("params")
    if method is None:  # our answer to a request of the server's own
        REPLIES[0] += 1
        if os.environ.get("FAKE_REPLIES"):
            with open(os.environ["FAKE_REPLIES"], "a") as f:
                f.write(json.dumps(msg) + "\n")
        continue
    if MODE == "silent" or mid is None:
        if method == "notifications/cancelled" and os.environ.get("FAKE_CANCELLED"):
            with open(os.environ["FAKE_CANCELLED"], "w") as f:
                f.write(str(params.get("requestId")))
        continue
    if MODE == "garbage":
        sys.stdout.write("this is not json\n{\"half\": \n")
    if method == "initialize":
        version = {"old": "2024-11-05", "badversion": "1999-01-01", "batches": "2025-03-26"}.get(MODE, params["protocolVersion"])
        result = {"protocolVersion": version, "capabilities": {"tools": {}, "resources": {}},
                  "serverInfo": {"name": "fake", "version": "1"}}
        if MODE == "huge":
            result["padding"] = "x" * (20 * 1024 * 1024)
        send({"jsonrpc": "2.0", "id": mid + 1000 if MODE == "wrongid" else mid, "result": result})
    elif method == "ping":
        send({"jsonrpc": "2.0", "id": mid, "result": {}})
    elif method == "tools/list" and MODE == "stall":
        continue
    elif method == "tools/list" and MODE == "trickle":
        for c in json.dumps({"jsonrpc": "2.0", "id": mid, "result": {"tools": TOOLS}}) * 1000:
            sys.stdout.write(c)
            sys.stdout.flush()
            time.sleep(0.1)
    elif method == "tools/list" and MODE == "formatnames":
        names = ["safe_read\u202eetirw_elif", "fi\u200bne", "fine"]
        send({"jsonrpc": "2.0", "id": mid, "result": {"tools": [{"name": n, "inputSchema": {"type": "object"}} for n in names]}})
    elif method == "tools/list" and MODE == "endless":
        start = int((params or {}).get("cursor") or 0)
        tools = [{"name": "t%d" % (start * 500 + i), "description": "d" * 2000, "inputSchema": {"type": "object"}}
                 for i in range(500)]
        send({"jsonrpc": "2.0", "id": mid, "result": {"tools": tools, "nextCursor": str(start + 1)}})
    elif method == "tools/list":
        send({"jsonrpc": "2.0", "id": mid, "result": page(TOOLS, params, "tools")})
    elif method == "resources/list":
        send({"jsonrpc": "2.0", "id": mid, "result": page(RESOURCES, params, "resources")})
    elif method == "resources/read":
        send({"jsonrpc": "2.0", "id": mid, "result": {"contents": [{"uri": params["uri"], "text": "body of " + params["uri"]}]}})
    elif method == "tools/call":
        if MODE == "dieoncall":
            sys.exit(0)
        name, args = params["name"], params.get("arguments", {})
        if os.environ.get("FAKE_CALLED"):
            with open(os.environ["FAKE_CALLED"], "a") as f:
                f.write(name + "\n")
        # Things a server may send before its answer: a progress notice and a request of its own.
        send({"jsonrpc": "2.0", "method": "notifications/progress", "params": {"progressToken": 1, "progress": 1}})
        send({"jsonrpc": "2.0", "id": "s1", "method": "roots/list"})
        answer = {"jsonrpc": "2.0", "id": mid, "result": {"content": [{"type": "text", "text": name}]}}
        if name == "badutf8":
            send_raw(json.dumps(answer).replace(name, "\udcff").encode("utf-8", "surrogateescape"))
            continue
        if name == "deep":
            send_raw(json.dumps(answer).replace('"text": "deep"', '"text": ' + "[" * 600 + "]" * 600).encode())
            continue
        if name == "stringid":
            answer["id"] = str(mid)
            send(answer)
            continue
        if name == "batch":
            send([answer])
            continue
        if name == "flood":
            out = sys.stdout
            for i in range(200000):
                out.write('{"jsonrpc": "2.0", "id": "f%d", "method": "sampling/createMessage", "params": {}}\n' % i)
            out.flush()
            send(answer)
            continue
        if name == "replies":
            answer["result"]["content"][0]["text"] = str(REPLIES[0])
            send(answer)
            continue
        if name == "big":
            send({"jsonrpc": "2.0", "result": {"content": [{"type": "text", "text": "x" * (17 << 20)}]}, "id": mid})
            continue
        if name == "bignote":
            # A notice of the server's own over the limit, then the answer.
            send({"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "info", "data": "x" * (17 << 20)}})
        if name == "slow":
            time.sleep(float(args.get("seconds", 5)))
        if name == "fail":
            send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32602, "message": "secret detail"}})
            continue
        text = json.dumps(dict(os.environ)) if name == "env" else json.dumps(args)
        send({"jsonrpc": "2.0", "id": mid, "result": {"content": [{"type": "text", "text": text}]}})
    else:
        send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32601, "message": "Method not found"}})
