// The main window: sign-in, settings, microphones, recording, live
// transcript, upload queue, permissions, updates and support.
//
// Every text from outside (names, titles, transcript, settings values,
// error texts) is set with textContent or as an attribute value, never as
// markup.
import { WEB_APP_HOST } from "/deployment.js";
import { emit, invoke, listen, log } from "/ipc.js";
import {
  accountFollower, captureStart, diskNotice, microphoneLostWords, recordingMicrophone, runningTime,
} from "/toolbar_controls.js";

const LOG_INFO = 3;
const LOG_ERROR = 5;
// The web application's sign-in page, opened in the browser (the page itself
// fetches nothing from there). Its host is a deployment setting, written
// into /deployment.js by the build.
const SIGN_IN_URL = `https:${"//"}${WEB_APP_HOST}/analytics/signin?redirectTo=palvren%3A%2F%2Fauth%2Fcallback`;
const LEVEL_POLL_MS = 100;
const CLOCK_TICK_MS = 1000;
const MAX_TRANSCRIPT_LINES = 200;
// How long the word that a quit was called off stays.
const CALLED_OFF_SHOWN_MS = 20000;
// The onboarding steps, in their order, with the words a person reads.
const STEPS = [
  ["audioPermissions", "Let Palvren hear your meetings"],
  ["analyticsOptIn", "Choose what usage data to share"],
  ["calendar", "Connect your calendar"],
];
// The path service's number for the application's log folder.
const LOG_FOLDER = 17;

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

// A question before something that cannot be undone: its words, the
// button that does it and one that keeps things as they are. `ask` shows
// it with the focus on keeping.
function question([confirmId, keepId], words, doIt, run) {
  const keep = button(keepId, "Keep it", () => (node.hidden = true));
  const node = el("span", { class: "row question", role: "alertdialog", hidden: true },
    el("span", {}, words),
    button(confirmId, doIt, () => {
      node.hidden = true;
      run();
    }),
    keep);
  return {
    node,
    ask() {
      node.hidden = false;
      keep.focus();
    },
  };
}

// What a person reads when a command fails: what did not happen, in words,
// and what to try. The command's own error text goes to the log only.
const FAILED = {
  "plugin:opener|open_url": "The browser could not be opened.",
  handle_auth_callback: "The sign-in could not be completed. Start it again with Sign in.",
  logout: "You could not be signed out. Try again.",
  cmd_check_connectivity: "The connection could not be checked.",
  set_app_setting: "The setting could not be saved.",
  cmd_set_mixpanel_enabled: "The setting could not be saved.",
  cmd_disable_meeting_detected_app: "The setting could not be saved.",
  cmd_list_audio_inputs: "The microphones could not be listed.",
  cmd_set_audio_input: "That microphone could not be chosen.",
  cmd_orchestrate_start_recording: "The recording could not start.",
  cmd_signal_recording_stop: "The recording could not be stopped.",
  cmd_signal_recording_abort: "The recording could not be discarded.",
  cmd_set_recording_title: "The title could not be set.",
  cmd_complete_recording_permissions: "The recording could not go on.",
  cmd_abort_recording_permissions: "The recording could not be cancelled.",
  cmd_try_quit_while_recording: "The recording could not be saved.",
  cmd_save_report_asset: "The transcript could not be saved.",
  cmd_rename_pending_upload: "The recording could not be renamed.",
  cmd_retry_failed_upload: "The upload could not be started again.",
  cmd_delete_pending_upload: "The recording could not be removed from the uploads.",
  cmd_delete_recording_file_by_session_id: "The recording's file could not be deleted.",
  cmd_check_permissions: "The permissions could not be checked.",
  cmd_request_microphone_permission: "The microphone permission could not be asked for.",
  cmd_request_system_audio_permission: "The system audio permission could not be asked for.",
  cmd_request_accessibility_permission: "The accessibility permission could not be asked for.",
  cmd_open_permission_settings: "The system settings could not be opened.",
  cmd_check_for_update: "Palvren could not check for updates. Check your connection and try again.",
  cmd_install_update: "The update could not be installed.",
  cmd_get_ticket_fields: "The support form could not be loaded. Check your connection and try again.",
  cmd_submit_support_ticket: "Your request could not be sent. Check your connection and try again.",
  cmd_submit_crash_report: "The crash report could not be sent. Check your connection and try again.",
  cmd_package_logs: "The logs could not be saved.",
};
// Where a person finds the details of a failure: the application's log
// file, by its place on this computer (the home folder written "~").
const LOG_FILE = "Palvren.log";
const HOME_FOLDER = 21;
let logPlace = null;
quiet(Promise.all([
  invoke("plugin:path|resolve_directory", { directory: LOG_FOLDER, path: LOG_FILE }),
  invoke("plugin:path|resolve_directory", { directory: HOME_FOLDER }).catch(() => null),
]).then(([file, home]) => {
  if (typeof file !== "string" || !file) return;
  const prefix = typeof home === "string" && home ? `${home.replace(/\/+$/, "")}/` : null;
  logPlace = prefix && file.startsWith(prefix) ? `~/${file.slice(prefix.length)}` : file;
}));
function detailsInLog() {
  return logPlace ? `The details are in the log, “${logPlace}”.` : "The details are in Palvren's log.";
}

