// The settings page of the desktop window. It reaches the program only through
// window.teskaron.invoke(name, args), which answers with a value or rejects with the
// program's error text; every error text received is shown to the user.
"use strict";

const $ = (id) => document.getElementById(id);

const CLIENTS = [
  { id: "claude", name: "Claude Code", connectable: true },
  { id: "codex", name: "Codex", connectable: true },
  { id: "hermes", name: "Hermes", connectable: false },
];

const state = { status: null, folder: null };

function showError(text) {
  const box = document.createElement("div");
  box.className = "error";
  const msg = document.createElement("span");
  msg.textContent = String(text);
  const close = document.createElement("button");
  close.type = "button";
  close.textContent = "×";
  close.title = "닫기";
  close.addEventListener("click", () => box.remove());
  box.append(msg, close);
  $("errors").append(box);
}

async function call(name, args) {
  if (!window.teskaron || typeof window.teskaron.invoke !== "function") {
    const text = "Teskaron 앱 안에서 열어야 합니다.";
    showError(text);
    throw text;
  }
  try {
    return await window.teskaron.invoke(name, args || {});
  } catch (e) {
    showError(typeof e === "string" ? e : (e && e.message) || String(e));
    throw e;
  }
}

// Runs an action with its button disabled, so a double click does not send it twice.
async function busy(button, action) {
  button.disabled = true;
  try {
    await action();
  } catch (_) {
    // already shown
  } finally {
    button.disabled = false;
    updateEnableButton();
  }
}

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

function renderStatus(s) {
  state.status = s;
  $("device-loading").hidden = true;
  $("device-facts").hidden = false;
  $("running").textContent = s.running ? "실행 중" : "멈춤";
  $("install-id").textContent = s.install_id || "없음";
  $("port").textContent = String(s.port);
  // Once paired, what the device does comes first; before, how to pair it.
  document.body.classList.toggle("paired", Array.isArray(s.workspaces) && s.workspaces.length > 0);
  if (document.activeElement !== $("device-name")) $("device-name").value = s.device_name || "";

  const list = $("workspaces");
  list.replaceChildren();
  for (const [id, name] of s.workspaces) {
    const li = el("li");
    const text = el("div", "grow");
    text.append(el("div", "", name), el("div", "id", id));
    li.append(text);
    if (id === s.default_workspace_id) li.append(el("span", "badge default", "기본"));
    const remove = el("button", "danger", "제거");
    remove.type = "button";
    remove.addEventListener("click", () => {
      if (!window.confirm(`워크스페이스 "${name}"의 연결을 이 기기에서 제거할까요?`)) return;
      busy(remove, async () => {
        await call("daemon_remove_credential", { workspaceId: id });
        await refreshStatus();
      });
    });
    li.append(remove);
    list.append(li);
  }
  $("no-workspaces").hidden = s.workspaces.length > 0;

  const pending = $("pending-keys");
  pending.replaceChildren();
  for (const key of s.pending_folder_keys) {
    const li = el("li");
    li.append(el("code", "grow", key));
    const choice = s.pending_agent_choices[key];
    li.append(el("span", "badge", choice ? `에이전트: ${choice}` : "에이전트 선택 없음"));
    pending.append(li);
  }
  for (const [key, choice] of Object.entries(s.pending_agent_choices)) {
    if (s.pending_folder_keys.includes(key)) continue;
    const li = el("li");
    li.append(el("code", "grow", key), el("span", "badge", `에이전트: ${choice}`));
    pending.append(li);
  }
  $("no-pending").hidden = pending.children.length > 0;

  const select = $("folder-workspace");
  const previous = select.value;
  select.replaceChildren();
  const none = el("option", "", "지정하지 않음");
  none.value = "";
  select.append(none);
  for (const [id, name] of s.workspaces) {
    const o = el("option", "", name);
    o.value = id;
    select.append(o);
  }
  select.value = s.workspaces.some(([id]) => id === previous) ? previous : (s.default_workspace_id || "");
}

async function refreshStatus() {
  renderStatus(await call("daemon_status", {}));
}

function renderClients(d) {
  const list = $("client-list");
  list.replaceChildren();
  const installed = { claude: d.claude, codex: d.codex, hermes: d.hermes };
  const connected = { claude: d.claude_connected, codex: d.codex_connected, hermes: d.hermes_connected };
  for (const c of CLIENTS) {
    const li = el("li");
    const text = el("div", "grow");
    text.append(el("div", "", c.name));
    if (c.id === "hermes" && d.hermes_profiles.length > 0) {
      text.append(el("div", "id", `프로필: ${d.hermes_profiles.join(", ")}`));
    }
    li.append(text);
    if (!installed[c.id]) {
      li.append(el("span", "badge", "설치되지 않음"));
    } else if (connected[c.id]) {
      li.append(el("span", "badge ok", "연결됨"));
    } else {
      li.append(el("span", "badge", "연결 안 됨"));
    }
    if (c.connectable) {
      const button = el("button", "", connected[c.id] ? "다시 연결" : "연결");
      button.type = "button";
      button.disabled = !installed[c.id];
      button.addEventListener("click", () => busy(button, () => connectClient(c, li)));
      li.append(button);
    }
    list.append(li);
  }
}

