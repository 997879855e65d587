// The page's side of the shell's IPC: invoke(command, args), emit(event,
// payload) and listen(event, handler).
//
// Every message is one JSON text:
//   page -> shell  {"kind":"invoke","id":<n>,"command":"...","args":{...}}
//                  {"kind":"emit","event":"...","payload":...,"target":"<window label>"?}
//   shell -> page  {"kind":"response","id":<n>,"ok":true,"payload":...}
//                  {"kind":"response","id":<n>,"ok":false,"error":"..." or a record}
//                  {"kind":"event","event":"...","payload":...,"source":...,"target":...}
//
// The webview backend provides the transport before the page's scripts run:
// it sets window.__PALVREN_IPC__ = { post(text) { ... } }, and hands every
// message for the page to window.__PALVREN_IPC__.receive(text), which this
// module installs. Without a transport, invoke() rejects.

const bridge = (window.__PALVREN_IPC__ = window.__PALVREN_IPC__ || {});
const pending = new Map();
const listeners = new Map(); // event name (or "*") -> Set of handlers
let nextId = 1;

function post(message) {
  if (typeof bridge.post !== "function") throw new Error("no IPC transport");
  bridge.post(JSON.stringify(message));
}

function dispatchEvent(message) {
  const event = { event: message.event, payload: message.payload ?? null, source: message.source ?? null };
  for (const key of [message.event, "*"]) {
    for (const handler of listeners.get(key) || []) {
      try {
        handler(event);
      } catch (error) {
        console.error("event handler failed", error);
      }
    }
  }
}

// A failed command: its error text, or for the few commands that fail with
// a record, the record (as `value`, its JSON text as the message).
function commandError(value) {
  const error = new Error(typeof value === "string" ? value : JSON.stringify(value));
  error.value = value;
  return error;
}

bridge.receive = (text) => {
  let message;
  try {
    message = typeof text === "string" ? JSON.parse(text) : text;
  } catch {
    return;
  }
  if (!message || typeof message !== "object") return;
  if (message.kind === "response") {
    const call = pending.get(message.id);
    if (!call) return;
    pending.delete(message.id);
    if (message.ok) call.resolve(message.payload ?? null);
    else call.reject(commandError(message.error));
  } else if (message.kind === "event") {
    dispatchEvent(message);
  }
};

// Runs a command ("plugin:app|version", "cmd_foo") and resolves with its
// reply; rejects with the shell's error text.
export function invoke(command, args = {}) {
  return new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    try {
      post({ kind: "invoke", id, command, args });
    } catch (error) {
      pending.delete(id);
      reject(error);
    }
  });
}

// Sends an event from this page, to every target or to one window label.
export function emit(event, payload = null, target = undefined) {
  const message = { kind: "emit", event, payload };
  if (target !== undefined) message.target = target;
  post(message);
}

// Calls handler({event, payload, source}) for every event of that name
// ("*": every event). Returns a function that stops listening.
export function listen(event, handler) {
  if (!listeners.has(event)) listeners.set(event, new Set());
  listeners.get(event).add(handler);
  return () => listeners.get(event)?.delete(handler);
}

// Writes into the application log through the log plugin (levels 1 Trace,
// 2 Debug, 3 Info, 4 Warn, 5 Error).
export function log(level, message, location = undefined) {
  const args = { level, message };
  if (location) args.location = location;
  return invoke("plugin:log|log", args).catch(() => {});
}
