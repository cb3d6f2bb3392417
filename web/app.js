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
// whole activity; the page reads it itself only when it opens and when the window is
// focused. Every text in it comes from elsewhere (prompts, folders, errors): textContent only.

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
const RUNTIMES = { claude_code: "Claude Code", codex_app: "Codex" };
const MAX_JOBS = 50;

// The word for a value the program sends; an unknown value is shown as it is.
const known = (table, value) => Object.prototype.hasOwnProperty.call(table, value);
const wordFor = (table, value) => (known(table, value) ? table[value] : String(value));

const activity = { last: null, pausing: false, stopping: new Set(), clock: 0 };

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

function renderConnection(c) {
  const li = el("li", "connection");
  const text = el("div", "grow");
  text.append(el("div", "conn-label", c.label));
  const since = el("div", "id");
  since.textContent = `${dateTime(c.since)}부터`;
  text.append(since);
  if (c.last_error) text.append(el("div", "conn-error problem", c.last_error));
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

function renderJob(job) {
  const li = el("li", "job");
  li.dataset.sessionId = job.session_id;
  li.dataset.status = job.status;
  const text = el("div", "grow");

  const head = el("div", "job-head");
  const badge = el("span", "badge job-status", wordFor(JOB_STATUS, job.status));
  if (known(JOB_STATUS, job.status)) badge.classList.add(`status-${job.status}`);
  head.append(badge, el("span", "job-runtime", wordFor(RUNTIMES, job.runtime_kind)));
  if (job.label) head.append(el("span", "job-label id", job.label));
  text.append(head);

  text.append(el("code", "job-folder path", job.cwd));
  if (job.prompt) text.append(el("div", "job-prompt", job.prompt));

  const when = el("div", "id");
  when.append(el("span", "job-started", dateTime(job.started_at)), document.createTextNode(" · "));
  when.append(el("span", "job-duration", jobDuration(job)));
  if (job.handoff_status) when.append(document.createTextNode(` · 인계: ${job.handoff_status}`));
  text.append(when);

  if (job.policy_rule) {
    const stopped = job.policy_rule === "max_run_minutes" || job.policy_rule === "max_silent_minutes";
    const word = stopped ? "시간 제한으로 중지" : "작업 허용 범위에서 거부";
    head.append(el("span", "badge job-rule status-failed", `${word}: ${wordFor(RULES, job.policy_rule)}`));
  }
  if (job.outside_policy && ACTIVE.has(job.status)) {
    text.append(el("div", "job-policy",
      `바뀐 작업 허용 범위에서는 시작되지 않을 작업입니다. 끝날 때까지 계속 실행됩니다: ${job.outside_policy}`));
  }
  if (job.error || job.error_code) {
    const error = el("div", "job-error problem", job.error || "");
    if (job.error_code) error.append(el("span", "job-error-code", job.error ? ` (${job.error_code})` : job.error_code));
    text.append(error);
  }
  li.append(text);

  if (ACTIVE.has(job.status)) {
    const stopping = activity.stopping.has(job.session_id);
    const stop = el("button", "danger job-stop", stopping ? "중지 중…" : "중지");
    stop.type = "button";
    stop.disabled = stopping;
    stop.addEventListener("click", () => stopJob(job.session_id, stop));
    li.append(stop);
  }
  return li;
}

// Keeps the durations of running jobs moving while there are any.
function tickDurations() {
  const running = activity.last ? activity.last.jobs.slice(0, MAX_JOBS).filter((j) => ACTIVE.has(j.status)) : [];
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

function renderActivity(a) {
  if (!a || typeof a !== "object") return;
  if ("policy" in a || "policy_problem" in a) renderPolicy(a.policy || null, a.policy_problem || null);
  a = { paused: !!a.paused, connections: a.connections || [], jobs: a.jobs || [] };
  activity.last = a;
  $("activity-problem").hidden = true;

  const pause = $("pause-jobs");
  if (!activity.pausing) pause.checked = a.paused;
  $("paused-note").hidden = !a.paused;

  $("connections").replaceChildren(...a.connections.map(renderConnection));
  $("no-connections").hidden = a.connections.length > 0;

  const jobs = a.jobs.slice(0, MAX_JOBS);
  // A stop asked for is done once its job no longer runs.
  for (const id of [...activity.stopping]) {
    if (!jobs.some((j) => j.session_id === id && ACTIVE.has(j.status))) activity.stopping.delete(id);
  }
  $("jobs").replaceChildren(...jobs.map(renderJob));
  $("no-jobs").hidden = jobs.length > 0;

  if (jobs.some((j) => ACTIVE.has(j.status))) {
    if (!activity.clock) activity.clock = setInterval(tickDurations, 1000);
  } else {
    tickDurations();
  }
}

async function refreshActivity() {
  if (!window.teskaron || typeof window.teskaron.invoke !== "function") return;
  try {
    renderActivity(await window.teskaron.invoke("runner_activity", {}));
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
  $("policy-form").addEventListener("submit", savePolicy);
  $("policy-form").addEventListener("input", policyEdited);
  $("policy-form").addEventListener("change", () => {
    policyEdited();
    renderPolicyFolders();
  });
  $("policy-add-folder").addEventListener("click", (e) => busy(e.currentTarget, addPolicyFolder));
  window.addEventListener("teskaron:activity", (e) => renderActivity(e.detail));
  // Pairing happens in the browser; come back here and the state is fresh.
  window.addEventListener("focus", () => {
    refreshStatus().catch(() => {});
    refreshActivity();
  });
  loadBuildSettings();
  refreshStatus().catch(() => {});
  refreshClients().catch(() => {});
  refreshActivity();
}

start();
