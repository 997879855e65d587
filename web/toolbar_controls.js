// The toolbar's recording controls: the running time, the level meter,
// the microphone, stop and abort; and the line that tells when the disk is
// full.
import { invoke, listen } from "/ipc.js";

const LEVEL_POLL_MS = 100;
const CLOCK_TICK_MS = 500;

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

// What a person reads when the recording's microphone went away
// ("recording-microphone-lost" {"lost", "now"}).
export function microphoneLostWords(payload) {
  const lost = payload && payload.lost ? `“${String(payload.lost)}”` : "The microphone";
  const now = payload && payload.now ? `“${String(payload.now)}”` : "another microphone";
  return `${lost} went away during the recording. Palvren goes on recording with ${now}; if the level stays flat, that microphone hears nothing: choose another one.`;
}

// How long a recording has run: m:ss, from an hour on h:mm:ss (the main
// page and the toolbar read alike).
export function runningTime(elapsedMs) {
  const total = Math.max(0, Math.floor(Number(elapsedMs) / 1000) || 0);
  const two = (n) => String(n).padStart(2, "0");
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const seconds = total % 60;
  return hours > 0 ? `${hours}:${two(minutes)}:${two(seconds)}` : `${minutes}:${two(seconds)}`;
}

// The start (Unix ms) of a "recording-state-changed" payload while it is
// Recording.
export function captureStart(state) {
  const recording = state && typeof state === "object" ? state.Recording : null;
  const start = recording ? Number(recording.started_at_unix_ms) : NaN;
  return Number.isFinite(start) ? start : null;
}

// Which account a page speaks for, from the auth states it is given: the
// count goes up whenever another account, or nobody, takes over; not when
// the signed-in user's profile arrives after the sign-in. A page says what
// became of a recording only while the count is the one of its start.
export function accountFollower() {
  let changes = 0;
  let seen = null;
  return {
    follow(auth) {
      const signedIn = Boolean(auth && (auth.is_authenticated || auth.waiting_for_server));
      const user = auth && auth.current_user;
      const id = user && user.id !== undefined && user.id !== null ? String(user.id) : null;
      if (seen && (signedIn !== seen.signedIn || (signedIn && id !== null && seen.id !== null && id !== seen.id))) {
        changes += 1;
      }
      const sameSignIn = seen && seen.signedIn && signedIn;
      seen = { signedIn, id: signedIn ? id ?? (sameSignIn ? seen.id : null) : null };
      return changes;
    },
    changes: () => changes,
    // Whether someone is signed in; null before the first state.
    signedIn: () => (seen ? seen.signedIn : null),
  };
}

// The local time up to which a recording is on disk, as hours and minutes.
function clockTime(ms) {
  return new Date(ms).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
}

// A line that says when the disk refuses the recording ("recording-disk-full-
// changed"), from when audio is no longer kept, and when it takes it again
// (naming the stretch that is missing, if any). It stays after the recording ends,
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
    const lostFrom = payload && payload.lost_from_ms !== undefined ? clockTime(Number(payload.lost_from_ms)) : null;
    if (full) {
      line.textContent = lostFrom
        ? `The disk is full: no audio is kept from ${lostFrom} on`
        : `The disk is full: the recording is kept up to ${clockTime(Number(payload.kept_until_ms))}`;
    } else {
      line.textContent = lostFrom
        ? `The disk has room again: the audio from ${lostFrom} to ${clockTime(Number(payload.lost_until_ms))} is missing`
        : "The disk has room again: the recording is written in full";
    }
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

// A running mm:ss from the recording's start; empty while nothing records.
function runningClock() {
  const clock = el("span", { id: "toolbar-time", class: "time", "data-running": "false" }, "");
  let fromFlow = null; // the recording flow's start
  let fromCapture = null; // the capture's own start
  let ticking = null;
  function render() {
    const start = fromFlow ?? fromCapture;
    clock.dataset.running = start === null ? "false" : "true";
    clock.textContent = start === null ? "" : runningTime(Date.now() - start);
  }
  function follow() {
    render();
    const running = clock.dataset.running === "true";
    if (running && !ticking) ticking = setInterval(render, CLOCK_TICK_MS);
    if (!running && ticking) {
      clearInterval(ticking);
      ticking = null;
    }
  }
  return {
    node: clock,
    flow(start) {
      fromFlow = start;
      follow();
    },
    capture(start) {
      fromCapture = start;
      follow();
    },
  };
}

