#!/usr/bin/env python3
"""Runs the README's tour as written, against the build: the fenced blocks of its section
"A tour against the stand-in cloud", each headed by a comment that says where it goes:

  # terminal 1                   the stand-in cloud's terminal (the build line is skipped:
                                 the test runs against the build it was given)
  # terminal 2                   one shell for every such block, in order
  # typed into the stand-in cloud  lines for the stand-in cloud's standard input

Between blocks it waits as a person would (for the program to answer, for the job to run),
and checks what the tour says: the pairing answers {"ok":true}, the job runs and its last
event is "cancelled", `teskaron status` shows it, the program ends on `kill %1`.

  readme_tour.py <source folder>
"""
import json
import os
import re
import shutil
import subprocess
import sys
import threading
import time
import urllib.request

SECTION = "## A tour against the stand-in cloud"
LIMIT = 30  # seconds for any one wait; only keeps a broken build from hanging


def fail(text):
    print("ReadmeTour: " + text, file=sys.stderr, flush=True)
    sys.exit(1)


def tour_blocks(readme):
    text = open(readme, encoding="utf-8").read()
    start = text.find(SECTION)
    if start < 0:
        fail("the README has no section " + SECTION)
    end = text.find("\n## ", start + len(SECTION))
    section = text[start:end if end >= 0 else len(text)]
    blocks = []
    for body in re.findall(r"```sh\n(.*?)```", section, re.S):
        lines = body.rstrip("\n").split("\n")
        where = lines[0].strip()
        if not where.startswith("# "):
            fail("a tour block does not say where it goes: " + lines[0])
        blocks.append((where[2:], [l for l in lines[1:] if l.strip()]))
    return blocks


class Output:
    """The lines a process writes, gathered on a thread."""

    def __init__(self, stream):
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def wait_for(self, predicate, what, since=0):
        deadline = time.time() + LIMIT
        while time.time() < deadline:
            with self.lock:
                for i in range(since, len(self.lines)):
                    if predicate(self.lines[i]):
                        return i
            time.sleep(0.05)
        with self.lock:
            shown = "\n".join(self.lines[-40:])
        fail("waited in vain for " + what + "; the last lines:\n" + shown)

    def count(self):
        with self.lock:
            return len(self.lines)

    def text(self, since=0):
        with self.lock:
            return "\n".join(self.lines[since:])