async function connectClient(client, row) {
  const result = await call("connect_agent_mcp", { client: client.id });
  if (result.authorization_url) {
    const link = el("a", "auth", "브라우저에서 로그인을 마치세요");
    link.href = result.authorization_url;
    link.target = "_blank";
    link.rel = "noopener";
    row.querySelector(".grow").append(link);
  }
  await refreshClients();
}

async function refreshClients() {
  renderClients(await call("detect_agent_clients", {}));
}

function chosenClients() {
  return [...document.querySelectorAll("#folder-clients input:checked")].map((i) => i.value);
}

function updateEnableButton() {
  $("enable-folder").disabled = !state.folder || chosenClients().length === 0;
}

async function chooseFolder() {
  const folder = await call("dialog.open", { directory: true, title: "Teskaron을 사용할 폴더 선택" });
  if (typeof folder === "string") {
    state.folder = folder;
    $("folder-path").textContent = folder;
    $("folder-result").hidden = true;
  }
}

async function enableFolder() {
  const workspaceId = $("folder-workspace").value || null;
  const result = await call("enable_folder", { folder: state.folder, clients: chosenClients(), workspaceId });
  const box = $("folder-result");
  box.replaceChildren(el("div", "", `연결 식별자 ${result.connection_key}로 설정했습니다.`));
  for (const f of result.files) box.append(el("div", "path", f));
  box.hidden = false;
  await refreshStatus();
}

// ----- activity: what the service runs on this machine ---------------------------------
// The program tells the page of every change with a "teskaron:activity" event carrying the
// whole activity, and of each new entry of the record whose detail is open with a
// "teskaron:job_record" event; the page reads them itself only when it opens, when the
// window is focused and when a detail opens. Every text in them comes from elsewhere
// (prompts, folders, errors, what the agent wrote): textContent only.

const ACTIVE = new Set(["starting", "running", "waiting_for_approval"]);
const JOB_STATUS = {
  starting: "시작 중",
  running: "실행 중",
  waiting_for_approval: "승인 대기",
  succeeded: "완료",
  failed: "실패",
  cancelled: "취소됨",
  interrupted: "중단됨",
};
const CONNECTION_STATE = {
  connecting: "연결 중",
  connected: "연결됨",
  retrying: "다시 연결 대기",
  ended: "끝남",
};
const HANDOFF = {
  pending: "Claude Desktop 인계 대기",
  opening: "Claude Desktop으로 인계 중",
  opened: "Claude Desktop으로 인계함",
  failed: "Claude Desktop 인계 실패",
};
const RUNTIMES = { claude_code: "Claude Code", codex_app: "Codex" };
const FILTERS = {
  all: () => true,
  running: (j) => ACTIVE.has(j.status),
  failed: (j) => j.status === "failed",
};
const MAX_JOBS = 50;
// The detail shows this many entries at first, and again this many more on request; live
// entries beyond twice as many let go of the oldest.
const DETAIL_ENTRIES = 500;

// The word for a value the program sends; an unknown value is shown as it is.
const known = (table, value) => Object.prototype.hasOwnProperty.call(table, value);
const wordFor = (table, value) => (known(table, value) ? table[value] : String(value));

// A lower layer's error (a system's or a library's text) reads as a Korean sentence, ": "
// and the detail; the program's own Korean sentences are shown as they are.
const HANGUL = /[\u1100-\u11ff\u3130-\u318f\uac00-\ud7a3]/;
const sentence = (lead, text) => (HANGUL.test(String(text)) ? String(text) : `${lead}: ${text}`);
const CONNECTION_ERROR = "서비스와 연결하지 못했습니다";
const JOB_ERROR = "작업 중 오류가 났습니다";

const activity = { last: null, pausing: false, stopping: new Set(), clock: 0, filter: "all" };

// Made once: a formatter is costly to build, and a full list formats a hundred times.
const CLOCK = new Intl.DateTimeFormat("ko-KR", { hour: "2-digit", minute: "2-digit", second: "2-digit" });
const DATE_TIME = new Intl.DateTimeFormat("ko-KR", {
  month: "long", day: "numeric", hour: "2-digit", minute: "2-digit", second: "2-digit",
});
const clockTime = (ms) => CLOCK.format(new Date(ms));
const dateTime = (ms) => DATE_TIME.format(new Date(ms));