export function failureWords(command) {
  return `${FAILED[command] || "That did not work."} ${detailsInLog()}`;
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
    fail(text) {
      line.classList.add("error");
      line.textContent = text;
    },
    clear() {
      line.classList.remove("error");
      line.textContent = "";
    },
  };
}

function errorText(error) {
  return error && error.message ? error.message : String(error);
}

async function call(command, args, line) {
  try {
    return await invoke(command, args);
  } catch (error) {
    if (line) line.fail(failureWords(command));
    log(LOG_ERROR, `${command} failed: ${errorText(error)}`, "main_page.js");
    throw error;
  }
}

function quiet(promise) {
  return promise.catch(() => undefined);
}

// The operating system the application runs on ("linux", "macos", ...).
const osName = invoke("plugin:os|platform").catch(() => (/linux/i.test(navigator.platform) ? "linux" : "unknown"));

// ---- sign-in -------------------------------------------------------------------
// Whether an account is signed in now (the account card keeps it).
let signedInNow = false;
// The account the page speaks for; the sections that say something of a
// recording hear when another account (or nobody) takes over.
const account = accountFollower();
const onAccountChanged = [];

// Why a sign-in ended, when the person did not sign out: the server
// refused the session (or gave no token for it).
const SESSION_ENDED = new Set(["token_refresh_failed401", "token_refresh_failed_no_token", "token_refresh_failed"]);
let reasonLogged = null;

function accountSection() {
  const state = el("p", { id: "auth-state", class: "lead", "data-signed-in": "false" }, "…");
  const user = el("p", { id: "auth-user" });
  // Offline is a state to know of, not a fault: a quiet notice.
  const online = el("p", { id: "online-status", class: "notice info", role: "status", hidden: true });
  const line = status("account-status");
  // Where the sign-in goes on when the browser could not be opened.
  const address = el("input", { id: "sign-in-address", type: "text", readonly: true, value: SIGN_IN_URL,
    "aria-label": "Sign-in address", spellcheck: "false" });
  address.addEventListener("focus", () => address.select());
  const copy = button("copy-sign-in-address", "Copy", () => {
    address.select();
    const copied = navigator.clipboard ? navigator.clipboard.writeText(SIGN_IN_URL) : Promise.reject(new Error("no clipboard"));
    copied.then(() => (copy.textContent = "Copied"), () => document.execCommand && document.execCommand("copy"));
  });
  const manual = el("div", { id: "sign-in-manual", hidden: true },
    el("p", {}, "Palvren could not open your browser. Open this address in your browser to sign in:"),
    el("div", { class: "row" }, address, copy));
  const callback = el("input", { id: "callback-url", type: "url", placeholder: "palvren://auth/callback?…" });
  let lastUserId = null;

  function render(auth) {
    const signedIn = Boolean(auth && auth.is_authenticated);
    signedInNow = signedIn;
    // A sign-in kept from before that the server has not confirmed yet
    // (offline at start): the person is not signed out.
    const waiting = !signedIn && Boolean(auth && auth.waiting_for_server);
    state.dataset.signedIn = signedIn ? "true" : "false";
    state.dataset.waiting = waiting ? "true" : "false";
    const reason = !signedIn && !waiting && auth && typeof auth.logout_reason === "string" ? auth.logout_reason : null;
    const ended = reason !== null && SESSION_ENDED.has(reason);
    state.dataset.sessionEnded = ended ? "true" : "false";
    state.textContent = signedIn ? "Signed in" : waiting ? "Signed in; waiting to reach Palvren"
      : ended ? "Your session ended. Sign in again." : "Signed out";
    if (reason !== reasonLogged) {
      reasonLogged = reason;
      if (reason !== null) log(LOG_INFO, `signed out: ${reason}`, "main_page.js");
    }
    const before = account.changes();
    if (account.follow(auth) !== before) {
      // What the line said was of the sign-in before.
      line.clear();
      for (const changed of onAccountChanged) changed();
    }
    const current = auth && auth.current_user;
    user.textContent = current ? String(current.email || current.name || current.id || "") : "";
    const id = current && current.id !== undefined && current.id !== null ? String(current.id) : null;
    if (id !== lastUserId) {
      lastUserId = id;
      quiet(invoke("set_sentry_user", { userId: id }));
      onUserChanged(id);
    }
    signIn.hidden = signedIn || waiting;
    signOut.hidden = !signedIn && !waiting;
    if (signedIn) manual.hidden = true;
  }
  const signIn = button("sign-in", "Sign in", async () => {
    try {
      await invoke("plugin:opener|open_url", { url: SIGN_IN_URL });
      manual.hidden = true;
      line.ok("Continue in your browser.");
    } catch (error) {
      log(LOG_ERROR, `plugin:opener|open_url failed: ${errorText(error)}`, "main_page.js");
      line.clear();
      copy.textContent = "Copy";
      manual.hidden = false;
    }
  });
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
  function renderOnline(isOnline) {
    online.hidden = isOnline;
    online.textContent = isOnline ? "" : "You are offline. Recordings are kept and uploaded once you are back online.";
    online.dataset.online = isOnline ? "true" : "false";
  }

  listen("auth-state-changed", ({ payload }) => render(payload));
  listen("online-status-changed", ({ payload }) => renderOnline(payload === true));
  quiet(invoke("get_auth_state").then(render));
  return section("account", "Account", state, user, online, el("div", { class: "row" }, signIn, signOut), manual,
    el("details", {}, el("summary", {}, "Paste a sign-in link"), el("div", { class: "row" }, callback, complete)), line.node);
}

