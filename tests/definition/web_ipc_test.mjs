// The web interface's IPC module against a scripted transport.
import { test } from "node:test";
import assert from "node:assert/strict";
import { fileURLToPath } from "node:url";
import path from "node:path";

const posted = [];
globalThis.window = globalThis;
window.__PALVREN_IPC__ = { post: (text) => posted.push(JSON.parse(text)) };

const webDir = process.env.PALVREN_WEB_DIST || path.join(path.dirname(fileURLToPath(import.meta.url)), "../../web");
const ipc = await import(path.join(webDir, "ipc.js"));
const receive = (message) => window.__PALVREN_IPC__.receive(JSON.stringify(message));

test("invoke posts the message and resolves with the reply", async () => {
  const reply = ipc.invoke("plugin:app|version");
  const message = posted.at(-1);
  assert.deepEqual({ ...message, id: 0 }, { kind: "invoke", id: 0, command: "plugin:app|version", args: {} });
  receive({ kind: "response", id: message.id + 1000, ok: true, payload: "wrong call" });
  receive({ kind: "response", id: message.id, ok: true, payload: "1.44.0" });
  assert.equal(await reply, "1.44.0");
});

test("invoke rejects with the shell's error text", async () => {
  const reply = ipc.invoke("plugin:window|set_size", { width: 1 });
  receive({ kind: "response", id: posted.at(-1).id, ok: false, error: "Command plugin:window|set_size not allowed by ACL" });
  await assert.rejects(reply, { message: "Command plugin:window|set_size not allowed by ACL" });
});

test("listeners see their events and every event under *", () => {
  const named = [];
  const all = [];
  const stop = ipc.listen("recording-state-changed", (e) => named.push(e.payload));
  ipc.listen("*", (e) => all.push(e.event));
  receive({ kind: "event", event: "recording-state-changed", payload: { state: "recording" }, source: null });
  receive({ kind: "event", event: "other", payload: null, source: "toolbar" });
  stop();
  receive({ kind: "event", event: "recording-state-changed", payload: { state: "idle" }, source: null });
  assert.deepEqual(named, [{ state: "recording" }]);
  assert.deepEqual(all, ["recording-state-changed", "other", "recording-state-changed"]);
});

test("garbage from the transport is ignored", () => {
  window.__PALVREN_IPC__.receive("not json");
  window.__PALVREN_IPC__.receive("42");
  receive({ kind: "response", id: 999999, ok: true });
});

test("emit and log post their messages", async () => {
  ipc.emit("notification_ui_ready", { ready: true }, "main");
  assert.deepEqual(posted.at(-1), { kind: "emit", event: "notification_ui_ready", payload: { ready: true }, target: "main" });
  const logged = ipc.log(3, "loaded", "main.js");
  assert.deepEqual(posted.at(-1).args, { level: 3, message: "loaded", location: "main.js" });
  receive({ kind: "response", id: posted.at(-1).id, ok: false, error: "plugin log not found" });
  await logged; // a failed log call never rejects
});

test("without a transport invoke rejects", async () => {
  const transport = window.__PALVREN_IPC__.post;
  delete window.__PALVREN_IPC__.post;
  await assert.rejects(ipc.invoke("plugin:app|name"), { message: "no IPC transport" });
  window.__PALVREN_IPC__.post = transport;
});