function duration(ms) {
  const s = Math.max(0, Math.floor(ms / 1000));
  if (s < 60) return `${s}초`;
  if (s < 3600) return `${Math.floor(s / 60)}분 ${s % 60}초`;
  return `${Math.floor(s / 3600)}시간 ${Math.floor((s % 3600) / 60)}분`;
}

function jobDuration(job) {
  const end = typeof job.ended_at === "number" ? job.ended_at : Date.now();
  return duration(end - job.started_at);
}

// The hand-off in words, where it means something: Claude Desktop is on this machine, or a
// hand-off was under way or done. Nothing otherwise.
function handoffWords(job, a) {
  const h = job.handoff_status;
  if (!h) return null;
  if (h === "opening" || h === "opened" || (a && a.claude_desktop)) return wordFor(HANDOFF, h);
  return null;
}

// How long a connection has been failing: "12분째 연결 안 됨".
function streakText(ms) {
  const minutes = Math.max(0, Math.floor(ms / 60000));
  if (minutes < 1) return "1분 미만 연결 안 됨";
  if (minutes < 60) return `${minutes}분째 연결 안 됨`;
  return `${Math.floor(minutes / 60)}시간 ${minutes % 60}분째 연결 안 됨`;
}

const failing = (c) => c.state === "retrying" || (c.state === "connecting" && !!c.last_error);

// The problems above the cards, a line each, with its action where there is one.
function renderProblems(list) {
  const box = $("problems");
  const items = (Array.isArray(list) ? list : []).map((p) => {
    const li = el("li", "problem-item");
    li.dataset.code = String(p.code || "");
    const text = el("div", "grow");
    text.append(el("div", "problem-message", String(p.message || "")));
    if (p.remedy) text.append(el("div", "problem-remedy", String(p.remedy)));
    if (typeof p.since === "number") text.append(el("div", "problem-since", `${dateTime(p.since)}부터`));
    li.append(text);
    if (p.action && p.action.label) {
      const button = el("button", "secondary problem-action", String(p.action.label));
      button.type = "button";
      button.addEventListener("click", () => busy(button, () => problemAction(p)));
      li.append(button);
    }
    return li;
  });
  box.replaceChildren(...items);
  box.hidden = items.length === 0;
}

async function problemAction(p) {
  if (p.action.id === "copy_address") {
    const value = String(p.action.value || "");
    try {
      await navigator.clipboard.writeText(value);
    } catch (_) {
      // The page's own copy, where the clipboard interface is not offered.
      const area = el("textarea");
      area.value = value;
      document.body.append(area);
      area.select();
      document.execCommand("copy");
      area.remove();
    }
    return;
  }
  await call("problem_action", { code: p.code, subject: p.subject || null });
}

function renderConnection(c) {
  const li = el("li", "connection");
  const text = el("div", "grow");
  text.append(el("span", "conn-label", c.label));
  const since = el("span", "id conn-since");
  since.textContent = failing(c) ? `${dateTime(c.since)}부터 · ${streakText(Date.now() - c.since)}` : `${dateTime(c.since)}부터`;
  text.append(since);
  if (c.last_error) {
    const error = el("span", "conn-error problem", sentence(CONNECTION_ERROR, c.last_error));
    error.title = error.textContent;
    text.append(error);
  }
  li.append(text);
  let word = wordFor(CONNECTION_STATE, c.state);
  if (c.state === "retrying" && typeof c.next_attempt === "number") {
    word += ` (${clockTime(c.next_attempt)}에 다시 시도)`;
  }
  const badge = el("span", "badge conn-state", word);
  if (known(CONNECTION_STATE, c.state)) badge.classList.add(`state-${c.state}`);
  li.append(badge);
  return li;
}

function jobErrorText(job) {
  let text = job.error ? sentence(JOB_ERROR, job.error) : "";
  if (job.error_code) text += job.error ? ` (${job.error_code})` : job.error_code;
  return text;
}

