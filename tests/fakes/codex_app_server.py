"""Stand-in for `codex app-server` in tests (started by tests/fakes/codex).

Reads line-delimited JSON on standard input and appends every line it receives, byte for
byte with its line feed, to `app-server-received` in the working folder; writes its
process id to `app-server-pid` there, and creates `app-server-eof` there when its input
has closed. What it answers is a scenario:

  TESKARON_FAKE_CODEX_SCENARIO (environment), else the file `codex-scenario` in the
  working folder, else "signed-in".

A configuration write of mcp_servers.teskaron is also stored in fake-mcp/codex.url, where
the stand-in's "mcp" subcommands (fake_mcp.sh) read it.

A scenario is either the name of a preset below or a JSON object (a script):

  {"defaults": true,           # start from the "signed-in" handlers (false: none)
   "preset": "<name>",         # or start from another preset's handlers
   "start": [actions],          # run once before reading
   "on": {"<method>": [actions]},  # run when a message with that method arrives
                                   # ({"sequence": [[...], [...]]}: the n-th list for
                                   # the n-th such message, the last one repeating)
   "eof": [actions]}            # run at end of input (then exit 0)

Actions:
  "<text>"                   a line written as is, with $ID replaced by the request's id
                              (as JSON) and a line feed appended
  {"result": <json>}          the response {"id": <id>, "result": <json>}
  {"hex": "<hex>"}            raw bytes, nothing appended
  {"sleep": <seconds>}
  {"later": <seconds>, "do": [actions]}   run in the background after a delay
  {"exit": <code>}
  {"agent_message": <bytes>}  an item/completed agentMessage whose text is that many "a"
  {"notifications": <count>}  that many small notifications of an unknown method
"""

import json
import os
import sys
import threading
import time

RECEIVED = "app-server-received"

THREAD = {"thread": {"id": "thread-1"}}
TURN = {"turn": {"id": "turn-1", "status": "inProgress"}}
AUTHORIZE = "https://app.teskaron.test/oauth/authorize?client_id=codex&state=s"

SIGNED_IN = {
    "initialize": [{"result": {"userAgent": "fake-codex/0.0"}}],
    "account/read": [{"result": {"account": {"type": "chatgpt", "email": "user@example.com"},
                                 "requiresOpenaiAuth": True}}],
    "account/login/start": [
        {"result": {"type": "chatgptDeviceCode", "verificationUrl": "https://auth.example/device",
                    "userCode": "ABCD-1234", "loginId": "login-1"}},
        '{"method":"account/login/completed","params":{"error":null,"loginId":"login-1","success":true}}',
    ],
    "thread/start": [{"result": THREAD},
                     '{"method":"thread/started","params":{"thread":{"id":"thread-1"}}}'],
    "turn/start": [
        {"result": TURN},
        '{"method":"turn/started","params":{"turn":{"id":"turn-1"}}}',
        '{"method":"item/completed","params":{"item":{"text":"작업 중","type":"reasoning"}}}',
        '{"method":"item/completed","params":{"item":{"text":"완료했습니다.","type":"agentMessage"}}}',
        '{"method":"turn/completed","params":{"turn":{"id":"turn-1","status":"completed"}}}',
    ],
    "turn/interrupt": [
        {"result": {}},
        '{"method":"turn/completed","params":{"turn":{"id":"turn-1","status":"interrupted"}}}',
    ],
    "config/value/write": [{"result": {"status": "ok"}}],
    "config/mcpServer/reload": [{"result": {}}],
    "mcpServer/oauth/login": [
        {"result": {"authorizationUrl": AUTHORIZE}},
        {"later": 0.3, "do": [
            '{"method":"mcpServer/oauthLogin/completed","params":{"name":"teskaron","success":true}}']},
    ],
}


def preset(**changes):
    handlers = dict(SIGNED_IN)
    handlers.update(changes)
    return handlers