export function recordingControls() {
  const box = el("span", { id: "toolbar-controls", class: "controls", "data-recording": "false" });
  const clock = runningClock();
  // The track shows also while the microphone is quiet.
  const meter = el("span", { id: "toolbar-meter", class: "meter", "data-level": "0" });
  const bars = Array.from({ length: 16 }, () => el("span", { class: "bar" }));
  meter.append(...bars);
  // Whether a capture runs, as the native side last told (null: not told
  // yet since the page loaded).
  let capturing = null;
  const stop = el("button", { id: "toolbar-stop", type: "button" }, "Stop");
  const abort = el("button", { id: "toolbar-abort", type: "button" }, "Discard");
  const microphone = el("span", { id: "toolbar-microphone", class: "muted", "data-device-id": "" });
  function showMicrophone(device) {
    microphone.textContent = device ? String(device.name) : "";
    microphone.title = microphone.textContent;
    microphone.dataset.deviceId = device ? String(device.id) : "";
  }
  // Discarding deletes the recording for good: the bar asks first.
  const confirm = el("span", { id: "toolbar-discard-question", class: "question", role: "alertdialog",
    "aria-label": "Discard the recording?" });
  const discard = el("button", { id: "toolbar-discard-confirm", type: "button", class: "danger" }, "Discard");
  const keep = el("button", { id: "toolbar-discard-keep", type: "button" }, "Keep recording");
  confirm.append(el("span", {}, "Discard this recording for good?"), discard, keep);
  confirm.hidden = true;
  function asking(on) {
    confirm.hidden = !on;
    stop.hidden = abort.hidden = on || capturing === false;
  }
  stop.addEventListener("click", () => invoke("cmd_signal_recording_stop", { source: "toolbar" }).catch(() => {}));
  abort.addEventListener("click", () => asking(true));
  keep.addEventListener("click", () => asking(false));
  discard.addEventListener("click", () => {
    asking(false);
    invoke("cmd_signal_recording_abort").catch(() => {});
  });
  // Once the recording ends the bar may stay a moment (its window was the
  // one thing on screen): it says what became of the recording.
  const ended = el("span", { id: "toolbar-ended", role: "status" });
  ended.hidden = true;
  let discarded = false;
  listen("recording-discarded", () => (discarded = true));
  // A recording saved after another account signed in is in the uploads of
  // the account it was made under, not of the one signed in now.
  const account = accountFollower();
  let heard = false;
  listen("auth-state-changed", ({ payload }) => {
    heard = true;
    account.follow(payload);
  });
  // The state at the page's start (an answer older than an event is not
  // taken).
  invoke("get_auth_state")
    .then((state) => heard || account.follow(state))
    .catch(() => {});
  let startedUnder = account.changes();
  function capture(on) {
    if (on && capturing !== true) {
      discarded = false;
      ended.hidden = true;
      startedUnder = account.changes();
    } else if (!on && capturing === true) {
      // Signed out, it waits for the next sign-in before it uploads.
      const signedIn = account.signedIn();
      ended.textContent = discarded ? "Recording discarded."
        : startedUnder !== account.changes() || signedIn === null ? "Recording saved."
        : signedIn ? "Saved to your uploads." : "Saved. It uploads once you sign in.";
      ended.hidden = false;
    }
    capturing = on;
    box.dataset.ended = on || ended.hidden ? "false" : "true";
    asking(false);
  }
  const disk = diskNotice("toolbar-disk", "p");
  box.append(clock.node, meter, microphone, stop, abort, confirm, ended);
  const lost = el("p", { id: "toolbar-microphone-lost", class: "status", role: "alert" });
  lost.hidden = true;
  listen("recording-microphone-lost", ({ payload }) => {
    lost.textContent = microphoneLostWords(payload);
    lost.hidden = false;
  });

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
    if (!recording) {
      asking(false);
      lost.hidden = true;
    }
    box.dataset.recording = recording ? "true" : "false";
    const start = recording && state.recording_state ? Number(state.recording_state.recording_start_time) : NaN;
    clock.flow(Number.isFinite(start) ? start : null);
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
  listen("recording-state-changed", ({ payload }) => {
    showMicrophone(recordingMicrophone(payload));
    clock.capture(captureStart(payload));
    capture(Boolean(payload && typeof payload === "object" && payload.Recording));
  });
  loadMicrophone();
  refresh();
  return { controls: box, notice: disk.node, microphoneNotice: lost };
}