function renderJob(job, a) {
  const li = el("li", "job");
  li.dataset.sessionId = job.session_id;
  li.dataset.status = job.status;
  li.tabIndex = 0;
  li.title = "눌러서 이 작업의 기록 보기";

  const line = el("div", "job-line");
  const badge = el("span", "badge job-status", wordFor(JOB_STATUS, job.status));
  if (known(JOB_STATUS, job.status)) badge.classList.add(`status-${job.status}`);
  line.append(badge, el("span", "job-runtime", wordFor(RUNTIMES, job.runtime_kind)));
  const folder = el("code", "job-folder path", job.cwd);
  folder.title = job.cwd;
  line.append(folder);
  line.append(el("span", "job-started", dateTime(job.started_at)), el("span", "job-duration", jobDuration(job)));
  const handoff = handoffWords(job, a);
  if (handoff) line.append(el("span", "job-handoff", handoff));
  if (job.policy_rule) {
    const stopped = job.policy_rule === "max_run_minutes" || job.policy_rule === "max_silent_minutes";
    const word = stopped ? "시간 제한으로 중지" : "작업 허용 범위에서 거부";
    line.append(el("span", "badge job-rule status-failed", `${word}: ${wordFor(RULES, job.policy_rule)}`));
  }
  if (ACTIVE.has(job.status)) {
    const stopping = activity.stopping.has(job.session_id);
    const stop = el("button", "danger job-stop", stopping ? "중지 중…" : "중지");
    stop.type = "button";
    stop.disabled = stopping;
    stop.addEventListener("click", (e) => {
      e.stopPropagation();
      stopJob(job.session_id, stop);
    });
    line.append(stop);
  }
  li.append(line);

  const sub = el("div", "job-sub");
  if (job.outside_policy && ACTIVE.has(job.status)) {
    const note = el("span", "job-policy",
      `바뀐 작업 허용 범위에서는 시작되지 않을 작업입니다. 끝날 때까지 계속 실행됩니다: ${job.outside_policy}`);
    note.title = note.textContent;
    sub.append(note);
  }
  if (job.error || job.error_code) {
    const error = el("span", "job-error problem", jobErrorText(job));
    error.title = error.textContent;
    sub.append(error);
  }
  if (job.ended_by_words && job.ended_by !== "agent") sub.append(el("span", "job-ended-by", job.ended_by_words));
  if (job.label) sub.append(el("span", "job-label", job.label));
  // One line by its style (line breaks fold into spaces), the text itself unchanged.
  const prompt = el("span", "job-prompt", job.prompt || "");
  prompt.title = job.prompt || "";
  sub.append(prompt);
  li.append(sub);

  li.addEventListener("click", () => openDetail(job.session_id));
  li.addEventListener("keydown", (e) => {
    if (e.target === li && (e.key === "Enter" || e.key === " ")) {
      e.preventDefault();
      openDetail(job.session_id);
    }
  });
  return li;
}

// Keeps the durations of running jobs moving while there are any.
function tickDurations() {
  const running = activity.last ? activity.last.jobs.slice(0, MAX_JOBS).filter((j) => ACTIVE.has(j.status)) : [];
  if (detail.job && ACTIVE.has(detail.job.status)) $("detail-duration").textContent = jobDuration(detail.job);
  if (running.length === 0) {
    clearInterval(activity.clock);
    activity.clock = 0;
    return;
  }
  for (const job of running) {
    const row = [...$("jobs").children].find((li) => li.dataset.sessionId === job.session_id);
    const cell = row && row.querySelector(".job-duration");
    if (cell) cell.textContent = jobDuration(job);
  }
}

function renderJobs() {
  const a = activity.last;
  if (!a) return;
  const jobs = a.jobs.slice(0, MAX_JOBS);
  const shown = jobs.filter(FILTERS[activity.filter] || FILTERS.all);
  $("jobs").replaceChildren(...shown.map((j) => renderJob(j, a)));
  const none = $("no-jobs");
  none.hidden = shown.length > 0;
  none.textContent = jobs.length === 0 ? "아직 받은 작업이 없습니다."
    : activity.filter === "running" ? "실행 중인 작업이 없습니다." : "실패한 작업이 없습니다.";
  $("clear-finished").disabled = !a.jobs.some((j) => !ACTIVE.has(j.status));
}

function renderActivity(a) {
  if (!a || typeof a !== "object") return;
  if ("policy" in a || "policy_problem" in a) renderPolicy(a.policy || null, a.policy_problem || null);
  renderProblems(a.problems);
  a = { paused: !!a.paused, connections: a.connections || [], jobs: a.jobs || [], claude_desktop: !!a.claude_desktop };
  activity.last = a;
  $("activity-problem").hidden = true;

  const busy = a.jobs.some((j) => ACTIVE.has(j.status));
  const pause = $("pause-jobs");
  if (!activity.pausing) pause.checked = a.paused;
  const note = $("paused-note");
  note.hidden = !a.paused;
  note.textContent = busy ? "실행 중인 작업이 끝나면 멈춥니다. 그동안 새 작업은 받지 않습니다."
    : "일시 중지했습니다. 새 작업을 받지 않고 서비스와의 연결도 닫습니다.";
  $("stop-now").hidden = !busy;

  $("connections").replaceChildren(...a.connections.map(renderConnection));
  $("no-connections").hidden = a.connections.length > 0;

  // A stop asked for is done once its job no longer runs.
  for (const id of [...activity.stopping]) {
    if (!a.jobs.some((j) => j.session_id === id && ACTIVE.has(j.status))) activity.stopping.delete(id);
  }
  renderJobs();
  followDetailJob(a);

  if (busy) {
    if (!activity.clock) activity.clock = setInterval(tickDurations, 1000);
  } else {
    tickDurations();
  }
}