PRESETS = {
    "signed-in": SIGNED_IN,
    "device-code": preset(**{
        "account/read": [{"result": {"account": None, "requiresOpenaiAuth": True}}]}),
    # The turn is started but never ends until the input closes.
    "long-turn": preset(**{"turn/start": [
        {"result": TURN}, '{"method":"turn/started","params":{"turn":{"id":"turn-1"}}}']}),
    # The turn start is never answered.
    "no-turn-answer": preset(**{"turn/start": []}),
    # Waits for the device-code sign-in that never completes.
    "sign-in-pending": preset(**{
        "account/read": [{"result": {"account": None, "requiresOpenaiAuth": True}}],
        "account/login/start": [{"result": {"loginId": "login-1", "userCode": "ABCD-1234",
                                            "verificationUrl": "https://auth.example/device"}}]}),
    "exit-before-turn-completes": preset(**{"turn/start": [
        {"result": TURN}, '{"method":"turn/started","params":{"turn":{"id":"turn-1"}}}',
        {"exit": 0}]}),
    "never-answer": {},
    # Sign-in preparation: the sign-in completes only when the input closes.
    "oauth-no-completion": preset(**{
        "mcpServer/oauth/login": [{"result": {"authorizationUrl": AUTHORIZE}}]}),
}

out_lock = threading.Lock()


def write(data):
    with out_lock:
        try:
            sys.stdout.buffer.write(data)
            sys.stdout.buffer.flush()
        except (BrokenPipeError, ValueError):
            os._exit(0)


def run(actions, request_id):
    id_text = json.dumps(request_id, ensure_ascii=False)
    for action in actions:
        if isinstance(action, str):
            write((action.replace("$ID", id_text) + "\n").encode())
        elif "result" in action:
            line = json.dumps({"id": request_id, "result": action["result"]},
                              ensure_ascii=False, separators=(",", ":"))
            write((line + "\n").encode())
        elif "hex" in action:
            write(bytes.fromhex(action["hex"]))
        elif "sleep" in action:
            time.sleep(action["sleep"])
        elif "later" in action:
            def later(delay=action["later"], then=action["do"]):
                time.sleep(delay)
                run(then, request_id)
            threading.Thread(target=later, daemon=True).start()
        elif "exit" in action:
            with out_lock:
                sys.stdout.buffer.flush()
                os._exit(action["exit"])
        elif "agent_message" in action:
            text = "a" * action["agent_message"]
            write(('{"method":"item/completed","params":{"item":{"text":"' + text +
                   '","type":"agentMessage"}}}\n').encode())
        elif "notifications" in action:
            line = b'{"method":"fake/progress","params":{"n":1,"text":"progress of the turn"}}\n'
            write(line * action["notifications"])
        else:
            raise ValueError("unknown action: %r" % (action,))


def side_effects(message):
    """What the real app-server changes besides answering: a configuration write of the
    "teskaron" server is kept where the stand-in's "mcp" subcommands read it
    (fake-mcp/codex.url, see fake_mcp.sh)."""
    params = message.get("params")
    if message["method"] == "config/value/write" and isinstance(params, dict) and \
            params.get("keyPath") == "mcp_servers.teskaron":
        url = (params.get("value") or {}).get("url")
        if isinstance(url, str):
            os.makedirs("fake-mcp", exist_ok=True)
            with open("fake-mcp/codex.url", "w") as f:
                f.write(url)


def load_scenario():
    text = os.environ.get("TESKARON_FAKE_CODEX_SCENARIO")
    if text is None and os.path.exists("codex-scenario"):
        with open("codex-scenario", encoding="utf-8") as f:
            text = f.read().strip()
    text = text or "signed-in"
    if not text.startswith("{"):
        return {"on": PRESETS[text]}
    script = json.loads(text)
    base = PRESETS[script.get("preset", "signed-in")] if script.get("defaults", True) else {}
    handlers = dict(base)
    handlers.update(script.get("on", {}))
    return {"on": handlers, "start": script.get("start", []), "eof": script.get("eof", [])}


def main():
    with open("app-server-pid", "w") as f:
        f.write("%d\n" % os.getpid())
    scenario = load_scenario()
    received = open(RECEIVED, "ab")
    calls = {}
    run(scenario.get("start", []), None)
    for line in sys.stdin.buffer:
        received.write(line if line.endswith(b"\n") else line + b"\n")
        received.flush()
        try:
            message = json.loads(line)
        except ValueError:
            continue
        if not isinstance(message, dict) or not isinstance(message.get("method"), str):
            continue
        side_effects(message)
        handler = scenario["on"].get(message["method"], [])
        if isinstance(handler, dict):  # {"sequence": [[...], [...]]}: one per call, the last repeats
            steps = handler["sequence"]
            calls[message["method"]] = calls.get(message["method"], 0) + 1
            handler = steps[min(calls[message["method"]], len(steps)) - 1]
        run(handler, message.get("id"))
    open("app-server-eof", "w").close()
    run(scenario.get("eof", []), None)
    with out_lock:
        sys.stdout.buffer.flush()
        os._exit(0)


if __name__ == "__main__":
    main()