def main():
    source = os.path.abspath(sys.argv[1])
    os.chdir(source)
    blocks = tour_blocks("README.md")
    kinds = [k for k, _ in blocks]
    for needed in ("terminal 1", "terminal 2", "typed into the stand-in cloud"):
        if needed not in kinds:
            fail("the tour has no block for " + needed)

    env = dict(os.environ)
    # As a person's shell has them: no test port (the README's commands name 8791).
    for name in ("TESKARON_LOG", "DBUS_SESSION_BUS_ADDRESS", "TESKARON_TEST_DAEMON_PORT"):
        env.pop(name, None)
    cloud = None
    shell = None
    tour_home = None
    job_id = None
    spawn_log_existed = os.path.exists("/tmp/spawn-log")
    try:
        # Terminal 1: the stand-in cloud, the block's last line.
        cloud_lines = [l for l in dict(blocks)["terminal 1"] if not l.startswith("./scripts/build")]
        if len(cloud_lines) != 1:
            fail("terminal 1 should start the stand-in cloud and nothing else: " + repr(cloud_lines))
        cloud = subprocess.Popen(["bash", "-c", "exec " + cloud_lines[0]], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
        cloud_out = Output(cloud.stdout)
        cloud_out.wait_for(lambda l: l.startswith("stand-in cloud on "), "the stand-in cloud")

        # Terminal 2: one shell; each line goes in as typed, each block ends with a marker.
        shell = subprocess.Popen(["bash", "--noprofile", "--norc"], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
        shell_out = Output(shell.stdout)
        marker = 0

        def in_terminal_2(lines):
            nonlocal marker
            results = []
            for line in lines:
                marker += 1
                since = shell_out.count()
                shell.stdin.write(line + "\n")
                # On a line of its own, also after output without a final line break.
                shell.stdin.write("printf '\\n__tour_%d__ %%s\\n' \"$?\"\n" % marker)
                shell.stdin.flush()
                tag = "__tour_%d__ " % marker
                end = shell_out.wait_for(lambda l: l.startswith(tag), "the end of: " + line, since)
                with shell_out.lock:
                    status = int(shell_out.lines[end][len(tag):])
                    text = "\n".join(l for l in shell_out.lines[since:end])
                results.append((line, status, text))
            return results

        def health():
            try:
                with urllib.request.urlopen("http://127.0.0.1:8791/health", timeout=1) as r:
                    return json.loads(r.read())
            except Exception:
                return None

        step = 0
        for where, lines in blocks:
            if where == "terminal 1":
                continue
            step += 1
            if where == "typed into the stand-in cloud":
                for line in lines:
                    # Typed once the device's connection is there, as a person who waits
                    # for the pairing to take would.
                    deadline = time.time() + LIMIT
                    while True:
                        since = cloud_out.count()
                        cloud.stdin.write(line + "\n")
                        cloud.stdin.flush()
                        i = cloud_out.wait_for(lambda l: l.startswith("job ") or l.startswith("no open connection"),
                                               "the stand-in's answer to: " + line, since)
                        with cloud_out.lock:
                            answer = cloud_out.lines[i]
                        if answer.startswith("job "):
                            job_id = answer.split()[1]
                            break
                        if time.time() > deadline:
                            fail("the device never connected to the stand-in cloud")
                        time.sleep(0.5)
                    cloud_out.wait_for(lambda l: job_id in l and '"status":"running"' in l, "the job running")
                continue
            results = in_terminal_2(lines)
            for line, status, text in results:
                if line.endswith("--headless &"):
                    deadline = time.time() + LIMIT
                    while health() is None:
                        if time.time() > deadline:
                            fail("the program never answered /health")
                        time.sleep(0.1)
                elif line.startswith("curl ") and "/pair" in line:
                    if '{"ok":true}' not in text:
                        fail("the pairing did not answer {\"ok\":true}: " + text)
                elif status != 0 and not line.startswith("kill "):
                    fail("`%s` exited with %d:\n%s" % (line, status, text))
                elif line.endswith("teskaron status") and job_id:
                    print(text, flush=True)
                    # The table names a job by the first characters of its id.
                    if job_id[:8] not in text:
                        fail("`teskaron status` does not show the job " + job_id + ":\n" + text)
                elif line.endswith("teskaron pause"):
                    cloud_out.wait_for(lambda l: job_id in l and '"status":"cancelled"' in l,
                                       "the job's last event, cancelled")
            if any(line.startswith("kill %1") for line, _, _ in results):
                deadline = time.time() + LIMIT
                while health() is not None:
                    if time.time() > deadline:
                        fail("the program did not end on kill %1")
                    time.sleep(0.1)
        if job_id is None:
            fail("the tour sent no job")
        # What the last `teskaron status` showed: the job, cancelled.
        statuses = [l for l in shell_out.text().split("\n") if job_id[:8] in l]
        if not any("cancelled" in l for l in statuses):
            fail("no `teskaron status` showed the job cancelled:\n" + "\n".join(statuses))
        results = in_terminal_2(["echo \"$HOME\""])
        tour_home = results[0][2].strip()
        print("ReadmeTour: the tour ran as written (job %s)" % job_id, flush=True)
    finally:
        if shell:
            try:
                shell.stdin.write("kill %1 2>/dev/null; wait\nexit\n")
                shell.stdin.flush()
                shell.wait(timeout=10)
            except Exception:
                shell.kill()
        if cloud:
            try:
                cloud.stdin.write("quit\n")
                cloud.stdin.flush()
                cloud.wait(timeout=10)
            except Exception:
                cloud.kill()
        # What the tour left: its home folder, the stand-in claude's files in /tmp.
        if tour_home and tour_home.startswith("/tmp/") and os.path.isdir(tour_home):
            shutil.rmtree(tour_home, ignore_errors=True)
        if job_id:
            for name in ("prompt-" + job_id, "pid-" + job_id):
                try:
                    os.remove(os.path.join("/tmp", name))
                except OSError:
                    pass
        if not spawn_log_existed:
            try:
                os.remove("/tmp/spawn-log")
            except OSError:
                pass


if __name__ == "__main__":
    main()