async function refreshActivity() {
  if (!window.teskaron || typeof window.teskaron.invoke !== "function") return;
  try {
    const a = await window.teskaron.invoke("runner_activity", {});
    renderActivity(a);
    if (a && typeof a.focus_job === "string") focusJob(a.focus_job);
  } catch (e) {
    // Shown in the section itself: the rest of the page works without it.
    const problem = $("activity-problem");
    problem.textContent = `활동을 불러오지 못했습니다: ${typeof e === "string" ? e : String(e)}`;
    problem.hidden = false;
  }
}

async function stopJob(sessionId, button) {
  activity.stopping.add(sessionId);
  button.disabled = true;
  button.textContent = "중지 중…";
  try {
    await call("runner_cancel_job", { sessionId });
  } catch (_) {
    // shown; the button can be used again
    activity.stopping.delete(sessionId);
    button.disabled = false;
    button.textContent = "중지";
  }
}

async function setPaused(e) {
  const pause = e.currentTarget;
  const wanted = pause.checked;
  activity.pausing = true;
  pause.disabled = true;
  try {
    await call("runner_set_paused", { paused: wanted });
    $("paused-note").hidden = !wanted;
  } catch (_) {
    pause.checked = activity.last ? activity.last.paused : !wanted;
  } finally {
    activity.pausing = false;
    pause.disabled = false;
  }
}

// "지금 중지": the pause, and the running job cancelled now.
async function stopNow(e) {
  const button = e.currentTarget;
  button.disabled = true;
  try {
    await call("runner_set_paused", { paused: true, now: true });
    $("pause-jobs").checked = true;
  } catch (_) {
    // shown
  } finally {
    button.disabled = false;
  }
}

function setFilter(name) {
  activity.filter = known(FILTERS, name) ? name : "all";
  for (const b of document.querySelectorAll("#activity .filter")) {
    b.setAttribute("aria-pressed", String(b.dataset.filter === activity.filter));
  }
  renderJobs();
}

function askClear() {
  const finished = activity.last ? activity.last.jobs.filter((j) => !ACTIVE.has(j.status)).length : 0;
  $("clear-question").textContent =
    `끝난 작업 ${finished}개의 기록을 이 기기에서 지울까요? 실행 중인 작업은 남습니다. 지운 기록은 되살릴 수 없습니다.`;
  $("clear-confirm").hidden = false;
  $("clear-no").focus();
}

async function clearFinished(e) {
  const button = e.currentTarget;
  button.disabled = true;
  try {
    await call("runner_clear_finished", {});
    $("clear-confirm").hidden = true;
    await refreshActivity();
  } catch (_) {
    // shown; the question stays for another try
  } finally {
    button.disabled = false;
  }
}

// ----- one job's detail -------------------------------------------------------------------

const detail = {
  id: null,        // the job shown, or null
  job: null,       // its state as last shown
  seq: 0,          // the record's last line shown (live entries continue after it)
  count: DETAIL_ENTRIES,
  loading: false,
  early: [],       // live entries that came before the record was read
  generation: 0,   // each opening and reading; older answers are let go
};

function renderEntry(e) {
  const li = el("li", `entry kind-${known(ENTRY_KINDS, e.kind) ? e.kind : "note"}`);
  li.append(el("span", "entry-time", typeof e.at === "number" && e.at > 0 ? clockTime(e.at) : ""));
  li.append(el("span", "entry-text", String(e.text === undefined ? "" : e.text)));
  return li;
}
const ENTRY_KINDS = { message: 1, tool: 1, result: 1, status: 1, handoff: 1, final: 1, error: 1, ended: 1, omitted: 1, note: 1 };

function atBottom(box) {
  return box.scrollHeight - box.scrollTop - box.clientHeight < 24;
}

function renderDetailJob(d) {
  const job = d.job || {};
  detail.job = job;
  const status = $("detail-status");
  status.className = "badge";
  status.textContent = wordFor(JOB_STATUS, job.status);
  if (known(JOB_STATUS, job.status)) status.classList.add(`status-${job.status}`);
  $("detail-runtime").textContent = wordFor(RUNTIMES, job.runtime_kind);
  $("detail-folder").textContent = job.cwd || "";
  $("detail-started").textContent = typeof job.started_at === "number" ? dateTime(job.started_at) : "";
  $("detail-duration").textContent = typeof job.started_at === "number"
    ? jobDuration(job) + (ACTIVE.has(job.status) ? " (실행 중)" : "") : "";
  $("detail-ended-by").textContent = d.ended_by_words || (ACTIVE.has(job.status) ? "아직 실행 중입니다" : "");
  const handoff = handoffWords(job, activity.last);
  $("detail-handoff").textContent = handoff || "";
  $("detail-handoff").hidden = !handoff;
  $("detail-handoff-label").hidden = !handoff;
  $("detail-session").textContent = job.session_id || "";
  $("detail-prompt").textContent = job.prompt || "";
  const error = jobErrorText(job);
  $("detail-error").textContent = error;
  $("detail-error-box").hidden = !error;
  const final = typeof job.final_message === "string" ? job.final_message : "";
  $("detail-final").textContent = final;
  $("detail-final-box").hidden = !final;
  const stop = $("detail-stop");
  stop.hidden = !ACTIVE.has(job.status);
  stop.disabled = activity.stopping.has(job.session_id);
  stop.textContent = stop.disabled ? "중지 중…" : "중지";
  const problem = $("detail-record-problem");
  problem.textContent = d.record_error || "";
  problem.hidden = !d.record_error;
}

