// The page of drovane-console. Everything it shows comes from the console's event stream; every
// text that came off the wire is set as text (textContent), never parsed as markup.
"use strict";

(function () {
  const MAX_POINTS = 10000;    // per plot: 2.8 hours of rates, 14 of heartbeats
  const MAX_LOG_KEPT = 10000;  // log records kept for the filter
  const MAX_LOG_ROWS = 2000;   // of them shown
  const MAX_LIST = 500;        // timeline, history and transcript entries shown

  const $ = (id) => document.getElementById(id);
  const stats = { events: 0, renders: 0, logsShown: 0, missed: 0, lastRender: 0 };
  window.drovaneConsole = stats;

  let t0 = null;        // time of the first event: the plots' zero
  let clockOffset = 0;  // the console's clock minus this browser's
  let offline = false;
  let state = null;
  const pending = [];   // events not yet drawn
  let drawScheduled = false;

  function rel(t) {
    if (t0 === null) t0 = t;
    return t - t0;
  }

  function clock(t) {
    const d = new Date(t * 1000);
    const pad = (n, w) => String(n).padStart(w || 2, "0");
    return pad(d.getHours()) + ":" + pad(d.getMinutes()) + ":" + pad(d.getSeconds()) + "." +
      pad(d.getMilliseconds(), 3);
  }

  function cell(row, text, cls) {
    const td = document.createElement("td");
    td.textContent = text;
    if (cls) td.className = cls;
    row.appendChild(td);
    return td;
  }

  function prependBounded(list, node) {
    list.insertBefore(node, list.firstChild);
    while (list.childNodes.length > MAX_LIST) list.removeChild(list.lastChild);
  }

  // --- plots -------------------------------------------------------------------------------

  const charts = {};
  const TIMELINE_ROWS = ["heartbeat", "status", "startup", "answer", "domain", "gap", "back",
                         "timeout", "return", "pm"];
  const TIMELINE_COLOURS = { heartbeat: "#17823b", status: "#16a085", startup: "#2c6fbb", answer: "#8e44ad",
    domain: "#d35400", gap: "#c0392b", back: "#27ae60", timeout: "#c0392b", return: "#27ae60",
    pm: "#7f8c8d" };

  function makeChart(id, title, datasets, yTitle, scatter) {
    if (typeof Chart === "undefined") return null;
    return new Chart($(id), {
      type: scatter ? "scatter" : "line",
      data: { datasets: datasets.map((d) => ({ label: d.label, data: [], borderColor: d.colour,
        backgroundColor: d.colour, pointRadius: scatter ? 3 : 0, borderWidth: 1.5,
        showLine: !scatter })) },
      options: {
        animation: false, responsive: true, maintainAspectRatio: false, parsing: false,
        normalized: true,
        plugins: { title: { display: true, text: title }, legend: { display: datasets.length > 1 } },
        scales: { x: { type: "linear", title: { display: true, text: "s since the first event" } },
                  y: { beginAtZero: true, title: { display: true, text: yTitle } } },
      },
    });
  }

  function setupCharts() {
    charts.interval = makeChart("chart-interval", "heartbeat interval (domain's clock)",
      [{ label: "interval", colour: "#17823b" }], "s", true);
    charts.rtt = makeChart("chart-rtt", "round trip per request",
      [{ label: "round trip", colour: "#8e44ad" }], "ms", true);
    charts.datagrams = makeChart("chart-datagrams", "datagrams a second",
      [{ label: "in", colour: "#2c6fbb" }, { label: "out", colour: "#d35400" }], "datagrams/s");
    charts.bytes = makeChart("chart-bytes", "bytes a second",
      [{ label: "in", colour: "#2c6fbb" }, { label: "out", colour: "#d35400" }], "bytes/s");
    if (typeof Chart !== "undefined") {
      charts.timeline = new Chart($("chart-timeline"), {
        type: "scatter",
        data: { datasets: TIMELINE_ROWS.map((r) => ({ label: r, data: [], pointRadius: 4,
          backgroundColor: TIMELINE_COLOURS[r], borderColor: TIMELINE_COLOURS[r] })) },
        options: {
          animation: false, responsive: true, maintainAspectRatio: false, parsing: false,
          plugins: { legend: { display: false }, title: { display: true,
            text: "statuses and events" } },
          scales: {
            x: { type: "linear", title: { display: true, text: "s since the first event" } },
            y: { min: -0.5, max: TIMELINE_ROWS.length - 0.5, reverse: true,
                 afterBuildTicks: (axis) => {
                   axis.ticks = TIMELINE_ROWS.map((_, i) => ({ value: i }));
                 },
                 ticks: { autoSkip: false, callback: (v) => TIMELINE_ROWS[v] || "" } },
          },
        },
      });
    }
  }

  function point(chart, set, x, y) {
    if (!chart) return;
    const data = chart.data.datasets[set].data;
    data.push({ x: x, y: y });
    if (data.length > MAX_POINTS) data.splice(0, data.length - MAX_POINTS);
    chart.$dirty = true;
  }

  function timelinePoint(what, t) {
    const row = TIMELINE_ROWS.indexOf(what);
    if (row >= 0) point(charts.timeline, row, rel(t), row);
  }

  // --- the state at a glance ---------------------------------------------------------------

  function showState(s) {
    state = s;
    offline = s.offline;
    clockOffset = offline ? 0 : s.t - Date.now() / 1000;
    const link = $("link");
    if (offline) {
      link.textContent = "recording";
      link.className = "badge offline";
      $("commands").hidden = true;
    }
    const st = s.domain.status;
    const ds = $("domain-status");
    ds.textContent = st === null ? "no status yet" : st === 1 ? "up" : st === 0 ? "down" :
      "status " + st;
    ds.className = "big " + (st === null ? "none" : st === 1 ? "up" : "down");
    const pm = $("pm-side");
    pm.textContent = offline ? "recording" : s.pm.silent ? "silent" :
      s.pm.status === 1 ? "announcing up" : s.pm.status === 0 ? "announcing down" :
      "announcing " + s.pm.status;
    pm.className = "big " + (s.pm.silent ? "silent" : s.pm.status === 1 ? "up" : "down");
    $("pm-period").textContent = offline ? "" : "every " + s.pm.period + " s";
    const seen = $("pm-seen");
    seen.textContent = s.pm.seen;
    seen.className = "big " + (s.pm.seen === "up" ? "up" : s.pm.seen === "down" ? "down" : "none");
    for (const k of Object.keys(s.counters)) {
      const el = $("counter-" + k);
      if (el) el.textContent = String(s.counters[k]);
    }
    const note = $("capture-note");
    note.hidden = s.counters.captureDropped === 0;
    note.textContent = "the download lacks the oldest " + s.counters.captureDropped +
      " datagrams (the capture is bounded)";
    showAge();
  }

  function showAge() {
    if (!state || state.domain.lastT === null) return;
    const now = offline ? state.t : Date.now() / 1000 + clockOffset;
    const age = Math.max(0, now - state.domain.lastT);
    $("status-age").textContent = (offline ? "last status at " + clock(state.domain.lastT) :
      "last status " + age.toFixed(1) + " s ago") + (state.domain.gap ? ", heartbeat gap" : "");
  }

  // --- log records -------------------------------------------------------------------------

  const logs = [];
  const sources = new Set();
  let paused = false;
  let newWhilePaused = 0;

  function logMatches(r) {
    const text = $("log-filter").value.toLowerCase();
    const source = $("log-source").value;
    return (!source || r.source === source) &&
      (!text || r.text.toLowerCase().includes(text) || r.source.toLowerCase().includes(text));
  }

  function logRow(r) {
    const tr = document.createElement("tr");
    tr.className = "kind-" + r.kind;
    cell(tr, clock(r.t), "received");
    cell(tr, r.stamp === null ? "" : r.stamp, "stamp");
    cell(tr, r.kind, "kind");
    cell(tr, r.source, "source");
    cell(tr, r.level, "level");
    cell(tr, r.cut > 0 ? r.text + " … (" + r.cut + " more bytes)" : r.text, "text");
    return tr;
  }

  function countHidden() {
    let hidden = 0;
    for (const r of logs) if (!logMatches(r)) hidden++;
    $("log-hidden").textContent = "hidden by the filter: " + hidden;
  }

  function renderLogs() {
    const body = $("log-table").tBodies[0];
    body.replaceChildren();
    let shown = 0;
    for (let i = logs.length - 1; i >= 0 && shown < MAX_LOG_ROWS; i--) {
      if (logMatches(logs[i])) {
        body.appendChild(logRow(logs[i]));
        shown++;
      }
    }
    stats.logsShown = shown;
    countHidden();
  }

  function addLog(r) {
    logs.push(r);
    if (logs.length > MAX_LOG_KEPT) logs.splice(0, logs.length - MAX_LOG_KEPT);
    if (r.source && !sources.has(r.source)) {
      sources.add(r.source);
      const o = document.createElement("option");
      o.value = r.source;
      o.textContent = r.source;
      $("log-source").appendChild(o);
    }
    if (paused) {
      newWhilePaused++;
      $("log-paused").textContent = newWhilePaused + " new while paused";
      return;
    }
    if (logMatches(r)) freshLogs.push(r);
  }

  // The records of one redraw: a few are put on top one by one; a flood is drawn once from the
  // newest, so that a redraw costs at most one table of rows whatever came.
  const freshLogs = [];

  function showFreshLogs() {
    if (freshLogs.length === 0) return;
    if (freshLogs.length > MAX_LOG_ROWS / 4) {
      freshLogs.length = 0;
      renderLogs();
      return;
    }
    const body = $("log-table").tBodies[0];
    for (const r of freshLogs) body.insertBefore(logRow(r), body.firstChild);
    freshLogs.length = 0;
    while (body.rows.length > MAX_LOG_ROWS) body.deleteRow(-1);
    stats.logsShown = body.rows.length;
    countHidden();
  }

  // --- commands ----------------------------------------------------------------------------

  const history = new Map();

  function showCommand(e) {
    let tr = history.get(e.id);
    if (!tr) {
      tr = document.createElement("tr");
      tr.dataset.id = String(e.id);
      for (const c of ["id", "time", "command", "state", "result", "rtt"]) cell(tr, "", c);
      tr.cells[0].textContent = String(e.id);
      tr.cells[1].textContent = clock(e.t);
      history.set(e.id, tr);
      prependBounded($("history").tBodies[0], tr);
    }
    tr.cells[2].textContent = e.text;
    tr.cells[3].textContent = e.state;
    tr.cells[4].textContent = e.result;
    tr.cells[5].textContent = e.rtt === null ? "" : e.rtt.toFixed(1) + " ms";
    tr.className = e.state;
    if (e.rtt !== null) point(charts.rtt, 0, rel(e.t), e.rtt);
  }

  async function send(command) {
    const error = $("cmd-error");
    error.textContent = "";
    try {
      const body = new URLSearchParams({ command: command });
      const r = await fetch("/command", { method: "POST", body: body });
      const answer = await r.json();
      if (!r.ok) error.textContent = answer.error || ("refused: " + r.status);
    } catch (err) {
      error.textContent = "the console did not take it: " + err;
    }
  }

  function setupCommands() {
    for (const b of document.querySelectorAll("#command-buttons button[data-command]")) {
      b.addEventListener("click", () => send(b.dataset.command));
    }
    $("cmd-id").addEventListener("click", () => send("id " + $("arg-id").value.trim()));
    $("cmd-period").addEventListener("click", () => send("period " + $("arg-period").value.trim()));
    $("cmd-line").addEventListener("click", () => send($("arg-line").value.trim()));
    $("arg-line").addEventListener("keydown", (e) => {
      if (e.key === "Enter") send($("arg-line").value.trim());
    });
    $("log-filter").addEventListener("input", renderLogs);
    $("log-source").addEventListener("change", renderLogs);
    $("log-pause").addEventListener("click", () => {
      paused = !paused;
      $("log-pause").textContent = paused ? "resume" : "pause";
      if (!paused) {
        newWhilePaused = 0;
        $("log-paused").textContent = "";
        renderLogs();
      }
    });
  }

  // --- the event stream --------------------------------------------------------------------

  function listItem(list, cls, text) {
    const li = document.createElement("li");
    li.className = cls;
    li.textContent = text;
    prependBounded(list, li);
    return li;
  }

  function take(e) {
    stats.events++;
    switch (e.k) {
      case "state": showState(e); break;
      case "status":
        timelinePoint(e.startUp ? "startup" : e.answer ? "answer" : "status", e.t);
        break;
      case "beat":
        timelinePoint("heartbeat", e.t);
        if (e.interval !== null) point(charts.interval, 0, rel(e.t), e.interval);
        break;
      case "tl": {
        timelinePoint(e.what, e.t);
        const li = listItem($("timeline-list"), e.what, clock(e.t) + "  " + e.what + ": " + e.text);
        li.dataset.what = e.what;
        break;
      }
      case "rate":
        point(charts.datagrams, 0, rel(e.t), e.inD);
        point(charts.datagrams, 1, rel(e.t), e.outD);
        point(charts.bytes, 0, rel(e.t), e.inB);
        point(charts.bytes, 1, rel(e.t), e.outB);
        break;
      case "log": addLog(e); break;
      case "cmd": showCommand(e); break;
      case "pm": listItem($("transcript"), "pm", clock(e.t) + "  " + e.text); break;
      case "bad": listItem($("transcript"), "bad", clock(e.t) + "  malformed: " + e.text); break;
      default: break;
    }
  }

  function draw() {
    drawScheduled = false;
    const batch = pending.splice(0, pending.length);
    for (const e of batch) take(e);
    showFreshLogs();
    for (const c of Object.values(charts)) {
      if (c && c.$dirty) {
        c.$dirty = false;
        c.update("none");
      }
    }
    if (batch.length > 0) {
      stats.renders++;
      stats.lastRender = Date.now();
    }
  }

  function schedule() {
    if (drawScheduled) return;
    drawScheduled = true;
    // A hidden tab gets no animation frames: a timer then keeps the page current.
    if (document.hidden) setTimeout(draw, 250); else requestAnimationFrame(draw);
  }

  function connect() {
    const source = new EventSource("/events");
    source.onopen = () => {
      if (!offline) {
        $("link").textContent = "live";
        $("link").className = "badge live";
      }
    };
    source.onmessage = (m) => {
      pending.push(JSON.parse(m.data));
      schedule();
    };
    source.addEventListener("missed", (m) => {
      stats.missed = JSON.parse(m.data).missed;
      const el = $("missed");
      el.hidden = false;
      el.textContent = "this page missed " + stats.missed + " events (it fell behind)";
    });
    source.onerror = () => {
      if (!offline) {
        $("link").textContent = "connection lost, retrying";
        $("link").className = "badge lost";
      }
    };
  }

  document.addEventListener("DOMContentLoaded", () => {
    setupCharts();
    setupCommands();
    connect();
    setInterval(showAge, 500);
  });
})();