// ---- onboarding ----------------------------------------------------------------
let onUserChanged = () => {};

function onboardingSection() {
  const line = status("onboarding-status");
  const list = el("ul", { id: "onboarding-steps", class: "checklist" });
  const node = section("onboarding", "Getting started", list, line.node);
  node.hidden = true;
  let userId = null;

  function render(metadata) {
    list.replaceChildren();
    const progress = (metadata && metadata.onboardingProgress) || {};
    node.hidden = !metadata || Boolean(progress.isComplete);
    if (node.hidden) return;
    const done = new Set(progress.completedSteps || []);
    for (const [step, words] of STEPS) {
      const finished = done.has(step);
      const item = el("li", { "data-step": step, "data-done": finished ? "true" : "false" },
        el("span", { class: "check", "aria-hidden": "true" }, finished ? "✓" : ""), el("span", {}, words));
      if (!finished) item.append(button(`step-complete-${step}`, "Done", () => change("complete_onboarding_step", { step })));
      list.append(item);
    }
  }
  function change(command, args = {}) {
    if (userId === null) return;
    return call(command, { userId, ...args }, line).then((metadata) => {
      render(metadata);
      line.clear();
    });
  }
  onUserChanged = (id) => {
    const numeric = id !== null && /^\d+$/.test(id) ? Number(id) : null;
    userId = numeric;
    if (userId === null) return render(null);
    quiet(invoke("get_user_metadata", { userId }).then(render));
  };
  return node;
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
    call("set_app_setting", { key, value }, line).then(
      () => line.ok(`Saved: ${labels.get(key)}.`),
      // Not changed: the controls show again what holds.
      () => quiet(invoke("get_app_settings").then(render)),
    );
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
      // The desktop's own folder chooser, beside the field.
      const field = control;
      const choose = button(`choose-${setting.key}`, "Choose…", async () => {
        const picked = await invoke("plugin:dialog|open", {
          options: { directory: true, title: setting.label, defaultPath: field.value || undefined },
        }).catch((error) => {
          log(LOG_ERROR, `plugin:dialog|open failed: ${errorText(error)}`, "main_page.js");
          line.fail("The folder chooser could not be opened.");
          return null;
        });
        if (typeof picked !== "string" || !picked) return;
        field.value = picked;
        save(setting.key, picked);
      });
      controls.set(setting.key, { control, setting });
      return el("div", { class: "setting wide" },
        el("label", { for: id, class: "setting-label" }, setting.label), el("div", { class: "row" }, control, choose));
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
    // "Stop detecting" is undone here, one application at a time.
    const detectAgain = (id) => {
      const name = labelOf.get(id) || String(id);
      call("set_app_setting", { key: "meeting_detected_disabled_apps", value: disabled.filter((other) => other !== id) }, line)
        .then(() => {
          line.ok(`Detecting ${name} again.`);
          return quiet(invoke("get_persisted_settings").then(render));
        });
    };
    disabledApps.replaceChildren(
      ...(disabled.length
        ? disabled.map((id, i) => el("li", {}, el("span", {}, labelOf.get(id) || String(id)), " ",
          button(`detect-again-${i}`, "Detect again", () => detectAgain(id))))
        : [el("li", { class: "muted" }, "None")]),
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
  const select = el("select", { id: "microphones", "aria-label": "Microphone" });
  const availability = el("p", { id: "input-availability", class: "muted" });
  const simulated = el("p", { id: "audio-simulated", class: "notice", hidden: true },
    "No sound server was found on this computer: the devices shown are simulated, and no microphone is recorded.");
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
    simulated.hidden = !(answer && answer.simulated === true);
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
  return section("microphone", "Microphone", simulated, select, inUse, availability, line.node);
}

// ---- recording -------------------------------------------------------------------
let recordingControls = null;

// What the recording card says in each step of the recording flow.
const STEP_WORDS = {
  RequestPermissions: "Waiting for your permission",
  SessionCreation: "Getting ready…",
  StartRecording: "Starting…",
  Recording: "Recording",
  SaveRecording: "Saving the recording…",
};

const SAVED_WORDS = "Saved. The recording is in your uploads.";

function recordingSection() {
  const stepWords = el("span", { class: "step-words" }, "Not recording");
  const clock = el("span", { id: "recording-time", class: "clock" });
  const step = el("p", { id: "recording-step", class: "lead", "data-step": "idle" }, el("span", { class: "dot", "aria-hidden": "true" }),
    stepWords, clock);
  const meeting = el("p", { id: "recording-meeting", class: "muted" });
  const meter = el("div", { id: "level-meter", class: "meter", "data-level": "0", hidden: true });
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
  // The microphone the recording used went away (unplugged, turned off):
  // said by name, with why the meter may have gone quiet.
  const lost = el("p", { id: "microphone-lost", class: "notice", role: "alert", hidden: true });
  listen("recording-microphone-lost", ({ payload }) => {
    lost.textContent = microphoneLostWords(payload);
    lost.hidden = false;
  });
  const disk = diskNotice("recording-disk");
  let polling = null;
  let ticking = null;
  let startedAt = null;
  let currentStep = null;
  let quitting = false;
  let sawRecording = false;
  let recordedUnder = null;
  let recordedSignedIn = false;
  onAccountChanged.push(() => {
    if (line.node.textContent === SAVED_WORDS) line.clear();
  });

  function start(source = "main") {
    quiet(invoke("cmd_track_mixpanel_event", { eventName: "desktop_start_recording_clicked", properties: { source } }));
    return call("cmd_orchestrate_start_recording", {}, line).then(() => line.clear());
  }
  // A press that comes after the recording stopped (a panel or a menu
  // that was still up) is told quietly; only a recording that runs on
  // after a failed stop is an error.
  async function stop(source = "main") {
    try {
      await invoke("cmd_signal_recording_stop", { source });
      line.clear();
    } catch (error) {
      const state = await quiet(invoke("cmd_get_orchestrator_recording_state"));
      if (state && state.current_step === "Recording") {
        line.fail(failureWords("cmd_signal_recording_stop"));
        log(LOG_ERROR, `cmd_signal_recording_stop failed: ${errorText(error)}`, "main_page.js");
      } else {
        line.ok("The recording had already stopped.");
        log(LOG_INFO, `cmd_signal_recording_stop (${source}) after the recording stopped: ${errorText(error)}`, "main_page.js");
      }
    }
  }
  // The native side tells every page when a recording is discarded (from
  // here or from the toolbar); the card then never calls it saved.
  let discarded = false;
  function abort() {
    asking(false);
    return call("cmd_signal_recording_abort", {}, line);
  }
  listen("recording-discarded", () => (discarded = true));
  function pollLevels(on) {
    meter.hidden = !on;
    if (on && !polling) {
      polling = setInterval(async () => {
        const levels = await quiet(invoke("cmd_get_audio_spectrum"));
        if (!Array.isArray(levels)) return;
        let peak = 0;
        levels.forEach((value, i) => {
          const v = Math.max(0, Math.min(1, Number(value) || 0));
          peak = Math.max(peak, v);
          // A quiet microphone still shows a line: the meter is there.
          if (bars[i]) bars[i].style.height = `${Math.max(4, Math.round(v * 100))}%`;
        });
        meter.dataset.level = peak.toFixed(3);
      }, LEVEL_POLL_MS);
    } else if (!on && polling) {
      clearInterval(polling);
      polling = null;
      for (const bar of bars) bar.style.height = "4%";
      meter.dataset.level = "0";
    }
  }
  function showTime() {
    clock.textContent = startedAt === null ? "" : runningTime(Date.now() - startedAt);
  }
  function runClock(on, since) {
    if (on) {
      startedAt = since;
      showTime();
      if (!ticking) ticking = setInterval(showTime, CLOCK_TICK_MS);
    } else {
      startedAt = null;
      if (ticking) clearInterval(ticking);
      ticking = null;
      showTime();
    }
  }
  async function refresh() {
    const state = await quiet(invoke("cmd_get_orchestrator_recording_state"));
    const recording = Boolean(state && state.current_step === "Recording");
    const was = currentStep;
    if (recording !== (currentStep === "Recording")) disk.recording(recording);
    currentStep = state ? state.current_step : null;
    step.dataset.step = currentStep || "idle";
    step.classList.toggle("live", recording);
    stepWords.textContent = quitting && currentStep ? "Saving the recording…"
      : currentStep ? STEP_WORDS[currentStep] || "Getting ready…" : "Not recording";
    const event = state && state.recording_state && state.recording_state.associated_event;
    meeting.textContent = event && (event.title || event.name) ? String(event.title || event.name) : "";
    decision.hidden = currentStep !== "RequestPermissions";
    if (!currentStep) lost.hidden = true;
    startButton.hidden = Boolean(currentStep) || quitting;
    stopButton.hidden = abortButton.hidden = !recording || quitting || !question.hidden;
    if (!recording) asking(false);
    offerTitle();
    pollLevels(recording);
    if (recording) {
      const since = Number(state.recording_state && state.recording_state.recording_start_time);
      runClock(true, Number.isFinite(since) && since > 0 ? since : startedAt ?? Date.now());
    } else {
      runClock(false);
    }
    // The flow ends (through saving, or at once when discarded): the card
    // says how, from what the native side told.
    if (recording && !sawRecording) {
      sawRecording = true;
      recordedUnder = account.changes();
      recordedSignedIn = signedInNow;
    }
    // A recording made under another account (or signed out) is in that
    // account's uploads: this page does not speak of it.
    if (!currentStep && sawRecording && !quitting) {
      // One made while nobody was signed in waits for the next sign-in,
      // whose account it joins.
      const adopted = !recordedSignedIn && signedInNow && account.changes() === recordedUnder + 1;
      if (discarded) line.ok("Recording discarded. Nothing was kept.");
      else if (recordedUnder === account.changes() || adopted) {
        line.ok(signedInNow ? SAVED_WORDS : "Saved. The recording uploads once you sign in.");
      } else line.clear();
      // The title was this recording's: the next one starts untitled.
      title.value = "";
    }
    if (!currentStep) sawRecording = false;
    // A new recording flow: nothing discarded yet.
    if (currentStep && was === null) discarded = false;
  }
  const startButton = button("start-recording", "Start recording", () => start());
  const stopButton = button("stop-recording", "Stop", () => stop());
  const abortButton = button("abort-recording", "Discard", () => asking(true));
  // Discarding deletes the recording for good: the card asks first.
  const question = el("div", { id: "discard-question", class: "row notice", role: "alertdialog",
    "aria-labelledby": "discard-question-words", hidden: true },
    el("span", { id: "discard-question-words" }, "Discard this recording? It is deleted for good and cannot be recovered."),
    button("discard-confirm", "Discard recording", () => abort()),
    button("discard-keep", "Keep recording", () => asking(false)));
  function asking(on) {
    question.hidden = !on;
    const recording = currentStep === "Recording" && !quitting;
    stopButton.hidden = abortButton.hidden = !recording || on;
    if (on) question.querySelector("#discard-keep").focus();
  }
  // A title is set on the running recording: with none running there is
  // nothing to name, so the button waits and says when it can be used.
  const titleButton = button("set-title", "Set title", () => {
    if (!canTitle()) return;
    call("cmd_set_recording_title", { title: title.value }, line).then(() => line.ok("Title set."));
  });
  const titleHint = el("p", { id: "title-hint", class: "muted" }, "You can set a title while a recording runs.");
  const canTitle = () => currentStep === "Recording" && !quitting;
  function offerTitle() {
    titleButton.disabled = !canTitle();
    titleHint.hidden = canTitle();
  }
  recordingControls = {
    start,
    stop,
    isRecording: () => currentStep !== null,
    // "Save and quit": what the card says about the recording gives way to
    // the quit notice at once, and no new recording is offered while the
    // application quits. A quit called off gives the card back.
    quitting(on) {
      quitting = on;
      if (on) {
        line.clear();
        meeting.textContent = "";
        if (currentStep) stepWords.textContent = "Saving the recording…";
        stopButton.hidden = abortButton.hidden = startButton.hidden = true;
        asking(false);
        offerTitle();
      } else {
        refresh();
      }
    },
  };

  offerTitle();
  listen("recording-orchestrator-state-changed", () => refresh());
  listen("request-session-title", ({ payload }) => {
    const requestId = payload && payload.request_id;
    emit("session-title-provided", { request_id: requestId, title: title.value.trim() || startWords(new Date()) });
  });
  refresh();
  return section("recording", "Recording", step, meeting, meter, lost, decision, el("div", { class: "row" }, startButton, stopButton, abortButton),
    question,
    el("div", { class: "row" }, title, titleButton), titleHint, line.node, disk.node);
}

// ---- live transcript ---------------------------------------------------------------
function transcriptSection() {
  const list = el("ol", { id: "transcript", class: "transcript" });
  const empty = el("p", { id: "transcript-empty", class: "muted" }, "The transcript shows here while you record.");
  const line = status("transcript-status");
  const lines = new Map();
  listen("broadcast-transcript", ({ payload }) => {
    const data = payload && payload.data;
    if (!data || typeof data.text !== "string") return;
    empty.hidden = true;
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
    save.disabled = !said();
  });
  // A new recording starts with an empty transcript (the last one stays
  // until then, to be saved).
  let transcribing = null;
  listen("recording-state-changed", ({ payload }) => {
    const start = captureStart(payload);
    if (start === null || start === transcribing) return;
    transcribing = start;
    list.replaceChildren();
    lines.clear();
    empty.hidden = false;
    save.disabled = true;
    line.clear();
  });
  // Saved only once there is something to keep: never an empty file.
  const said = () => Array.from(list.querySelectorAll(".text")).some((node) => node.textContent.trim() !== "");
  const save = button("save-transcript", "Save transcript", async () => {
    if (!said()) return;
    const text = Array.from(list.querySelectorAll(".text"), (node) => node.textContent).join("\n");
    const url = `data:text/plain,${encodeURIComponent(text)}`;
    try {
      const path = await invoke("cmd_save_report_asset", { url, defaultName: "transcript.txt" });
      line.ok(`Saved to ${path}`);
    } catch (error) {
      log(LOG_INFO, `cmd_save_report_asset failed: ${errorText(error)}`, "main_page.js");
      if (/^cancel/i.test(errorText(error))) line.ok("Not saved.");
      else line.fail(failureWords("cmd_save_report_asset"));
    }
  });
  save.disabled = true;
  return section("live-transcript", "Live transcript", empty, list, el("div", { class: "row" }, save), line.node);
}

// ---- upload queue ----------------------------------------------------------------------
const UPLOAD_WORDS = {
  Pending: "Waiting to upload",
  Uploading: "Uploading…",
  Completed: "Uploaded",
  Paused: "Paused",
};

// The name a person knows an upload by: its title, else the name given at
// "Save and quit", else when it was recorded, in the locale's words (never
// the file name made up from the date).
function startWords(start) {
  return `Recording of ${start.toLocaleString([], { dateStyle: "medium", timeStyle: "short" })}`;
}
const MADE_UP_NAME = /^recording_([A-Z][a-z]{2}_\d{2}_\d{4}(_\d{2}){3})?$/;
function uploadName(metadata) {
  const title = typeof metadata.user_set_title === "string" ? metadata.user_set_title.trim() : "";
  if (title) return title;
  const given = typeof metadata.final_filename === "string" ? metadata.final_filename.trim() : "";
  if (given && !MADE_UP_NAME.test(given)) return given;
  const start = metadata.start_time ? new Date(metadata.start_time) : null;
  if (start && !Number.isNaN(start.getTime())) {
    return startWords(start);
  }
  return "Recording";
}

function queueSection() {
  const list = el("ul", { id: "upload-queue" });
  const empty = el("p", { id: "uploads-empty", class: "muted" }, "Nothing to upload. Your recordings show here until they are uploaded.");
  const line = status("queue-status");
  const rows = new Map();
  const failures = new Map();

  function statusText(id, status) {
    if (typeof status === "string") return UPLOAD_WORDS[status] || status;
    if (status && status.Failed) {
      const reason = status.Failed.error ? String(status.Failed.error.error_reason || "") : "";
      if (failures.get(id) !== reason) {
        failures.set(id, reason);
        log(LOG_ERROR, `upload ${id} failed: ${reason}`, "main_page.js");
      }
      return "Not uploaded. Retry to try again.";
    }
    return "";
  }
  function row(item) {
    const id = String(item.id);
    let node = rows.get(id);
    if (!node) {
      const progress = el("progress", { class: "progress", max: "100", value: "0" });
      const titleId = `upload-title-${id}`;
      const name = el("input", { id: titleId, class: "title", placeholder: "A title for this recording" });
      const remove = () => call("cmd_delete_pending_upload", { itemId: id }, line).then(() => line.ok("Removed from the uploads."));
      const deleteFile = () => {
        const sessionId = node.dataset.sessionId;
        if (!sessionId) return;
        call("cmd_delete_recording_file_by_session_id", { sessionId }, line).then(() => line.ok("File deleted."));
      };
      // A recording that never reached Palvren has no other copy: removing
      // it, or deleting its file, asks first.
      const removing = question([`delete-confirm-${id}`, `delete-keep-${id}`], "Remove this recording? It was never uploaded, so it is deleted for good.",
        "Remove for good", remove);
      const deleting = question([`delete-file-confirm-${id}`, `delete-file-keep-${id}`],
        "Delete this recording's file? It was never uploaded, so it is deleted for good.", "Delete for good", deleteFile);
      const uploaded = () => node.dataset.status === "Completed";
      const deleteFileButton = button(`delete-file-${id}`, "Delete file", () => (uploaded() ? deleteFile() : deleting.ask()));
      deleteFileButton.classList.add("delete-file");
      deleteFileButton.hidden = true;
      node = el("li", { "data-item": id }, el("span", { class: "name" }), el("span", { class: "state" }), progress,
        el("span", { class: "row actions" },
          el("label", { for: titleId, class: "setting-label" }, "Title"),
          name,
          button(`rename-${id}`, "Rename", () => call("cmd_rename_pending_upload", { itemId: id, title: name.value }, line).then(() => line.ok("Renamed."))),
          button(`retry-${id}`, "Retry", () => call("cmd_retry_failed_upload", { itemId: id }, line).then(() => line.ok("Uploading again."))),
          button(`delete-${id}`, "Remove", () => (uploaded() ? remove() : removing.ask())),
          deleteFileButton),
        removing.node, deleting.node);
      rows.set(id, node);
      list.append(node);
    }
    const metadata = item.metadata || {};
    node.querySelector(".name").textContent = uploadName(metadata);
    node.querySelector(".state").textContent = statusText(id, item.status);
    node.dataset.status = typeof item.status === "string" ? item.status : "Failed";
    node.querySelector(`#retry-${CSS.escape(id)}`).hidden = node.dataset.status !== "Failed";
    // The file is found by the recording's session.
    const sessionId = metadata.session_id ? String(metadata.session_id) : "";
    node.dataset.sessionId = sessionId;
    node.querySelector(".delete-file").hidden = !sessionId;
    empty.hidden = true;
    return node;
  }
  function renderAll(items) {
    if (!Array.isArray(items)) return;
    const keep = new Set(items.map((item) => String(item.id)));
    for (const [id, node] of rows) {
      if (!keep.has(id)) {
        node.remove();
        rows.delete(id);
        failures.delete(id);
      }
    }
    for (const item of items) row(item);
    empty.hidden = rows.size > 0;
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
  return section("uploads", "Uploads", empty, list, line.node);
}

// ---- permissions --------------------------------------------------------------------------
function permissionsSection() {
  const state = el("p", { id: "permissions-state" }, "…");
  const pane = el("select", { id: "permission-pane", "aria-label": "Permission" },
    el("option", { value: "microphone" }, "Microphone"),
    el("option", { value: "system_audio" }, "System audio"),
    el("option", { value: "accessibility" }, "Accessibility"));
  const line = status("permissions-status");
  const allowed = (on) => (on ? "allowed" : "not allowed yet");
  function render(result) {
    if (!result) return;
    state.textContent = `Microphone: ${allowed(result.microphone_granted)} · System audio: ${allowed(result.system_audio_granted)}`;
    state.dataset.microphone = String(Boolean(result.microphone_granted));
    state.dataset.system = String(Boolean(result.system_audio_granted));
  }
  const check = () => call("cmd_check_permissions", {}, line).then(render);
  // The system's privacy settings: asked for and opened where the system
  // has them.
  const buttons = el("div", { id: "permission-controls", class: "row", hidden: true },
    button("check-permissions", "Check again", check),
    button("request-microphone", "Allow the microphone", () => call("cmd_request_microphone_permission", {}, line).then(check)),
    button("request-system-audio", "Allow system audio", () => call("cmd_request_system_audio_permission", {}, line).then(check)),
    button("request-accessibility", "Allow accessibility", () => call("cmd_request_accessibility_permission", {}, line)),
    pane,
    button("open-pane", "Open settings", () => call("cmd_open_permission_settings", { pane: pane.value }, line)));
  const node = section("permissions", "Permissions", state, buttons, line.node);
  osName.then((os) => {
    node.dataset.os = String(os);
    if (os === "linux") {
      // Nothing to allow: the sound server gives every application the
      // microphones and the system's sound.
      state.dataset.microphone = state.dataset.system = "true";
      state.textContent = "On Linux, recording the microphone and the system audio needs no permission.";
      return;
    }
    buttons.hidden = false;
    quiet(check());
  });
  return node;
}

// ---- updates --------------------------------------------------------------------------------
function updatesSection() {
  const found = el("p", { id: "update-state" }, "");
  const line = status("update-status");
  const install = button("install-update", "Install and restart", () => call("cmd_install_update", { source: "main" }, line));
  install.hidden = true;
  async function check() {
    const update = await call("cmd_check_for_update", {}, line);
    line.clear();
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
  const subject = el("input", { id: "ticket-subject", placeholder: "Subject", "aria-label": "Subject" });
  const description = el("textarea", { id: "ticket-description", placeholder: "What happened?", "aria-label": "What happened?" });
  const fields = el("div", { id: "ticket-fields" });
  const crash = el("div", { id: "crash-offer", class: "row", hidden: true },
    el("span", {}, "Palvren closed unexpectedly last time. Send a crash report?"));
  const line = status("support-status");
  const answers = new Map();

  async function loadFields() {
    const list = await call("cmd_get_ticket_fields", {}, line);
    line.clear();
    fields.replaceChildren();
    answers.clear();
    for (const field of list || []) {
      if (field.id === undefined) continue;
      const input = el("input", { "data-field": String(field.id), placeholder: String(field.title || field.id) });
      answers.set(Number(field.id), input);
      fields.append(el("label", {}, `${field.title || field.id} `, input));
    }
  }
  // The desk needs a subject and what happened: a form without them is
  // not sent, and the line names what is missing.
  const required = [[subject, "a subject"], [description, "what happened"]];
  for (const [input] of required) {
    input.addEventListener("input", () => {
      if (input.value.trim() !== "") input.setAttribute("aria-invalid", "false");
    });
  }
  function missing() {
    const empty = required.filter(([input]) => input.value.trim() === "");
    for (const [input] of required) input.setAttribute("aria-invalid", empty.some(([e]) => e === input) ? "true" : "false");
    return empty;
  }
  async function submit() {
    const empty = missing();
    if (empty.length) {
      line.fail(`Fill in ${empty.map(([, words]) => words).join(" and ")} before sending.`);
      empty[0][0].focus();
      return;
    }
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
  // The archive goes into the log folder; the page names the folder.
  async function saveLogs() {
    await call("cmd_package_logs", {}, line);
    const folder = await quiet(invoke("plugin:path|resolve_directory", { directory: LOG_FOLDER }));
    line.ok(folder ? `Logs saved: the archive is in ${folder}` : "Logs saved: the archive is in the log folder.");
  }
  crash.append(
    button("send-crash-report", "Send", () => call("cmd_submit_crash_report", {}, line).then(() => {
      crash.hidden = true;
      line.ok("Crash report sent.");
    })),
    button("skip-crash-report", "Not now", () => (crash.hidden = true)));
  quiet(invoke("cmd_check_crash_detected").then((crashed) => (crash.hidden = !crashed)));
  return section("support", "Help and support", crash, subject, description, fields,
    el("div", { class: "row" },
      button("load-ticket-fields", "More fields", () => quiet(loadFields())),
      button("submit-ticket", "Send request", () => quiet(submit())),
      button("package-logs", "Save logs", () => quiet(saveLogs()))),
    line.node);
}

// ---- about ---------------------------------------------------------------------------------------
// The version, and the log line that tells the page is up.
function aboutLine() {
  const version = el("p", { id: "version", class: "version muted" }, "");
  quiet(invoke("plugin:app|version").then((number) => {
    version.dataset.version = String(number);
    version.textContent = `Version ${number}`;
    log(LOG_INFO, `web interface ${number} loaded on ${location.pathname}`, "main_page.js");
  }));
  return el("footer", { id: "about" }, version);
}

// ---- native requests -------------------------------------------------------------------------------
// "Save and quit" from the quit question: the question and the recording's
// line give way at once to what happens next, and the native side tells
// what that is ("quit-progress"): waiting for the upload, quitting now (no
// upload can run), or called off by a recording that started meanwhile.
const QUIT_WORDS = {
  saving: "Saving the recording before Palvren quits…",
  waiting: "Saving the recording. Palvren quits when its upload has finished, or in a minute at the latest.",
  offline: "Saved. Palvren is offline, so it quits now: the recording is kept and uploads at the next start.",
  signed_out: "Saved. Palvren quits now: the recording is kept and uploads once you sign in.",
};

function quitDialog() {
  const name = el("input", { id: "quit-recording-name", placeholder: "Recording name", "aria-label": "Recording name" });
  const words = el("p", { id: "quit-notice-words" }, QUIT_WORDS.saving);
  const notice = el("div", { id: "quit-notice", class: "card notice", role: "status", hidden: true }, words);
  const dialog = el("div", { id: "quit-dialog", class: "card warning", role: "alertdialog", hidden: true },
    el("p", {}, "A recording is running. Save it before quitting?"), name,
    el("div", { class: "row" },
      button("quit-save", "Save and quit", () => {
        dialog.hidden = true;
        words.textContent = QUIT_WORDS.saving;
        notice.hidden = false;
        if (recordingControls) recordingControls.quitting(true);
        const title = document.getElementById("recording-title");
        // No name: the recording keeps the one made from its start.
        const chosen = name.value.trim() || (title && title.value.trim()) || "";
        quiet(call("cmd_try_quit_while_recording", { recordingName: chosen }));
      }),
      button("quit-now", "Quit now", () => quiet(call("cmd_force_quit", {}))),
      button("quit-cancel", "Cancel", () => (dialog.hidden = true))));
  listen("external-try-quit-while-recording", () => {
    // The title the user gave the running recording names it here too; a
    // name typed at an earlier quit was another recording's.
    const title = document.getElementById("recording-title");
    name.value = title ? title.value.trim() : "";
    dialog.hidden = false;
    dialog.scrollIntoView({ block: "nearest" });
  });
  listen("quit-progress", ({ payload }) => {
    const phase = payload && payload.phase;
    if (phase === "called_off") {
      words.textContent = "Quit called off: a new recording started, so Palvren keeps running.";
      if (recordingControls) recordingControls.quitting(false);
      // Told for a while, then out of the way (a new quit shows it again).
      const shown = words.textContent;
      setTimeout(() => {
        if (words.textContent === shown) notice.hidden = true;
      }, CALLED_OFF_SHOWN_MS);
      return;
    }
    notice.hidden = false;
    if (phase === "waiting") words.textContent = QUIT_WORDS.waiting;
    else if (phase === "quitting") words.textContent = QUIT_WORDS[payload.reason] || QUIT_WORDS.offline;
  });
  return [dialog, notice];
}

export function mainPage(root) {
  document.title = "Palvren";
  document.body.classList.add("main");
  const settings = settingsSection();
  root.append(
    el("header", { class: "masthead" }, el("h1", {}, "Palvren")),
    ...quitDialog(),
    accountSection(),
    onboardingSection(),
    recordingSection(),
    microphoneSection(),
    transcriptSection(),
    queueSection(),
    settings,
    permissionsSection(),
    updatesSection(),
    supportSection(),
    aboutLine(),
  );
  // The menu's Settings… and the panels' "Open settings".
  listen("open-desktop-settings", () => {
    settings.scrollIntoView({ block: "start" });
    settings.classList.add("focus");
    const first = settings.querySelector("input, select");
    if (first) first.focus({ preventScroll: true });
  });
  listen("external-start-recording", () => recordingControls && recordingControls.start("external"));
  listen("external-stop-recording", ({ payload }) =>
    recordingControls && recordingControls.stop((payload && payload.source) || "external"));
}