// Adds live entries after what is shown; a long run lets go of its oldest entries.
function appendEntries(entries) {
  const list = $("detail-entries");
  const box = document.querySelector("#job-detail .detail-box");
  const follow = atBottom(box);
  const fresh = entries.filter((e) => typeof e.seq === "number" && e.seq > detail.seq);
  if (fresh.length === 0) return;
  detail.seq = fresh[fresh.length - 1].seq;
  const items = fresh.map(renderEntry);
  list.append(...items);
  if (list.children.length > 2 * DETAIL_ENTRIES) {
    while (list.children.length > DETAIL_ENTRIES) list.firstChild.remove();
    detail.count = DETAIL_ENTRIES;
    $("detail-more").hidden = false;
  }
  if (follow) box.scrollTop = box.scrollHeight;
}

async function loadDetail(count, keepPlace) {
  const id = detail.id;
  const generation = ++detail.generation;
  detail.loading = true;
  detail.early = [];
  $("detail-loading").hidden = $("detail-entries").children.length > 0;
  let d;
  try {
    d = await call("runner_job_detail", { sessionId: id, count });
  } catch (_) {
    if (generation === detail.generation) {
      detail.loading = false;
      $("detail-loading").hidden = true;
    }
    return;
  }
  if (generation !== detail.generation || detail.id !== id) return;
  const box = document.querySelector("#job-detail .detail-box");
  const fromBottom = box.scrollHeight - box.scrollTop;
  detail.count = count;
  detail.seq = typeof d.seq === "number" ? d.seq : 0;
  renderDetailJob(d);
  $("detail-entries").replaceChildren(...(d.entries || []).map(renderEntry));
  $("detail-more").hidden = !d.more;
  $("detail-loading").hidden = true;
  detail.loading = false;
  const early = detail.early;
  detail.early = [];
  appendEntries(early);
  // Older entries come in above: what was in view stays in view. The first opening shows
  // the newest entries.
  box.scrollTop = keepPlace ? box.scrollHeight - fromBottom : box.scrollHeight;
}

async function openDetail(sessionId) {
  detail.id = sessionId;
  detail.job = null;
  detail.seq = 0;
  $("detail-entries").replaceChildren();
  $("detail-more").hidden = true;
  $("detail-record-problem").hidden = true;
  const job = activity.last && activity.last.jobs.find((j) => j.session_id === sessionId);
  renderDetailJob({ job: job || { session_id: sessionId }, ended_by_words: job && job.ended_by_words });
  $("job-detail").hidden = false;
  $("detail-close").focus();
  try {
    // Watched first: what the record gets while it is read comes as live entries.
    await call("runner_watch_job", { sessionId });
  } catch (_) {
    // shown; the record is still read once
  }
  if (detail.id === sessionId) await loadDetail(DETAIL_ENTRIES, false);
}

function closeDetail() {
  if (detail.id === null) return;
  const id = detail.id;
  detail.id = null;
  detail.job = null;
  detail.generation++;
  $("job-detail").hidden = true;
  $("detail-entries").replaceChildren();
  call("runner_watch_job", { sessionId: null }).catch(() => {});
  const row = [...$("jobs").children].find((li) => li.dataset.sessionId === id);
  if (row) row.focus();
}

function onJobRecord(e) {
  const ev = e.detail;
  if (!ev || typeof ev !== "object" || ev.session_id !== detail.id || !Array.isArray(ev.entries)) return;
  if (detail.loading) {
    detail.early.push(...ev.entries);
  } else {
    appendEntries(ev.entries);
  }
}

// The detail's job as the activity shows it; its end brings its final message and who
// ended it, read once more.
function followDetailJob(a) {
  if (detail.id === null || !detail.job) return;
  const job = a.jobs.find((j) => j.session_id === detail.id);
  if (!job) return;
  const wasActive = ACTIVE.has(detail.job.status);
  if (wasActive && !ACTIVE.has(job.status)) {
    loadDetail(detail.count, true);
  } else if (job.status !== detail.job.status || job.handoff_status !== detail.job.handoff_status) {
    renderDetailJob({ job: { ...detail.job, ...job, prompt: detail.job.prompt, final_message: detail.job.final_message },
                      ended_by_words: job.ended_by_words, record_error: $("detail-record-problem").textContent || null });
  }
}

