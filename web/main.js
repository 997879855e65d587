// The web interface: one entry page that routes by path.
//   "/", "/index.html"  the main window
//   "/toolbar"          the recording toolbar
//   "/notification", "/notifications/idle", "/notifications/<kind>"
//                       the notification panel
import { emit, invoke, listen, log } from "/ipc.js";
import { mainPage } from "/main_page.js";
import { recordingControls } from "/toolbar_controls.js";

const LOG_INFO = 3;
const LOG_ERROR = 5;

function element(tag, attributes = {}, text = undefined) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, value);
  if (text !== undefined) node.textContent = text;
  return node;
}

// The recording toolbar. The native side asks for the page's size with
// "get_toolbar_size"; the page answers with its measured size and layout.
// Pressing on the bar (not on a button) lets the user drag the window.
const TOOLBAR_LAYOUT = "legacy";

// Reports sent close together may overtake each other on their way; each
// names this page's load and its count, and the native side applies only
// the newest.
const PAGE_LOADED_AT = Math.floor(performance.timeOrigin);
let sizeReports = 0;

function reportToolbarSize(root) {
  const rect = root.getBoundingClientRect();
  const size = { width: Math.ceil(rect.width), height: Math.ceil(rect.height) };
  sizeReports += 1;
  const report = { page: PAGE_LOADED_AT, seq: sizeReports };
  return invoke("set_toolbar_size", { size, layout: TOOLBAR_LAYOUT, report }).catch((error) =>
    log(LOG_ERROR, `set_toolbar_size failed: ${error.message}`, "main.js"),
  );
}

function toolbarButton(id, label, command) {
  const button = element("button", { id, type: "button" }, label);
  button.addEventListener("click", () =>
    invoke(command).catch((error) => log(LOG_ERROR, `${command} failed: ${error.message}`, "main.js")),
  );
  return button;
}

function toolbarPage(root) {
  document.body.classList.add("toolbar");
  // What the bar is about, in a word: a recording runs.
  const label = element("span", { id: "toolbar-label", class: "label" }, "Recording");
  listen("recording-state-changed", ({ payload }) => {
    label.textContent = payload && typeof payload === "object" && payload.Recording ? "Recording" : "Stopped";
  });
  const { controls, notice, microphoneNotice } = recordingControls();
  // "Hide" and "×" both put the toolbar away the one way the native side
  // allows while a recording runs.
  const row = element("div", { class: "toolbar-row" });
  const hide = toolbarButton("hide-toolbar", "Hide", "dismiss_toolbar");
  const close = toolbarButton("dismiss-toolbar", "×", "dismiss_toolbar");
  close.setAttribute("aria-label", "Close the toolbar");
  row.append(element("span", { class: "dot" }), label, controls, hide, close);
  // When nothing else on the desktop shows the recording, the bar stays and
  // says why.
  const kept = element("p", { id: "toolbar-kept", class: "status", role: "status" });
  kept.hidden = true;
  listen("toolbar-kept-on-screen", () => {
    kept.textContent = "The toolbar stays while the recording runs: nothing else on this desktop shows it. Stop or Discard ends it.";
    kept.hidden = false;
  });
  listen("recording-orchestrator-state-changed", () => (kept.hidden = true));
  // The notices go under the row and take its width, never more.
  root.append(row, notice, microphoneNotice, kept);
  log(LOG_INFO, `web interface loaded on ${location.pathname}`, "main.js");
  // Once asked, the page reports again whenever its content changes its
  // size (the recording controls and the notices arrive later), so the
  // window never clips it.
  let sizeAsked = false;
  listen("get_toolbar_size", () => {
    sizeAsked = true;
    return reportToolbarSize(root);
  });
  new ResizeObserver(() => {
    if (sizeAsked) reportToolbarSize(root);
  }).observe(root);
  listen("toolbar_hover_focus", ({ payload }) => root.classList.toggle("hover", payload === true));
  root.addEventListener("mousedown", (event) => {
    if (event.button !== 0 || event.target.closest("button")) return;
    invoke("plugin:window|start_dragging").catch(() => {});
  });
}

// The notification panel's page. The native side routes it with
// "set_notification_route" (no reload), preloads the payload, then sends it
// as content; the page answers with its measured size. Texts from outside
// (titles, names, links) are only ever set as text.
const NOTIFICATION_TEXTS = {
  "meeting-detected": (data) => [`${data.platform_display_name || "Meeting"} detected`, "Record this meeting?"],
  "report-ready": (data) => [data.meeting_name || "Your report", "Your meeting report is ready."],
  "join-and-start-meeting": (data) => [data.meeting_name || "Meeting", "Your meeting is starting."],
  "meeting-end-detected": (data) => ["Meeting ended?", `${data.detached_app || "The meeting"} released the microphone.`],
  "no-microphone-detected": () => ["No microphone detected", "Check your audio input settings."],
};

function proxyToMain(event, data = null) {
  emit("open_main_window_and_emit_event", { event, data });
}

// The first meeting link that is https, opened through the opener plugin.
function openMeetingLink(links) {
  for (const link of links || []) {
    if (typeof link !== "string") continue;
    let url;
    try {
      url = new URL(link);
    } catch {
      continue;
    }
    if (url.protocol !== "https:") continue;
    invoke("plugin:opener|open_url", { url: url.href }).catch((error) =>
      log(LOG_ERROR, `opening the meeting link failed: ${error.message}`, "main.js"),
    );
    return;
  }
}

