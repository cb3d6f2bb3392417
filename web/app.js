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
  // Pairing happens in the browser; come back here and the state is fresh.
  window.addEventListener("focus", () => refreshStatus().catch(() => {}));
  loadBuildSettings();
  refreshStatus().catch(() => {});
  refreshClients().catch(() => {});
}

start();
