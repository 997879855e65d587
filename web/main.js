// The web interface: one entry page that routes by path.
//   "/", "/index.html"  the main window
//   "/toolbar"          the recording toolbar
//   "/notification"     the notification panel
import { invoke, listen, log } from "/ipc.js";

const LOG_INFO = 3;
const LOG_ERROR = 5;
const MAX_EVENTS = 50;

function element(tag, attributes = {}, text = undefined) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, value);
  if (text !== undefined) node.textContent = text;
  return node;
}

function eventList() {
  const list = element("ol", { id: "events", class: "events" });
  listen("*", ({ event, payload }) => {
    if (event === "log://log") return; // the log's own echo
    const item = element("li");
    item.append(element("code", {}, event), " ", element("span", {}, JSON.stringify(payload)));
    list.prepend(item);
    while (list.children.length > MAX_EVENTS) list.lastChild.remove();
  });
  return list;
}

async function showVersion(target) {
  try {
    const [name, version] = await Promise.all([invoke("plugin:app|name"), invoke("plugin:app|version")]);
    target.textContent = `${name} ${version}`;
    target.dataset.version = version;
    log(LOG_INFO, `web interface ${version} loaded on ${location.pathname}`, "main.js");
  } catch (error) {
    target.textContent = "version unavailable";
    log(LOG_ERROR, `version lookup failed: ${error.message}`, "main.js");
  }
}

function mainPage(root) {
  document.title = "Palvren";
  const version = element("p", { id: "version", class: "version" }, "…");
  root.append(element("h1", {}, "Palvren"), version, element("h2", {}, "Events"), eventList());
  showVersion(version);
}

function toolbarPage(root) {
  document.body.classList.add("toolbar");
  const version = element("span", { id: "version", class: "version" }, "…");
  root.append(element("span", { class: "dot" }), element("span", {}, "Palvren"), version);
  showVersion(version);
}

function notificationPage(root) {
  document.body.classList.add("notification");
  const title = element("p", { id: "notification-title" }, "");
  root.append(title, eventList());
  listen("init_notification_content", ({ payload }) => {
    title.textContent = payload && payload.title ? String(payload.title) : "";
  });
  log(LOG_INFO, "notification page loaded", "main.js");
}

const routes = {
  "/": mainPage,
  "/index.html": mainPage,
  "/toolbar": toolbarPage,
  "/notification": notificationPage,
};

const path = location.pathname.replace(/\/+$/, "") || "/";
const root = document.getElementById("app");
(routes[path] || mainPage)(root);