// Starts the recording flow from the notification itself.
function startRecording(data) {
  const args = { detectedPlatform: data.detected_platform || data.platform || null };
  if (data.user_event_group) args.associatedEvent = data.user_event_group;
  invoke("cmd_orchestrate_start_recording", args).catch((error) =>
    log(LOG_ERROR, `starting the recording failed: ${error.message}`, "main.js"),
  );
}

// The id the page and the native side name a card by.
function notificationId(payload) {
  return (payload && payload.data && payload.data.id) || (payload && payload.type) || "notification";
}

// The card names only a kind of platform ("other" for every application
// outside the known ones); the native side knows which application the
// card it showed stands for and switches detection off for that one.
function disableDetection(cardId) {
  emit("disable_meeting_detection", { id: String(cardId) });
}

const NOTIFICATION_ACTIONS = {
  "meeting-detected": (data, cardId) => [
    ["Start recording", () => startRecording(data)],
    [`Don't detect ${data.platform_display_name || "this application"}`, () => disableDetection(cardId)],
  ],
  "report-ready": (data) => [["View report", () => proxyToMain("open-desktop-page", { page: "report", sessionId: data.id ?? null })]],
  "join-and-start-meeting": (data) => [
    ["Join and record", () => {
      openMeetingLink(data.meeting_links);
      startRecording(data);
    }],
  ],
  "meeting-end-detected": () => [["Stop recording", () => proxyToMain("external-stop-recording", { source: "notification" })]],
  "no-microphone-detected": () => [["Open settings", () => proxyToMain("open-desktop-settings", null)]],
};

// The cards that speak of the recording that runs.
const ABOUT_THE_RECORDING = new Set(["meeting-end-detected"]);

function notificationKind(path) {
  const match = /^\/notifications\/([a-z-]+)$/.exec(path || "");
  return match && match[1] !== "idle" ? match[1] : null;
}

function notificationPage(root) {
  document.body.classList.add("notification");
  const card = element("div", { id: "notification-card", class: "notification-card" });
  root.append(card);
  let shown = null;

  const dismiss = () => emit("dismiss_notification", { id: shown ? notificationId(shown) : null });
  function measure() {
    const box = card.getBoundingClientRect();
    return { width: Math.ceil(box.width), height: Math.ceil(box.height) };
  }
  function render(payload) {
    card.replaceChildren();
    const kind = payload && payload.type;
    const data = (payload && payload.data) || {};
    const texts = NOTIFICATION_TEXTS[kind];
    if (!texts) return;
    const [title, body] = texts(data);
    const close = element("button", { id: "notification-close", class: "close", "aria-label": "Close" }, "\u00d7");
    close.addEventListener("click", dismiss);
    const actions = element("div", { class: "actions" });
    for (const [label, run] of (NOTIFICATION_ACTIONS[kind] || (() => []))(data, notificationId(payload))) {
      const button = element("button", { class: "action" }, label);
      button.addEventListener("click", () => {
        run();
        dismiss();
      });
      actions.append(button);
    }
    card.append(close, element("p", { id: "notification-title", class: "title" }, String(title)),
      element("p", { class: "body" }, String(body)), actions);
  }
  function follow(path) {
    if (typeof path !== "string") return;
    if (path !== location.pathname) history.replaceState(null, "", path);
    const kind = notificationKind(path);
    document.body.dataset.route = kind || "idle";
    if (!kind) {
      shown = null;
      card.replaceChildren();
    }
  }
  // The panel is hidden until it is sized, and a hidden page gets no
  // animation frames: run after the current task instead; measuring lays
  // the card out.
  function afterLayout(run) {
    setTimeout(run, 0);
  }

  listen("set_notification_route", ({ payload }) => follow(payload && payload.path));
  listen("preload_notification_payload", ({ payload }) => {
    render(payload);
    afterLayout(() => emit("notification_ui_ready", { id: notificationId(payload), ...measure() }));
  });
  listen("init_notification_content", ({ payload }) => {
    shown = payload;
    render(payload);
    afterLayout(() => emit("notification_resize", { id: notificationId(payload), ...measure() }));
  });
  // A card about the running recording goes once that recording stops:
  // its button would have nothing left to act on.
  listen("recording-state-changed", ({ payload }) => {
    const recording = payload && typeof payload === "object" && payload.Recording;
    if (!recording && shown && ABOUT_THE_RECORDING.has(shown.type)) {
      log(LOG_INFO, `${shown.type} closed: the recording stopped`, "main.js");
      dismiss();
      shown = null;
      card.replaceChildren();
    }
  });
  listen("notification_hover_focus", ({ payload }) => {
    document.body.dataset.hover = payload === true ? "true" : "false";
  });
  follow(location.pathname);
  log(LOG_INFO, "notification page loaded", "main.js");
  emit("notification_router_ready", null);
}

const routes = {
  "/": mainPage,
  "/index.html": mainPage,
  "/toolbar": toolbarPage,
  "/notification": notificationPage,
};

const path = location.pathname.replace(/\/+$/, "") || "/";
const root = document.getElementById("app");
(routes[path] || (path.startsWith("/notifications/") ? notificationPage : mainPage))(root);