// ----- the job policy: limits on the service's jobs that it cannot widen -------------
// The policy arrives with the activity ("policy", "policy_problem"); the form shows it
// until the user changes something, and saving sends the whole policy.

const RULES = {
  agents: "허용하지 않은 에이전트",
  folders: "허용 범위 밖의 폴더",
  max_jobs: "동시에 실행할 작업 수",
  one_job_per_folder: "한 폴더에 작업 하나",
  max_run_minutes: "작업 시간 제한",
  max_silent_minutes: "응답 없는 시간 제한",
  policy_file: "허용 범위 파일을 읽을 수 없음",
};
const POLICY_NUMBERS = [
  ["policy-max-jobs", "max_jobs", "동시에 실행할 작업 수"],
  ["policy-max-run", "max_run_minutes", "작업 시간 제한"],
  ["policy-max-silent", "max_silent_minutes", "응답 없는 시간 제한"],
];
const policyForm = { listed: [], edited: false, saving: false };

function renderPolicyFolders() {
  const list = $("policy-folder-list");
  list.replaceChildren(...policyForm.listed.map((folder) => {
    const li = el("li");
    li.append(el("code", "grow path policy-folder", folder));
    const forget = el("button", "danger policy-forget", "빼기");
    forget.type = "button";
    forget.addEventListener("click", () => {
      policyForm.listed = policyForm.listed.filter((f) => f !== folder);
      policyEdited();
      renderPolicyFolders();
    });
    li.append(forget);
    return li;
  }));
  $("policy-no-folders").hidden = policyForm.listed.length > 0;
  const scope = document.querySelector('input[name="policy-folders"]:checked');
  $("policy-listed").hidden = !scope || scope.value !== "listed";
}

function renderPolicy(policy, problem) {
  const note = $("policy-problem");
  note.textContent = problem ? `작업 허용 범위 파일을 읽을 수 없어 모든 작업을 거부하고 있습니다: ${problem}` : "";
  note.hidden = !problem;
  // What the user is changing stays until it is saved.
  if (!policy || policyForm.edited || policyForm.saving) return;
  for (const radio of document.querySelectorAll('input[name="policy-folders"]')) {
    radio.checked = radio.value === policy.folders;
  }
  policyForm.listed = Array.isArray(policy.listed_folders) ? [...policy.listed_folders] : [];
  const agents = policy.agents || {};
  $("policy-claude").checked = agents.claude_code !== false;
  $("policy-codex").checked = agents.codex_app !== false;
  $("policy-one-per-folder").checked = !!policy.one_job_per_folder;
  for (const [id, key] of POLICY_NUMBERS) {
    $(id).value = typeof policy[key] === "number" ? String(policy[key]) : "";
  }
  renderPolicyFolders();
}

function policyEdited() {
  policyForm.edited = true;
  $("policy-saved").hidden = true;
}

// The policy the form shows; throws the text to show when a number is not one.
function policyFromForm() {
  const scope = document.querySelector('input[name="policy-folders"]:checked');
  const policy = {
    agents: { claude_code: $("policy-claude").checked, codex_app: $("policy-codex").checked },
    folders: scope ? scope.value : "any",
    listed_folders: [...policyForm.listed],
    one_job_per_folder: $("policy-one-per-folder").checked,
  };
  for (const [id, key, name] of POLICY_NUMBERS) {
    const text = $(id).value.trim();
    if (text === "") {
      policy[key] = null;
      continue;
    }
    const n = Number(text);
    if (!/^\d+$/.test(text) || !Number.isSafeInteger(n) || n < 1 || n > 1000000) {
      throw `${name}은 1부터 1000000까지의 정수로 적거나 비워 두세요.`;
    }
    policy[key] = n;
  }
  return policy;
}

async function savePolicy(e) {
  e.preventDefault();
  let policy;
  try {
    policy = policyFromForm();
  } catch (text) {
    showError(text);
    return;
  }
  const button = $("policy-save");
  button.disabled = true;
  policyForm.saving = true;
  try {
    const kept = await call("runner_set_policy", { policy });
    policyForm.edited = false;
    policyForm.saving = false;
    renderPolicy(kept, null);
    $("policy-saved").hidden = false;
  } catch (_) {
    // shown; the form keeps what the user wrote
  } finally {
    policyForm.saving = false;
    button.disabled = false;
  }
}

async function addPolicyFolder() {
  const folder = await call("dialog.open", { directory: true, title: "작업을 허용할 폴더 선택" });
  if (typeof folder !== "string" || policyForm.listed.includes(folder)) return;
  policyForm.listed.push(folder);
  policyEdited();
  renderPolicyFolders();
}

