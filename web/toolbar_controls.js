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

export function recordingControls() {
  const box = el("span", { id: "toolbar-controls", class: "controls", "data-recording": "false" });
  const meter = el("span", { id: "toolbar-meter", class: "meter", "data-level": "0" });
  const bars = Array.from({ length: 16 }, () => el("span", { class: "bar" }));
  meter.append(...bars);
  const stop = el("button", { id: "toolbar-stop", type: "button" }, "Stop");
  const abort = el("button", { id: "toolbar-abort", type: "button" }, "Discard");
  stop.addEventListener("click", () => invoke("cmd_signal_recording_stop", { source: "toolbar" }).catch(() => {}));
  abort.addEventListener("click", () => invoke("cmd_signal_recording_abort").catch(() => {}));
  box.append(meter, stop, abort);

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
    box.dataset.recording = recording ? "true" : "false";
    poll(recording);
  }
  listen("recording-orchestrator-state-changed", () => refresh());
  refresh();
  return box;
}
