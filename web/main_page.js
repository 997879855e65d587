// The main window: sign-in, settings, microphones, recording, live
// transcript, upload queue, permissions, updates and support.
//
// Every text from outside (names, titles, transcript, settings values,
// error texts) is set with textContent or as an attribute value, never as
// markup.
import { WEB_APP_HOST } from "/deployment.js";
import { emit, invoke, listen, log } from "/ipc.js";
import { diskNotice, recordingMicrophone } from "/toolbar_controls.js";

const LOG_ERROR = 5;
// The web application's sign-in page, opened in the browser (the page itself
// fetches nothing from there). Its host is a deployment setting, written
// into /deployment.js by the build.
const SIGN_IN_URL = `https:${"//"}${WEB_APP_HOST}/analytics/signin?redirectTo=palvren%3A%2F%2Fauth%2Fcallback`;
const LEVEL_POLL_MS = 100;
const MAX_TRANSCRIPT_LINES = 200;
const STEPS = ["audioPermissions", "analyticsOptIn", "calendar"];

function el(tag, attributes = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) {
    if (value === undefined || value === null || value === false) continue;
    node.setAttribute(name, value === true ? "" : String(value));
  }
  for (const child of children) {
    if (child === undefined || child === null) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

function button(id, label, run) {
  const node = el("button", { id, type: "button" }, label);
  node.addEventListener("click", () => run(node));
  return node;
}

function section(id, title, ...children) {
  return el("section", { id, class: "card" }, el("h2", {}, title), ...children);
}

// Shows the outcome of a command in the section's status line.
function status(id) {
  const line = el("p", { id, class: "status", role: "status" });
  return {
    node: line,
    ok(text) {
      line.classList.remove("error");
      line.textContent = text;
    },
    fail(error) {
      line.classList.add("error");
      line.textContent = error && error.message ? error.message : String(error);
    },
  };
}

async function call(command, args, line) {
  try {
    return await invoke(command, args);
  } catch (error) {
    if (line) line.fail(error);
    log(LOG_ERROR, `${command} failed: ${error.message}`, "main_page.js");
    throw error;
  }
}

function quiet(promise) {
  return promise.catch(() => undefined);
}

// ---- sign-in -------------------------------------------------------------------
function accountSection() {
  const state = el("p", { id: "auth-state", "data-signed-in": "false" }, "…");
  const user = el("p", { id: "auth-user" });
  const host = el("p", { id: "api-host", class: "muted" });
  const online = el("span", { id: "online-status", class: "badge" }, "…");
  const line = status("account-status");
  const callback = el("input", { id: "callback-url", type: "url", placeholder: "palvren://auth/callback?…" });
  let lastUserId = null;

  async function refreshExtras() {
    const present = await quiet(invoke("cmd_is_user_context_present"));
    user.dataset.present = present ? "true" : "false";
    const backend = await quiet(invoke("cmd_get_backend_provided_api_host"));
    host.textContent = backend ? `Backend: ${backend}` : "";
  }
  function render(auth) {
    const signedIn = Boolean(auth && auth.is_authenticated);
    state.dataset.signedIn = signedIn ? "true" : "false";
    state.textContent = signedIn ? "Signed in" : "Signed out";
    const current = auth && auth.current_user;
    user.textContent = current ? String(current.email || current.name || current.id || "") : "";
    const id = current && current.id !== undefined && current.id !== null ? String(current.id) : null;
    if (id !== lastUserId) {
      lastUserId = id;
      quiet(invoke("set_sentry_user", { userId: id }));
      onUserChanged(id);
    }
    signIn.hidden = signedIn;
    signOut.hidden = !signedIn;
    refreshExtras();
  }
  const signIn = button("sign-in", "Sign in", () =>
    call("plugin:opener|open_url", { url: SIGN_IN_URL }, line).then(() => line.ok("Continue in your browser.")),
  );
  signIn.dataset.url = SIGN_IN_URL;
  const signOut = button("sign-out", "Sign out", () => call("logout", {}, line).then(() => line.ok("Signed out.")));
  // The callback is declined when no sign-in was started here and the user
  // did not confirm it; the reply is the same, the state tells.
  const complete = button("complete-callback", "Complete sign-in", () =>
    call("handle_auth_callback", { callbackUrl: callback.value.trim() }, line)
      .then(() => call("get_auth_state", {}, line))
      .then((auth) => {
        if (auth && auth.is_authenticated) {
          line.ok("Sign-in completed.");
        } else {
          line.fail("The sign-in was not confirmed.");
        }
      }),
  );
  const check = button("check-connectivity", "Check connection", () =>
    call("cmd_check_connectivity", {}, line).then(renderOnline),
  );
  function renderOnline(isOnline) {
    online.textContent = isOnline ? "Online" : "Offline";
    online.dataset.online = isOnline ? "true" : "false";
  }

  listen("auth-state-changed", ({ payload }) => render(payload));
  listen("online-status-changed", ({ payload }) => renderOnline(payload === true));
  quiet(invoke("get_auth_state").then(render));
  return section("account", "Account", state, user, host, el("p", {}, online), el("div", { class: "row" }, signIn, signOut, check),
    el("details", {}, el("summary", {}, "Sign-in address"), el("div", { class: "row" }, callback, complete)), line.node);
}

// ---- onboarding ----------------------------------------------------------------
let onUserChanged = () => {};

function onboardingSection() {
  const line = status("onboarding-status");
  const list = el("ul", { id: "onboarding-steps" });
  let userId = null;

  function render(metadata) {
    list.replaceChildren();
    if (!metadata) return;
    const progress = metadata.onboardingProgress || {};
    const done = new Set(progress.completedSteps || []);
    const enabled = new Set(progress.enabledSteps || []);
    for (const step of STEPS) {
      const current = progress.currentStep === step;
      const item = el("li", { "data-step": step, class: current ? "current" : undefined },
        `${step}${done.has(step) ? " ✓" : ""}${enabled.has(step) ? "" : " (off)"} `);
      item.append(
        button(`step-current-${step}`, "Make current", () => change("set_current_onboarding_step", { step })),
        button(`step-complete-${step}`, "Complete", () => change("complete_onboarding_step", { step })),
      );
      list.append(item);
    }
    list.append(el("li", { id: "onboarding-complete" }, progress.isComplete ? "Onboarding complete" : "Onboarding open"));
  }
  function change(command, args = {}) {
    if (userId === null) return;
    return call(command, { userId, ...args }, line).then((metadata) => {
      render(metadata);
      line.ok("Saved.");
    });
  }
  onUserChanged = (id) => {
    const numeric = id !== null && /^\d+$/.test(id) ? Number(id) : null;
    userId = numeric;
    if (userId === null) return render(null);
    quiet(invoke("get_user_metadata", { userId }).then(render));
  };
  const enableAll = button("onboarding-enable-all", "Enable all steps", () => change("sync_enabled_steps", { enabledSteps: STEPS }));
  const reset = button("onboarding-reset", "Reset", () => change("reset_onboarding_progress"));
  const clear = button("onboarding-clear-current", "Clear current step", () => change("set_current_onboarding_step", { step: null }));
  const store = button("onboarding-store", "Store as is", async () => {
    if (userId === null) return;
    const metadata = await call("get_user_metadata", { userId }, line);
    await call("set_user_metadata", { metadata }, line);
    line.ok("Stored.");
  });
  return section("onboarding", "Getting started", list, el("div", { class: "row" }, enableAll, reset, clear, store), line.node);
}

// ---- settings ------------------------------------------------------------------
// The settings a person changes, in groups, each with its words and, where
// the value is a choice, its choices. What the application keeps for itself
// (repair flags, saved positions, the known meeting applications, the
// intended login item) is not shown.
const TIMING_CHOICES = [
  ["at_start", "When it starts"],
  ["fifteen_seconds_before", "15 seconds before"],
  ["one_minute_before", "1 minute before"],
  ["two_minutes_before", "2 minutes before"],
];
const BEHAVIOR_CHOICES = [
  ["foreground_main", "The main window"],
  ["foreground_toolbar", "The recording toolbar"],
];
const SETTING_GROUPS = [
  {
    id: "notifications",
    title: "Notifications",
    settings: [
      { key: "meeting_detected_notifications", label: "Notify me when a meeting is detected" },
      { key: "meeting_end_detected_notifications", label: "Notify me when a meeting seems to have ended" },
      { key: "report_ready_notifications", label: "Notify me when a meeting report is ready" },
      { key: "join_and_start_meeting_notifications", label: "Offer to join and record my calendar's meetings" },
      {
        key: "join_and_start_meeting_notifications_with_no_attendees",
        label: "Also for calendar events without other attendees",
      },
      { key: "join_and_start_meeting_notification_timing", label: "When to offer it", choices: TIMING_CHOICES },
      { key: "join_and_start_meeting_notification_behavior", label: "What comes forward", choices: BEHAVIOR_CHOICES },
    ],
  },
  {
    id: "recording",
    title: "Recording",
    settings: [
      { key: "save_recordings_to_computer", label: "Keep a copy of each recording on this computer" },
      { key: "recording_location", label: "Folder for the kept recordings", path: true },
      { key: "show_toolbar", label: "Show the recording toolbar", absent: true },
      { key: "display_sleep_enabled", label: "Let the display sleep while recording" },
    ],
  },
  {
    id: "startup",
    title: "Start-up",
    settings: [{ key: "autostart", label: "Open Palvren when I log in" }],
  },
];

function settingsSection() {
  const line = status("settings-status");
  const controls = new Map();
  const labels = new Map();

  function save(key, value) {
    call("set_app_setting", { key, value }, line).then(() => line.ok(`Saved: ${labels.get(key)}.`));
  }
  function row(setting) {
    const id = `setting-${setting.key}`;
    labels.set(setting.key, setting.label);
    let control;
    if (setting.choices) {
      control = el("select", { id, "data-key": setting.key });
      for (const [value, text] of setting.choices) control.append(el("option", { value }, text));
      control.addEventListener("change", () => save(setting.key, control.value));
    } else if (setting.path) {
      control = el("input", { id, type: "text", "data-key": setting.key, spellcheck: "false" });
      control.addEventListener("change", () => save(setting.key, control.value));
    } else {
      control = el("input", { id, type: "checkbox", "data-key": setting.key });
      control.addEventListener("change", () => save(setting.key, control.checked));
    }
    controls.set(setting.key, { control, setting });
    return el("div", { class: setting.path ? "setting wide" : "setting" },
      el("label", { for: id, class: "setting-label" }, setting.label), control);
  }

  // Privacy: the usage-event switch has a command of its own.
  const usage = el("input", { id: "setting-usage-events", type: "checkbox" });
  usage.addEventListener("change", () =>
    call("cmd_set_mixpanel_enabled", { mixpanelEnabled: usage.checked }, line).then(() => line.ok("Saved: Send usage events.")),
  );

  // Meeting detection: applications it no longer notifies about, and the
  // ones it has seen, to choose from.
  const disabledApps = el("ul", { id: "disabled-apps", class: "plain" });
  const knownApps = el("select", { id: "disable-app-choice" });
  const disable = button("disable-app", "Stop detecting", () => {
    const platform = knownApps.value;
    if (!platform) return;
    const name = knownApps.selectedOptions[0] ? knownApps.selectedOptions[0].textContent : platform;
    call("cmd_disable_meeting_detected_app", { platform }, line).then(() => {
      line.ok(`No longer detecting ${name}.`);
      return quiet(invoke("get_persisted_settings").then(render));
    });
  });

  function render(settings) {
    const values = settings || {};
    for (const { control, setting } of controls.values()) {
      const value = values[setting.key];
      if (setting.choices) {
        if (typeof value === "string") control.value = value;
      } else if (setting.path) {
        if (typeof value === "string" && document.activeElement !== control) control.value = value;
      } else if (typeof value === "boolean") {
        control.checked = value;
      } else if (setting.absent) {
        control.checked = true;  // on until turned off
      }
    }
    const known = Array.isArray(values.meeting_detected_known_apps) ? values.meeting_detected_known_apps : [];
    const labelOf = new Map(known.filter((a) => a && a.id).map((a) => [a.id, a.label || a.id]));
    const disabled = Array.isArray(values.meeting_detected_disabled_apps) ? values.meeting_detected_disabled_apps : [];
    disabledApps.replaceChildren(
      ...(disabled.length ? disabled.map((id) => el("li", {}, labelOf.get(id) || String(id))) : [el("li", { class: "muted" }, "None")]),
    );
    const choices = [...labelOf].filter(([id]) => !disabled.includes(id));
    knownApps.replaceChildren(
      ...(choices.length ? choices.map(([id, label]) => el("option", { value: id }, label))
        : [el("option", { value: "" }, "No meeting apps seen yet")]),
    );
    knownApps.disabled = disable.disabled = choices.length === 0;
  }
  function load() {
    quiet(invoke("get_app_settings").then(render));
    quiet(invoke("cmd_is_mixpanel_enabled").then((on) => (usage.checked = Boolean(on))));
  }
  listen("app-settings-changed", ({ payload }) => render(payload));

  const groups = SETTING_GROUPS.map((group) =>
    el("fieldset", { id: `settings-${group.id}`, class: "settings-group" }, el("legend", {}, group.title),
      ...group.settings.map(row)));
  groups.splice(1, 0, el("fieldset", { id: "settings-detection", class: "settings-group" }, el("legend", {}, "Meeting detection"),
    el("p", { class: "setting-label", id: "disabled-apps-label" }, "Apps it does not notify about"), disabledApps,
    el("div", { class: "setting wide" }, el("label", { for: "disable-app-choice", class: "setting-label" }, "Stop detecting an app"),
      el("div", { class: "row" }, knownApps, disable))));
  groups.push(el("fieldset", { id: "settings-privacy", class: "settings-group" }, el("legend", {}, "Privacy"),
    el("div", { class: "setting" }, el("label", { for: "setting-usage-events", class: "setting-label" }, "Send usage events"), usage)));
  load();
  return section("settings", "Settings", el("div", { id: "settings-fields", class: "settings-groups" }, ...groups), line.node);
}

// ---- microphones -----------------------------------------------------------------
function microphoneSection() {
  const select = el("select", { id: "microphones" });
  const availability = el("p", { id: "input-availability", class: "muted" });
  const inUse = el("p", { id: "microphone-in-use", class: "muted" });
  const line = status("microphone-status");
  async function load() {
    const devices = await quiet(call("cmd_list_audio_inputs", {}, line));
    if (!Array.isArray(devices)) return;
    select.replaceChildren();
    for (const device of devices) {
      const option = el("option", { value: String(device.id) }, String(device.name));
      option.selected = Boolean(device.isSelected);
      select.append(option);
    }
    select.dataset.count = String(devices.length);
    const answer = await quiet(invoke("cmd_get_audio_input_availability"));
    availability.textContent = answer && answer.hasInputDevice === false ? "No microphone found." : "";
  }
  select.addEventListener("change", () =>
    call("cmd_set_audio_input", { deviceId: select.value === "DEFAULT" ? null : select.value }, line).then(() =>
      line.ok("Microphone chosen."),
    ),
  );
  listen("audio-input-devices-changed", () => load());
  // The capture state names the microphone a recording records from; it is
  // published again when that one is removed and another takes over.
  listen("recording-state-changed", ({ payload }) => {
    const device = recordingMicrophone(payload);
    inUse.textContent = device ? `Recording with: ${String(device.name)}` : "";
    inUse.dataset.deviceId = device ? String(device.id) : "";
    load();
  });
  load();
  return section("microphone", "Microphone", select, inUse, availability, line.node);
}

// ---- recording -------------------------------------------------------------------
let recordingControls = null;

function recordingSection() {
  const step = el("p", { id: "recording-step", "data-step": "idle" }, "Not recording");
  const meeting = el("p", { id: "recording-meeting", class: "muted" });
  const meter = el("div", { id: "level-meter", class: "meter", "data-level": "0" });
  const bars = [];
  for (let i = 0; i < 16; i++) {
    const bar = el("span", { class: "bar" });
    bars.push(bar);
    meter.append(bar);
  }
  const decision = el("div", { id: "permissions-decision", class: "row", hidden: true },
    el("span", {}, "Allow the microphone and system audio to record."),
    button("permissions-continue", "Continue", () => call("cmd_complete_recording_permissions", {}, line)),
    button("permissions-cancel", "Cancel", () => call("cmd_abort_recording_permissions", {}, line)));
  const title = el("input", { id: "recording-title", placeholder: "Meeting title" });
  const line = status("recording-status");
  const disk = diskNotice("recording-disk");
  let polling = null;
  let currentStep = null;

  function start(source = "main") {
    quiet(invoke("cmd_track_mixpanel_event", { eventName: "desktop_start_recording_clicked", properties: { source } }));
    return call("cmd_orchestrate_start_recording", {}, line).then(() => line.ok("Starting…"));
  }
  function stop(source = "main") {
    return call("cmd_signal_recording_stop", { source }, line).then(() => line.ok("Stopping…"));
  }
  function abort() {
    return call("cmd_signal_recording_abort", {}, line).then(() => line.ok("Recording discarded."));
  }
  function pollLevels(on) {
    if (on && !polling) {
      polling = setInterval(async () => {
        const levels = await quiet(invoke("cmd_get_audio_spectrum"));
        if (!Array.isArray(levels)) return;
        let peak = 0;
        levels.forEach((value, i) => {
          const v = Math.max(0, Math.min(1, Number(value) || 0));
          peak = Math.max(peak, v);
          if (bars[i]) bars[i].style.height = `${Math.round(v * 100)}%`;
        });
        meter.dataset.level = peak.toFixed(3);
      }, LEVEL_POLL_MS);
    } else if (!on && polling) {
      clearInterval(polling);
      polling = null;
      for (const bar of bars) bar.style.height = "0%";
      meter.dataset.level = "0";
    }
  }
  async function refresh() {
    const state = await quiet(invoke("cmd_get_orchestrator_recording_state"));
    const recording = Boolean(state && state.current_step === "Recording");
    if (recording !== (currentStep === "Recording")) disk.recording(recording);
    currentStep = state ? state.current_step : null;
    step.dataset.step = currentStep || "idle";
    step.textContent = currentStep ? `Step: ${currentStep}` : "Not recording";
    const event = state && state.recording_state && state.recording_state.associated_event;
    meeting.textContent = event && (event.title || event.name) ? String(event.title || event.name) : "";
    decision.hidden = currentStep !== "RequestPermissions";
    pollLevels(currentStep === "Recording");
    // The status line follows the flow once it has moved on.
    if (currentStep === "Recording" && line.node.textContent === "Starting…") line.ok("Recording.");
    if (!currentStep && line.node.textContent === "Stopping…") line.ok("Stopped.");
  }
  const startButton = button("start-recording", "Start recording", () => start());
  const stopButton = button("stop-recording", "Stop", () => stop());
  const abortButton = button("abort-recording", "Abort", () => abort());
  const titleButton = button("set-title", "Set title", () =>
    call("cmd_set_recording_title", { title: title.value }, line).then(() => line.ok("Title set.")),
  );
  recordingControls = { start, stop, isRecording: () => currentStep !== null };

  listen("recording-orchestrator-state-changed", () => refresh());
  listen("request-session-title", ({ payload }) => {
    const requestId = payload && payload.request_id;
    emit("session-title-provided", { request_id: requestId, title: title.value.trim() || "Meeting" });
  });
  refresh();
  return section("recording", "Recording", step, meeting, meter, decision, el("div", { class: "row" }, startButton, stopButton, abortButton),
    el("div", { class: "row" }, title, titleButton), line.node, disk.node);
}

// ---- live transcript ---------------------------------------------------------------
function transcriptSection() {
  const list = el("ol", { id: "transcript", class: "transcript" });
  const line = status("transcript-status");
  const lines = new Map();
  listen("broadcast-transcript", ({ payload }) => {
    const data = payload && payload.data;
    if (!data || typeof data.text !== "string") return;
    const key = String(data.id ?? lines.size);
    let item = lines.get(key);
    if (!item) {
      item = el("li", { "data-turn": key }, el("strong", { class: "speaker" }), " ", el("span", { class: "text" }));
      lines.set(key, item);
      list.append(item);
      while (list.children.length > MAX_TRANSCRIPT_LINES) {
        const first = list.firstElementChild;
        lines.delete(first.dataset.turn);
        first.remove();
      }
    }
    item.dataset.final = payload.type === "turn" ? "true" : "false";
    item.querySelector(".speaker").textContent = data.speaker ? `${data.speaker}:` : "";
    item.querySelector(".text").textContent = data.text;
  });
  const save = button("save-transcript", "Save transcript", async () => {
    const text = Array.from(list.querySelectorAll(".text"), (node) => node.textContent).join("\n");
    const url = `data:text/plain,${encodeURIComponent(text)}`;
    const path = await call("cmd_save_report_asset", { url, defaultName: "transcript.txt" }, line);
    line.ok(`Saved to ${path}`);
  });
  return section("live-transcript", "Live transcript", list, el("div", { class: "row" }, save), line.node);
}

// ---- upload queue ----------------------------------------------------------------------
function queueSection() {
  const list = el("ul", { id: "upload-queue" });
  const line = status("queue-status");
  const rows = new Map();

  function statusText(status) {
    if (typeof status === "string") return status;
    if (status && status.Failed) return `Failed: ${status.Failed.error ? status.Failed.error.error_reason : ""}`;
    return "";
  }
  function row(item) {
    const id = String(item.id);
    let node = rows.get(id);
    if (!node) {
      const progress = el("progress", { class: "progress", max: "100", value: "0" });
      const name = el("input", { class: "title", "aria-label": "Title" });
      node = el("li", { "data-item": id }, el("span", { class: "name" }), " ", el("span", { class: "state" }), progress,
        name,
        button(`rename-${id}`, "Rename", () => call("cmd_rename_pending_upload", { itemId: id, title: name.value }, line).then(() => line.ok("Renamed."))),
        button(`retry-${id}`, "Retry", () => call("cmd_retry_failed_upload", { itemId: id }, line).then((text) => line.ok(String(text)))),
        button(`delete-${id}`, "Delete", () => call("cmd_delete_pending_upload", { itemId: id }, line).then(() => line.ok("Deleted."))));
      rows.set(id, node);
      list.append(node);
    }
    const metadata = item.metadata || {};
    node.querySelector(".name").textContent = String(metadata.user_set_title || metadata.final_filename || "Recording");
    node.querySelector(".state").textContent = statusText(item.status);
    node.dataset.status = typeof item.status === "string" ? item.status : "Failed";
    const sessionId = metadata.session_id;
    if (sessionId && !node.querySelector(".delete-file")) {
      const remove = button(`delete-file-${id}`, "Delete file", () =>
        call("cmd_delete_recording_file_by_session_id", { sessionId: String(sessionId) }, line).then(() => line.ok("File deleted.")),
      );
      remove.classList.add("delete-file");
      node.append(remove);
    }
    return node;
  }
  function renderAll(items) {
    if (!Array.isArray(items)) return;
    const keep = new Set(items.map((item) => String(item.id)));
    for (const [id, node] of rows) {
      if (!keep.has(id)) {
        node.remove();
        rows.delete(id);
      }
    }
    for (const item of items) row(item);
  }
  listen("upload-queue-updated", ({ payload }) => renderAll(payload));
  listen("upload-queue-item-updated", ({ payload }) => payload && payload.id && row(payload));
  listen("upload-queue-item-progress-updated", ({ payload }) => {
    if (!payload || !payload.item) return;
    const node = row(payload.item);
    const percent = Math.max(0, Math.min(100, Number(payload.uploadProgress) || 0));
    const bar = node.querySelector("progress");
    bar.value = percent;
    node.dataset.progress = String(percent);
  });
  quiet(invoke("cmd_get_upload_queue").then(renderAll));
  return section("uploads", "Uploads", list, line.node);
}

// ---- permissions --------------------------------------------------------------------------
function permissionsSection() {
  const state = el("p", { id: "permissions-state" }, "…");
  const gathered = el("p", { id: "permissions-gathered", class: "muted" });
  const pane = el("select", { id: "permission-pane" },
    el("option", { value: "microphone" }, "Microphone"),
    el("option", { value: "system_audio" }, "System audio"),
    el("option", { value: "accessibility" }, "Accessibility"));
  const line = status("permissions-status");
  function render(result) {
    if (!result) return;
    state.textContent = `Microphone: ${result.microphone_granted ? "allowed" : "not allowed"} · System audio: ${result.system_audio_granted ? "allowed" : "not allowed"}`;
    state.dataset.microphone = String(Boolean(result.microphone_granted));
    state.dataset.system = String(Boolean(result.system_audio_granted));
    quiet(invoke("cmd_get_permissions_gathered_state").then((flags) => {
      gathered.textContent = flags ? `Asked: microphone ${flags.microphone ? "yes" : "no"}, system audio ${flags.system ? "yes" : "no"}` : "";
    }));
  }
  const check = () => call("cmd_check_permissions", {}, line).then(render);
  const buttons = el("div", { class: "row" },
    button("check-permissions", "Check", check),
    button("mark-microphone", "Microphone asked", () => call("cmd_mark_microphone_permission_gathered", {}, line).then(render)),
    button("mark-screen", "System audio asked", () => call("cmd_mark_screen_permission_gathered", {}, line).then(render)),
    button("request-microphone", "Ask for microphone", () => call("cmd_request_microphone_permission", {}, line).then(check)),
    button("request-system-audio", "Ask for system audio", () => call("cmd_request_system_audio_permission", {}, line).then(check)));
  const accessibility = el("div", { class: "row" },
    button("check-accessibility", "Accessibility?", () =>
      call("cmd_check_accessibility_permission", {}, line).then((on) => line.ok(on ? "Accessibility allowed." : "Accessibility not allowed."))),
    button("request-accessibility", "Ask for accessibility", () => call("cmd_request_accessibility_permission", {}, line)),
    pane,
    button("open-pane", "Open settings", () => call("cmd_open_permission_settings", { pane: pane.value }, line)));
  quiet(check());
  return section("permissions", "Permissions", state, gathered, buttons, accessibility, line.node);
}

// ---- updates --------------------------------------------------------------------------------
function updatesSection() {
  const found = el("p", { id: "update-state" }, "");
  const line = status("update-status");
  const install = button("install-update", "Install and restart", () => call("cmd_install_update", { source: "main" }, line));
  install.hidden = true;
  async function check() {
    const update = await call("cmd_check_for_update", {}, line);
    if (update) {
      found.textContent = `Version ${update.version} is available (you have ${update.currentVersion}).`;
      install.hidden = false;
    } else {
      found.textContent = "Palvren is up to date.";
      install.hidden = true;
    }
  }
  listen("tray-check-updates", () => quiet(check()));
  quiet(invoke("cmd_take_forced_update_restore").then((restored) => {
    if (restored) found.textContent = "Palvren was updated.";
  }));
  return section("updates", "Updates", found, el("div", { class: "row" }, button("check-update", "Check for updates", () => quiet(check())), install), line.node);
}

// ---- support --------------------------------------------------------------------------------
function supportSection() {
  const subject = el("input", { id: "ticket-subject", placeholder: "Subject" });
  const description = el("textarea", { id: "ticket-description", placeholder: "What happened?" });
  const fields = el("div", { id: "ticket-fields" });
  const crash = el("div", { id: "crash-offer", class: "row", hidden: true },
    el("span", {}, "Palvren closed unexpectedly last time. Send a crash report?"));
  const line = status("support-status");
  const answers = new Map();

  async function loadFields() {
    const list = await call("cmd_get_ticket_fields", {}, line);
    fields.replaceChildren();
    answers.clear();
    for (const field of list || []) {
      if (field.id === undefined) continue;
      const input = el("input", { "data-field": String(field.id), placeholder: String(field.title || field.id) });
      answers.set(Number(field.id), input);
      fields.append(el("label", {}, `${field.title || field.id} `, input));
    }
  }
  async function submit() {
    const customFields = [];
    for (const [id, input] of answers) if (input.value) customFields.push({ id, value: input.value });
    // Updates wait while the request is being sent.
    await quiet(invoke("cmd_set_forced_update_blocker", { blocking: true }));
    try {
      await call("cmd_submit_support_ticket", {
        subject: subject.value, description: description.value,
        customFields: customFields.length ? customFields : null, tags: ["desktop"],
      }, line);
      line.ok("Request sent.");
    } finally {
      await quiet(invoke("cmd_set_forced_update_blocker", { blocking: false }));
    }
  }
  crash.append(
    button("send-crash-report", "Send", () => call("cmd_submit_crash_report", {}, line).then(() => {
      crash.hidden = true;
      line.ok("Crash report sent.");
    })),
    button("skip-crash-report", "Not now", () => (crash.hidden = true)));
  quiet(invoke("cmd_check_crash_detected").then((crashed) => (crash.hidden = !crashed)));
  return section("support", "Support", crash, subject, description, fields,
    el("div", { class: "row" },
      button("load-ticket-fields", "More fields", () => quiet(loadFields())),
      button("submit-ticket", "Send request", () => quiet(submit())),
      button("package-logs", "Save logs", () => call("cmd_package_logs", {}, line).then(() => line.ok("Logs saved.")))),
    line.node);
}

// ---- windows and about -------------------------------------------------------------------------
function windowsSection() {
  const line = status("windows-status");
  const about = el("p", { id: "about", class: "muted" });
  const test = {
    type: "meeting-detected",
    data: { id: "main-test", platform: "zoom", platform_display_name: "Zoom", detected_platform: "zoom" },
  };
  quiet(Promise.all([invoke("get_device_id"), invoke("get_app_initialization_state"), invoke("get_app_state_value", { key: "api_host" })])
    .then(([device, ready, host]) => {
      about.textContent = `Device ${device} · ${ready ? "ready" : "starting"}${host ? ` · ${host}` : ""}`;
    }));
  return section("windows", "Windows", about,
    el("div", { class: "row" },
      button("show-toolbar", "Show toolbar", () => call("show_toolbar", {}, line)),
      button("hide-toolbar", "Hide toolbar", () => call("hide_toolbar", {}, line)),
      button("dismiss-toolbar", "Dismiss toolbar", () => call("dismiss_toolbar", {}, line)),
      button("show-test-notification", "Test notification", () => call("show_notification", { payload: test }, line)),
      button("resize-test-notification", "Resize it", () => call("resize_notification", { notificationId: "main-test", width: 360, height: 120 }, line)),
      button("dismiss-test-notification", "Dismiss it", () => call("dismiss_notification", { source: "main" }, line))),
    line.node);
}

// ---- native requests -------------------------------------------------------------------------------
function quitDialog() {
  const name = el("input", { id: "quit-recording-name", placeholder: "Recording name" });
  const dialog = el("div", { id: "quit-dialog", class: "card warning", hidden: true },
    el("p", {}, "A recording is running. Save it before quitting?"), name,
    el("div", { class: "row" },
      button("quit-save", "Save and quit", () => invoke("cmd_try_quit_while_recording", { recordingName: name.value.trim() || "Meeting" })),
      button("quit-now", "Quit now", () => invoke("cmd_force_quit")),
      button("quit-cancel", "Cancel", () => (dialog.hidden = true))));
  listen("external-try-quit-while-recording", () => (dialog.hidden = false));
  return dialog;
}

export function mainPage(root) {
  document.title = "Palvren";
  document.body.classList.add("main");
  root.append(
    el("h1", {}, "Palvren"),
    quitDialog(),
    accountSection(),
    recordingSection(),
    microphoneSection(),
    transcriptSection(),
    queueSection(),
    settingsSection(),
    onboardingSection(),
    permissionsSection(),
    updatesSection(),
    supportSection(),
    windowsSection(),
  );
  listen("external-start-recording", () => recordingControls && recordingControls.start("external"));
  listen("external-stop-recording", ({ payload }) =>
    recordingControls && recordingControls.stop((payload && payload.source) || "external"));
}