// The notification switches: each change is kept at once.
function renderNotificationSettings(s) {
  if (!s || typeof s !== "object") return;
  $("notify-enabled").checked = !!s.enabled;
  $("notify-job-ends").checked = !!s.job_ends;
  $("notify-problems").checked = !!s.problems;
  $("notify-job-ends").disabled = !s.enabled;
  $("notify-problems").disabled = !s.enabled;
}

async function refreshNotificationSettings() {
  if (!window.teskaron || typeof window.teskaron.invoke !== "function") return;
  try {
    renderNotificationSettings(await window.teskaron.invoke("notification_settings", {}));
  } catch (_) {
    // the switches stay as they are
  }
}

async function setNotificationSettings() {
  const wanted = {
    enabled: $("notify-enabled").checked,
    jobEnds: $("notify-job-ends").checked,
    problems: $("notify-problems").checked,
  };
  try {
    await call("set_notification_settings", wanted);
  } catch (_) {
    // shown
  }
  await refreshNotificationSettings();
}

// A notification's "자세히": the job's row comes into view, marked for a moment, and its
// detail opens.
function focusJob(sessionId) {
  if (!sessionId) return;
  const row = [...$("jobs").children].find((li) => li.dataset.sessionId === sessionId);
  if (row) {
    row.scrollIntoView({ block: "center" });
    row.classList.add("focused");
    setTimeout(() => row.classList.remove("focused"), 3000);
  }
  openDetail(sessionId);
}

async function loadBuildSettings() {
  try {
    const r = await fetch("build-settings.json");
    if (!r.ok) return;
    const s = await r.json();
    if (s.web_app_origin) $("open-web-app").href = s.web_app_origin;
    if (s.version) $("version").textContent = `버전 ${s.version}`;
  } catch (_) {
    // served by the development server without the program's settings
  }
}

function start() {
  $("rename").addEventListener("submit", (e) => {
    e.preventDefault();
    const button = e.submitter || $("rename").querySelector("button");
    busy(button, async () => {
      await call("daemon_set_device_name", { deviceName: $("device-name").value });
      $("device-name").blur();
      await refreshStatus();
    });
  });
  $("refresh-clients").addEventListener("click", (e) => busy(e.currentTarget, refreshClients));
  $("choose-folder").addEventListener("click", (e) => busy(e.currentTarget, chooseFolder));
  $("enable-folder").addEventListener("click", (e) => busy(e.currentTarget, enableFolder));
  for (const box of document.querySelectorAll("#folder-clients input")) {
    box.addEventListener("change", updateEnableButton);
  }
  $("pause-jobs").addEventListener("change", setPaused);
  $("stop-now").addEventListener("click", stopNow);
  for (const b of document.querySelectorAll("#activity .filter")) {
    b.addEventListener("click", () => setFilter(b.dataset.filter));
  }
  $("clear-finished").addEventListener("click", askClear);
  $("clear-no").addEventListener("click", () => { $("clear-confirm").hidden = true; });
  $("clear-yes").addEventListener("click", clearFinished);
  $("detail-close").addEventListener("click", closeDetail);
  $("job-detail").addEventListener("click", (e) => { if (e.target === $("job-detail")) closeDetail(); });
  document.addEventListener("keydown", (e) => { if (e.key === "Escape" && detail.id !== null) closeDetail(); });
  $("detail-more").addEventListener("click", () => loadDetail(
    $("detail-entries").children.length + DETAIL_ENTRIES, true));
  $("detail-open-folder").addEventListener("click", (e) => busy(e.currentTarget,
    () => call("runner_open_job_folder", { sessionId: detail.id })));
  $("detail-stop").addEventListener("click", (e) => { if (detail.id) stopJob(detail.id, e.currentTarget); });
  $("policy-form").addEventListener("submit", savePolicy);
  $("policy-form").addEventListener("input", policyEdited);
  $("policy-form").addEventListener("change", () => {
    policyEdited();
    renderPolicyFolders();
  });
  $("policy-add-folder").addEventListener("click", (e) => busy(e.currentTarget, addPolicyFolder));
  window.addEventListener("teskaron:activity", (e) => renderActivity(e.detail));
  window.addEventListener("teskaron:job_record", onJobRecord);
  window.addEventListener("teskaron:focus_job", (e) => focusJob(e.detail && e.detail.session_id));
  for (const id of ["notify-enabled", "notify-job-ends", "notify-problems"]) {
    $(id).addEventListener("change", setNotificationSettings);
  }
  // Pairing happens in the browser; come back here and the state is fresh.
  window.addEventListener("focus", () => {
    refreshStatus().catch(() => {});
    refreshActivity();
  });
  loadBuildSettings();
  refreshStatus().catch(() => {});
  refreshClients().catch(() => {});
  refreshActivity();
  refreshNotificationSettings();
}

start();
