// The dashboard of dlaunch-serve: each track's pointer and, per release, its starts and its
// failed-start rate (with the 95% interval) hour by hour, the pointer's changes marked at their
// time. Everything comes from /api/health; the charts are SVG drawn here.
"use strict";

const HOUR = 3600;
const SVG = "http://www.w3.org/2000/svg";
const BUILD_COLOURS = ["#16a085", "#e67e22", "#2c3e50", "#9b59b6", "#7f8c8d", "#f1c40f"];

// Errors show on the page itself (and tell a test the page failed).
function report(text) {
  const box = document.getElementById("errors");
  box.hidden = false;
  box.textContent += text + "\n";
  document.body.dataset.state = "error";
}
window.addEventListener("error", (e) => report("error: " + e.message));
window.addEventListener("unhandledrejection", (e) => report("error: " + e.reason));

function el(name, attrs, text) {
  const e = name.startsWith("svg:") ? document.createElementNS(SVG, name.slice(4))
                                    : document.createElement(name);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
  if (text !== undefined) e.textContent = text;
  return e;
}

function utc(t) {
  return new Date(t * 1000).toISOString().replace(".000Z", "Z");
}
function percent(v) {
  return v === null || v === undefined ? "-" : (v * 100).toFixed(2) + "%";
}
function releaseName(r) {
  return (r.release === null ? "release ?" : "release " + r.release) +
         (r.sha256 ? " (" + r.sha256.slice(0, 12) + ")" : "");
}
function markText(h) {
  if (h.kind === "widen" || h.kind === "narrow") return h.kind + " " + h.rollout / 100 + "%";
  if (h.kind === "publish" || h.kind === "promote" || h.kind === "rollback")
    return h.kind + " " + h.release;
  return h.kind;
}

// One chart: `series` of {points: [[t, y]], cls, colour}, `bands` of [[t, low, high]], the
// pointer's changes as vertical marks, over [t0, t1] and [0, yMax].
function chart(title, t0, t1, yMax, yText, series, bands, marks) {
  const W = 520, H = 200, L = 48, R = 10, T = 18, B = 24;
  const x = (t) => L + (t - t0) / (t1 - t0) * (W - L - R);
  const y = (v) => H - B - v / yMax * (H - T - B);
  const svg = el("svg:svg", {class: "chart", viewBox: `0 0 ${W} ${H}`, role: "img"});
  svg.append(el("svg:title", {}, title));
  svg.append(el("svg:text", {x: L, y: 12}, title));
  for (let i = 0; i <= 4; ++i) {
    const v = yMax * i / 4;
    svg.append(el("svg:line", {class: "grid", x1: L, x2: W - R, y1: y(v), y2: y(v)}));
    svg.append(el("svg:text", {x: L - 4, y: y(v) + 3, "text-anchor": "end"}, yText(v)));
  }
  const step = Math.max(1, Math.ceil((t1 - t0) / HOUR / 6)) * HOUR;
  for (let t = t0; t <= t1; t += step) {
    const d = new Date(t * 1000);
    const label = d.toISOString().slice(5, 10) + " " + d.toISOString().slice(11, 16);
    svg.append(el("svg:text", {x: x(t), y: H - 8, "text-anchor": "middle"}, label));
  }
  svg.append(el("svg:line", {class: "axis", x1: L, x2: W - R, y1: y(0), y2: y(0)}));
  svg.append(el("svg:line", {class: "axis", x1: L, x2: L, y1: T, y2: y(0)}));
  for (const band of bands) {
    if (band.length === 0) continue;
    const top = band.map(([t, , hi]) => `${x(t)},${y(hi)}`);
    const bottom = band.slice().reverse().map(([t, lo]) => `${x(t)},${y(lo)}`);
    svg.append(el("svg:polygon", {class: "band", points: top.concat(bottom).join(" ")}));
  }
  for (const s of series) {
    const attrs = {class: s.cls, points: s.points.map(([t, v]) => `${x(t)},${y(v)}`).join(" ")};
    if (s.colour) attrs.stroke = s.colour;
    svg.append(el("svg:polyline", attrs));
  }
  let row = 0;
  for (const m of marks) {
    if (m.time < t0 || m.time > t1) continue;
    svg.append(el("svg:line", {class: "mark mark-" + m.kind, x1: x(m.time), x2: x(m.time),
                               y1: T, y2: y(0)}));
    // Near the right edge the label goes to the mark's left.
    const left = x(m.time) > W - 80;
    svg.append(el("svg:text", {class: "mark-label", x: x(m.time) + (left ? -3 : 3),
                               y: T + 10 + 11 * (row++ % 4), "text-anchor": left ? "end" : "start"},
                  markText(m)));
  }
  return svg;
}

// A point per hour from t0 to t1, zero where no report arrived.
function perHour(hours, t0, t1, value) {
  const at = new Map(hours.map((h) => [h.hour, h]));
  const out = [];
  for (let t = t0; t <= t1; t += HOUR) {
    const h = at.get(t);
    if (h && h.starts > 0) out.push([t, value(h)]);
    else if (value.zero !== undefined) out.push([t, value.zero]);
  }
  return out;
}

