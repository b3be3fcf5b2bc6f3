// VornAgent console: the dashboard's live figures and 10-minute charts,
// read from /api/stats once, then kept up to date from its stream of new
// points, and drawn as small SVG lines.
(function () {
  "use strict";

  var root = document.getElementById("figures");
  if (!root) return;
  var url = root.getAttribute("data-stats-url");
  var SVG = "http://www.w3.org/2000/svg";

  function bytes(b) {
    var units = ["B", "KiB", "MiB", "GiB", "TiB"];
    var u = 0;
    while (b >= 1024 && u < units.length - 1) { b /= 1024; u++; }
    return u === 0 ? Math.round(b) + " B" : b.toFixed(1) + " " + units[u];
  }
  function duration(s) {
    if (s >= 86400) return Math.floor(s / 86400) + "d " + Math.floor(s / 3600) % 24 + "h";
    if (s >= 3600) return Math.floor(s / 3600) + "h " + Math.floor(s / 60) % 60 + "m";
    if (s >= 60) return Math.floor(s / 60) + "m " + (s % 60) + "s";
    return s + "s";
  }
  function format(v, kind) {
    if (v === null || v === undefined || v < 0) return "—";
    switch (kind) {
      case "bytes": return bytes(v);
      case "byterate": return bytes(v) + "/s";
      case "rate": return v.toFixed(1);
      case "percent": return v.toFixed(1) + " %";
      case "duration": return duration(v);
      default: return String(v);
    }
  }

  // One polyline over the window, scaled to the largest value (at least 1).
  function draw(svg, points, windowMs, now) {
    while (svg.firstChild) svg.removeChild(svg.firstChild);
    var w = 240, h = 56, pad = 3;
    var max = 1;
    points.forEach(function (p) { if (p[1] > max) max = p[1]; });
    var base = document.createElementNS(SVG, "line");
    base.setAttribute("x1", 0); base.setAttribute("x2", w);
    base.setAttribute("y1", h - pad); base.setAttribute("y2", h - pad);
    base.setAttribute("class", "chart-base");
    svg.appendChild(base);
    if (!points.length) return;
    var coords = points.map(function (p) {
      var x = w - ((now - p[0]) / windowMs) * w;
      var y = h - pad - (Math.max(p[1], 0) / max) * (h - 2 * pad);
      return x.toFixed(1) + "," + y.toFixed(1);
    });
    var area = document.createElementNS(SVG, "polygon");
    var first = coords[0].split(",")[0], last = coords[coords.length - 1].split(",")[0];
    area.setAttribute("points", first + "," + (h - pad) + " " + coords.join(" ") + " " + last + "," + (h - pad));
    area.setAttribute("class", "chart-area");
    svg.appendChild(area);
    var line = document.createElementNS(SVG, "polyline");
    line.setAttribute("points", coords.join(" "));
    line.setAttribute("class", "chart-line");
    svg.appendChild(line);
    svg.setAttribute("data-points", String(points.length));
  }

  function figureValue(now, name) {
    var parts = name.split("_");
    var group = parts[0], key = parts.slice(1).join("_");
    var src = now[group === "webdav" ? "webdav" : group];
    return src ? src[key] : undefined;
  }

  function update(stats) {
    if (!stats.now) return;
    var windowMs = (stats.window_s || 600) * 1000;
    var t = stats.now.at;
    root.querySelectorAll("[data-figure]").forEach(function (el) {
      el.textContent = format(figureValue(stats.now, el.getAttribute("data-figure")), el.getAttribute("data-format"));
    });
    root.querySelectorAll("svg[data-series]").forEach(function (svg) {
      draw(svg, (stats.series || {})[svg.getAttribute("data-series")] || [], windowMs, t);
    });
    var states = { redis: stats.now.redis.enabled ? "" : "off", webdav: stats.now.webdav.enabled ? "" : "off",
                   jobs: stats.now.jobs.available ? "" : (stats.now.jobs.error || "unavailable") };
    root.querySelectorAll("[data-state]").forEach(function (el) {
      var s = states[el.getAttribute("data-state")];
      if (s !== undefined) el.textContent = s;
    });
    root.setAttribute("data-updated", String(t));
  }

  // The whole window once, then only the new points: from the stream of
  // figures (Server-Sent Events), or by polling ?since= where the stream
  // cannot be had (too many open, or no EventSource).
  var stats = null;
  function merge(delta) {
    if (!stats || !delta.now) { stats = delta; return; }
    var windowMs = (delta.window_s || 600) * 1000;
    var oldest = delta.now.at - windowMs;
    var series = stats.series || {};
    Object.keys(delta.series || {}).forEach(function (name) {
      var points = (series[name] || []).concat(delta.series[name]);
      series[name] = points.filter(function (p) { return p[0] >= oldest; });
    });
    stats.series = series;
    stats.now = delta.now;
    stats.window_s = delta.window_s;
  }
  function latest() { return stats && stats.now ? stats.now.at : 0; }
  function show(delta) { merge(delta); update(stats); }

  var period = 2000;
  function poll() {
    var at = latest();
    fetch(at ? url + "?since=" + (at / 1000) : url, { credentials: "same-origin", cache: "no-store" })
      .then(function (r) { return r.ok ? r.json() : null; })
      .then(function (s) { if (s) { period = s.interval_ms || period; show(s); } })
      .catch(function () {})
      .then(function () { setTimeout(poll, period); });
  }
  function stream() {
    if (!window.EventSource) { setTimeout(poll, period); return; }
    var source = new EventSource(url + "/stream?since=" + (latest() / 1000));
    source.onmessage = function (e) {
      try { show(JSON.parse(e.data)); } catch (err) { /* a broken event: the next one mends it */ }
    };
    source.onerror = function () {
      // Closed for good (refused, or the console gone): poll instead. A
      // dropped connection is reopened by the browser itself.
      if (source.readyState === EventSource.CLOSED) setTimeout(poll, period);
    };
  }
  fetch(url, { credentials: "same-origin", cache: "no-store" })
    .then(function (r) { return r.ok ? r.json() : null; })
    .then(function (s) { if (s) { period = s.interval_ms || period; show(s); } })
    .catch(function () {})
    .then(stream);
})();
