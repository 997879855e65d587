// The toolbar's recording controls: stop, abort and the level meter, shown
// while the recording flow is in its Recording step.
import { invoke, listen } from "/ipc.js";

const LEVEL_POLL_MS = 100;

function el(tag, attributes = {}, text = undefined) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, value);
  if (text !== undefined) node.textContent = text;
  return node;
}

// The microphone of a "recording-state-changed" payload while it is
// Recording (the main page shows it too).
export function recordingMicrophone(state) {
  const recording = state && typeof state === "object" ? state.Recording : null;
  const device = recording && recording.params ? recording.params.microphone : null;
  return device && typeof device === "object" ? device : null;
}

// The local time up to which a recording is on disk, as hours and minutes.
function clockTime(ms) {
  return new Date(ms).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
}

// A line that says when the disk refuses the recording ("recording-disk-full-
// changed") and when it takes it again. It stays after the recording ends,
// so that the user learns where the file stops, until the next recording
// starts (whose own writer tells again if the disk is still full).
export function diskNotice(id, tag = "p") {
  const line = el(tag, { id, class: "status error", role: "alert", "data-disk": "ok" });
  line.hidden = true;
  let stale = false; // shown for a recording that has ended
  listen("recording-disk-full-changed", ({ payload }) => {
    const full = Boolean(payload && payload.full);
    line.dataset.disk = full ? "full" : "ok";
    line.classList.toggle("error", full);
    line.textContent = full
      ? `The disk is full: the recording is kept up to ${clockTime(Number(payload.kept_until_ms))}`
      : "The disk has room again: the recording is written in full";
    line.hidden = false;
    stale = false;
  });
  return {
    node: line,
    // The page saw the recording step begin or end.
    recording(on) {
      if (!on) stale = true;
      else if (stale) line.hidden = true;
    },
  };
}

export function recordingControls() {
  const box = el("span", { id: "toolbar-controls", class: "controls", "data-recording": "false" });
  const meter = el("span", { id: "toolbar-meter", class: "meter", "data-level": "0" });
  const bars = Array.from({ length: 16 }, () => el("span", { class: "bar" }));
  meter.append(...bars);
  const stop = el("button", { id: "toolbar-stop", type: "button" }, "Stop");
  const abort = el("button", { id: "toolbar-abort", type: "button" }, "Discard");
  const microphone = el("span", { id: "toolbar-microphone", class: "muted", "data-device-id": "" });
  function showMicrophone(device) {
    microphone.textContent = device ? String(device.name) : "";
    microphone.title = microphone.textContent;
    microphone.dataset.deviceId = device ? String(device.id) : "";
  }
  stop.addEventListener("click", () => invoke("cmd_signal_recording_stop", { source: "toolbar" }).catch(() => {}));
  abort.addEventListener("click", () => invoke("cmd_signal_recording_abort").catch(() => {}));
  const disk = diskNotice("toolbar-disk", "span");
  box.append(meter, microphone, stop, abort, disk.node);

  let polling = null;
  function poll(on) {
    if (on && !polling) {
      polling = setInterval(async () => {
        const levels = await invoke("cmd_get_audio_spectrum").catch(() => null);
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
      meter.dataset.level = "0";
    }
  }
  async function refresh() {
    const state = await invoke("cmd_get_orchestrator_recording_state").catch(() => null);
    const recording = Boolean(state && state.current_step === "Recording");
    if (recording !== (box.dataset.recording === "true")) disk.recording(recording);
    box.dataset.recording = recording ? "true" : "false";
    poll(recording);
  }
  // The toolbar shows while a recording runs; a page loaded after its start
  // asks for the list, which marks the microphone the recording's state
  // names. Every later state names it itself, also when the recording moved
  // to another microphone.
  async function loadMicrophone() {
    const devices = await invoke("cmd_list_audio_inputs").catch(() => null);
    const selected = Array.isArray(devices) ? devices.find((d) => d && d.isSelected && d.id !== "DEFAULT") : null;
    if (selected && !microphone.dataset.deviceId) showMicrophone(selected);
  }
  listen("recording-orchestrator-state-changed", () => refresh());
  listen("recording-state-changed", ({ payload }) => showMicrophone(recordingMicrophone(payload)));
  loadMicrophone();
  refresh();
  return box;
}