function renderRelease(track, r, t0, t1, marks) {
  const box = el("section", {class: "release builds-hidden"});
  box.append(el("h3", {}, r.role + ": " + releaseName(r)));
  box.append(el("p", {class: "figures"},
                `${r.starts} starts by ${r.installs} installs; failed ${percent(r.failed_rate)} ` +
                `[${percent(r.failed_low)}, ${percent(r.failed_high)}]; unknown ends ` +
                `${percent(r.unknown_rate)}`));
  const toggle = el("label", {class: "toggle"});
  const check = el("input", {type: "checkbox"});
  check.addEventListener("change", () => box.classList.toggle("builds-hidden", !check.checked));
  toggle.append(check, " per build");
  box.append(toggle);

  const starts = (h) => h.starts;
  starts.zero = 0;
  const rate = (h) => h.failed / h.starts;
  const maxStarts = Math.ceil(Math.max(4, ...r.hours.map((h) => h.starts)) / 4) * 4;
  const startSeries = [{cls: "line", points: perHour(r.hours, t0, t1, starts)}];
  const rateSeries = [{cls: "rate", points: perHour(r.hours, t0, t1, rate)}];
  const band = perHour(r.hours, t0, t1, (h) => [h.failed_low, h.failed_high])
                   .map(([t, [lo, hi]]) => [t, lo, hi]);
  const legend = el("p", {class: "legend-build"});
  r.builds.forEach((b, i) => {
    const colour = BUILD_COLOURS[i % BUILD_COLOURS.length];
    startSeries.push({cls: "build", colour, points: perHour(b.hours, t0, t1, starts)});
    rateSeries.push({cls: "build", colour, points: perHour(b.hours, t0, t1, rate)});
    const key = el("span", {}, ` ${b.build === null ? "(no build)" : b.build}: ${b.starts} ` +
                              `starts, failed ${percent(b.failed_rate)} `);
    key.prepend(el("b", {class: "swatch"}, "\u2014"));
    legend.append(key);
  });
  const maxRate = Math.min(1, Math.max(0.05, ...band.map(([, , hi]) => hi)));
  const charts = el("div", {class: "charts"});
  charts.append(
      chart(`${track.track} ${releaseName(r)}: starts per hour`, t0, t1, maxStarts,
            (v) => Math.round(v), startSeries, [], marks),
      chart(`${track.track} ${releaseName(r)}: failed starts per hour (95% interval)`, t0, t1,
            maxRate, (v) => (v * 100).toFixed(1) + "%", rateSeries, [band], marks));
  box.append(charts, legend);
  return box;
}

function renderTrack(api, track) {
  const box = el("section", {class: "track", id: "track-" + track.track});
  box.append(el("h2", {}, "track " + track.track));
  const dl = el("dl", {class: "pointer"});
  const field = (k, v) => {
    const d = el("div");
    d.append(el("dt", {}, k), el("dd", {}, v));
    dl.append(d);
  };
  field("candidate", releaseName(track.candidate));
  field("rollout", track.rollout / 100 + "%");
  field("base", track.base ? releaseName(track.base) : "none");
  field("seq", String(track.seq));
  field("expires", track.expires);
  box.append(dl);

  // From two hours before the first report (six at least) to the current hour; older changes
  // are in the table below.
  const now = Math.floor(api.now / HOUR) * HOUR;
  let t0 = now;
  for (const r of track.releases) for (const h of r.hours) if (h.starts > 0) t0 = Math.min(t0, h.hour);
  t0 = Math.max(Math.min(t0 - 2 * HOUR, now - 6 * HOUR), now - api.hours * HOUR);
  const t1 = now + HOUR;
  const marks = track.history.filter((h) => h.kind !== "resign");
  for (const r of track.releases) box.append(renderRelease(track, r, t0, t1, marks));

  const table = el("table", {class: "history"});
  const head = el("tr");
  for (const c of ["seq", "written", "change", "candidate", "rollout", "base"]) head.append(el("th", {}, c));
  table.append(head);
  for (const h of track.history.slice().reverse()) {
    const tr = el("tr", {class: "change-" + h.kind});
    for (const c of [h.seq, utc(h.time), markText(h), h.release, h.rollout / 100 + "%",
                     h.base === null ? "-" : h.base])
      tr.append(el("td", {}, String(c)));
    table.append(tr);
  }
  box.append(el("h3", {}, "pointer history"), table);
  return box;
}

async function load() {
  const reply = await fetch("/api/health", {cache: "no-store"});
  if (!reply.ok) throw new Error("/api/health answered " + reply.status);
  const api = await reply.json();
  document.getElementById("window").textContent =
      `reports received in the ${api.hours} hours to ${utc(api.now)}`;
  const main = document.getElementById("tracks");
  main.replaceChildren(...api.tracks.map((t) => renderTrack(api, t)));
  if (api.tracks.length === 0) main.append(el("p", {}, "no tracks in the content folder"));
  if (document.body.dataset.state !== "error") document.body.dataset.state = "ready";
}

load().catch((e) => report("error: " + e.message));
