// The OpenRPC console page: picking a document or method reloads the page
// with the choice (keeping the service field); the search box narrows the
// method list; the call form posts to /api/rpcui/execute and shows what
// came back without leaving the page: the result, the service's error
// object, each element of a batch, a notification sent, or a failure of
// the transport or a refusal of the console, apart. Parameters are sent as
// typed and answers shown as the service wrote them: numbers are never
// turned into doubles here (12345678901234567890 stays as it is). The last
// 20 calls of the browser session are listed (sessionStorage only, never
// the server) with the values of secret-looking parameters masked.
(function () {
  "use strict";

  var pick = document.getElementById("rpc-pick");
  var specSelect = document.getElementById("rpc-spec");
  var methodSelect = document.getElementById("rpc-method");
  if (pick && specSelect) {
    specSelect.addEventListener("change", function () {
      if (methodSelect) methodSelect.value = "";
      pick.submit();
    });
  }
  if (pick && methodSelect) {
    methodSelect.addEventListener("change", function () { pick.submit(); });
  }
  // A method's page names only its method: the others come separately.
  if (methodSelect && methodSelect.dataset.methodsUrl) {
    fetch(methodSelect.dataset.methodsUrl, { credentials: "same-origin" })
      .then(function (resp) { return resp.ok ? resp.json() : []; })
      .then(function (names) {
        var current = methodSelect.value;
        var seen = {};
        var fragment = document.createDocumentFragment();
        names.forEach(function (name) {
          if (seen[name]) return;  // a name given twice calls the first
          seen[name] = true;
          var o = document.createElement("option");
          o.value = name;
          o.textContent = name;
          if (name === current) o.selected = true;
          fragment.appendChild(o);
        });
        while (methodSelect.options.length > 1) methodSelect.remove(1);
        methodSelect.appendChild(fragment);
        methodSelect.value = current;
      })
      .catch(function () { /* the current method stays the only one */ });
  }

  // ---- method search: narrows the list of methods (and the select) as
  // one types; documents can have hundreds of methods.
  var search = document.getElementById("rpc-method-search");
  if (search) {
    var items = Array.prototype.slice.call(document.querySelectorAll("#rpc-method-list li"));
    var count = document.getElementById("rpc-method-count");
    var total = items.length;
    var filter = function () {
      var words = search.value.trim().toLowerCase().split(/\s+/).filter(Boolean);
      var shown = 0;
      items.forEach(function (li) {
        var name = (li.getAttribute("data-name") || "").toLowerCase();
        var hit = words.every(function (w) { return name.indexOf(w) >= 0; });
        li.hidden = !hit;
        if (hit) shown++;
      });
      if (methodSelect) {
        Array.prototype.forEach.call(methodSelect.options, function (o) {
          if (!o.value) return;
          var name = o.value.toLowerCase();
          o.hidden = !words.every(function (w) { return name.indexOf(w) >= 0; });
        });
      }
      if (count) count.textContent = words.length ? shown + " of " + total : String(total);
      var none = document.getElementById("rpc-method-none");
      if (none) none.hidden = shown !== 0;
    };
    search.addEventListener("input", filter);
    filter();
  }

  // ---- JSON with numbers kept as written: parse gives objects as lists of
  // [key, value], numbers as {num: "text"}; format writes them back.
  function parseRaw(text) {
    var i = 0;
    function blank() { while (i < text.length && " \t\n\r".indexOf(text[i]) >= 0) i++; }
    function fail() { throw new SyntaxError("not JSON at " + i); }
    function value() {
      blank();
      var c = text[i];
      if (c === "{") {
        i++;
        var entries = [];
        blank();
        if (text[i] === "}") { i++; return { obj: entries }; }
        for (;;) {
          blank();
          if (text[i] !== '"') fail();
          var k = string();
          blank();
          if (text[i++] !== ":") fail();
          entries.push([k, value()]);
          blank();
          if (text[i] === ",") { i++; continue; }
          if (text[i++] !== "}") fail();
          return { obj: entries };
        }
      }
      if (c === "[") {
        i++;
        var items = [];
        blank();
        if (text[i] === "]") { i++; return items; }
        for (;;) {
          items.push(value());
          blank();
          if (text[i] === ",") { i++; continue; }
          if (text[i++] !== "]") fail();
          return items;
        }
      }
      if (c === '"') return string();
      var m = /^-?(0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?/.exec(text.slice(i, i + 400));
      if (m && m[0]) { i += m[0].length; return { num: m[0] }; }
      var words = { "true": true, "false": false, "null": null };
      for (var w in words) if (text.startsWith(w, i)) { i += w.length; return words[w]; }
      fail();
    }
    function string() {
      var start = i++;
      while (i < text.length && text[i] !== '"') i += text[i] === "\\" ? 2 : 1;
      i++;
      return JSON.parse(text.slice(start, i));
    }
    var v = value();
    blank();
    if (i !== text.length) fail();
    return v;
  }
  function isObj(v) { return v !== null && typeof v === "object" && Array.isArray(v.obj); }
  function isNum(v) { return v !== null && typeof v === "object" && typeof v.num === "string"; }
  function format(v, indent, depth) {
    depth = depth || 0;
    var pad = indent ? "\n" + indent.repeat(depth + 1) : "";
    var end = indent ? "\n" + indent.repeat(depth) : "";
    var sep = indent ? ": " : ":";
    if (isNum(v)) return v.num;
    if (Array.isArray(v)) {
      if (!v.length) return "[]";
      return "[" + v.map(function (e) { return pad + format(e, indent, depth + 1); }).join(",") + end + "]";
    }
    if (isObj(v)) {
      if (!v.obj.length) return "{}";
      return "{" + v.obj.map(function (kv) { return pad + JSON.stringify(kv[0]) + sep + format(kv[1], indent, depth + 1); }).join(",") + end + "}";
    }
    return JSON.stringify(v);
  }
  function member(v, key) {
    if (!isObj(v)) return undefined;
    for (var k = 0; k < v.obj.length; k++) if (v.obj[k][0] === key) return v.obj[k][1];
    return undefined;
  }

  // ---- secrets: values of parameters named like these, and aria2's
  // "token:..." strings, are masked wherever the page shows or keeps them.
  var SECRET_NAME = /token|secret|passw(or)?d|passphrase|key|auth|credential/i;
  var MASK = "•••";
  function mask(v, named) {
    if (named && v !== null && !Array.isArray(v) && !isObj(v)) return { masked: true, v: MASK };
    if (typeof v === "string" && /^token:./.test(v)) return { masked: true, v: "token:" + MASK };
    var masked = false;
    if (Array.isArray(v)) {
      var list = v.map(function (e) { var r = mask(e, false); masked = masked || r.masked; return r.v; });
      return { masked: masked, v: list };
    }
    if (isObj(v)) {
      var entries = v.obj.map(function (kv) { var r = mask(kv[1], SECRET_NAME.test(kv[0])); masked = masked || r.masked; return [kv[0], r.v]; });
      return { masked: masked, v: { obj: entries } };
    }
    return { masked: false, v: v };
  }
  // The parameters' text for showing and keeping: masked, compact.
  function shownParams(raw) {
    if (raw === "") return { masked: false, text: "" };
    try {
      var r = mask(parseRaw(raw), false);
      return { masked: r.masked, text: r.masked ? format(r.v) : raw };
    } catch (e) {
      return { masked: false, text: raw };
    }
  }

  var form = document.getElementById("rpc-call-form");
  if (!form) return;
  var params = document.getElementById("rpc-params");
  var socket = document.getElementById("rpc-socket");
  var callButton = document.getElementById("rpc-call");
  var outcome = document.getElementById("rpc-outcome");
  var statusPill = document.getElementById("rpc-result-status");
  var meta = document.getElementById("rpc-result-meta");
  var resultBox = document.getElementById("rpc-result");

  document.getElementById("rpc-format").addEventListener("click", function () {
    try {
      params.value = format(parseRaw(params.value.trim()), "  ");
    } catch (e) {
      show("error", "Error", "Parameters are not valid JSON: " + e.message, "");
    }
  });

  // Each answer shown counts up data-answers on the outcome box. kind is
  // "ok" or "error" (the colours), label the pill's text.
  var answers = 0;
  function show(kind, label, text, detail) {
    outcome.dataset.answers = String(++answers);
    outcome.hidden = false;
    outcome.className = "rpc-outcome rpc-outcome-" + kind;
    statusPill.className = "pill " + (kind === "ok" ? "pill-ok" : "pill-error");
    statusPill.textContent = label;
    meta.textContent = detail;
    resultBox.textContent = text;
  }

  // ---- history: the last 20 calls of this browser session, newest first.
  var HISTORY_KEY = "vorn.rpcui.history";
  var HISTORY_MAX = 20;
  var historyList = document.getElementById("rpc-history-list");
  var historyPanel = document.getElementById("rpc-history");
  function loadHistory() {
    try {
      var h = JSON.parse(window.sessionStorage.getItem(HISTORY_KEY) || "[]");
      return Array.isArray(h) ? h : [];
    } catch (e) {
      return [];
    }
  }
  function saveHistory(h) {
    try { window.sessionStorage.setItem(HISTORY_KEY, JSON.stringify(h.slice(0, HISTORY_MAX))); } catch (e) { /* storage full or off */ }
  }
  function clip(text, n) { return text.length > n ? text.slice(0, n - 1) + "…" : text; }
  function renderHistory() {
    if (!historyList) return;
    var h = loadHistory();
    historyPanel.hidden = h.length === 0;
    historyList.textContent = "";
    h.forEach(function (entry, i) {
      var li = document.createElement("li");
      li.className = "rpc-history-item";
      var head = document.createElement("div");
      head.className = "rpc-history-head";
      var pill = document.createElement("span");
      pill.className = "pill " + (entry.ok ? "pill-ok" : "pill-error");
      pill.textContent = entry.ok ? "ok" : "error";
      var name = document.createElement("span");
      name.className = "mono rpc-history-method";
      name.textContent = entry.method;
      var took = document.createElement("span");
      took.className = "muted rpc-history-ms";
      took.textContent = entry.ms + " ms";
      var again = document.createElement("button");
      again.type = "button";
      again.className = "button button-ghost rpc-history-rerun";
      // A call whose secrets were masked goes back to the editor instead.
      again.textContent = entry.masked ? "Edit again" : "Run again";
      again.setAttribute("data-index", String(i));
      head.appendChild(pill);
      head.appendChild(name);
      head.appendChild(took);
      head.appendChild(again);
      var detail = document.createElement("div");
      detail.className = "mono rpc-history-params";
      detail.textContent = (entry.params === "" ? "(no parameters)" : clip(entry.params, 200)) + " → " + clip(entry.outcome, 200);
      li.appendChild(head);
      li.appendChild(detail);
      historyList.appendChild(li);
    });
  }
  if (historyList) {
    historyList.addEventListener("click", function (event) {
      var button = event.target.closest ? event.target.closest(".rpc-history-rerun") : null;
      if (!button) return;
      var entry = loadHistory()[Number(button.getAttribute("data-index"))];
      if (!entry) return;
      if (entry.masked) {
        params.value = entry.params;
        if (socket) socket.value = entry.socketPath;
        show("error", "Edit", "The masked values (" + MASK + ") were not kept: fill them in and call again.", entry.method);
        return;
      }
      run(entry.spec, entry.method, entry.socketPath, entry.params);
    });
    var clear = document.getElementById("rpc-history-clear");
    if (clear) clear.addEventListener("click", function () { saveHistory([]); renderHistory(); });
    renderHistory();
  }

  // What an answer of the console says: [ok, label, text] for show.
  function describe(status, text) {
    var answer;
    try { answer = parseRaw(text); } catch (e) { answer = null; }
    var outcomeName = member(answer, "outcome");
    var failure = member(answer, "failure");
    switch (outcomeName) {
      case "result":
        return [true, "Result", format(member(answer, "result"), "  ")];
      case "error":
        // The service's own error object: code, message and data as sent.
        return [false, "Service error", format(member(answer, "error"), "  ")];
      case "batch": {
        var batch = member(answer, "batch") || [];
        var allOk = batch.every(function (e) { return member(e, "outcome") === "result"; });
        var lines = batch.map(function (e) {
          var isError = member(e, "outcome") === "error";
          return "#" + format(member(e, "id")) + " " + (isError ? "error" : "result") + ": " +
                 format(member(e, isError ? "error" : "result"), "  ");
        });
        return [allOk, allOk ? "Batch" : "Batch with errors", lines.join("\n")];
      }
      case "notification":
        return [true, "Sent", "Notification sent; the service gives no answer to it."];
      case "failed":
        return [false, "Transport error", String(failure)];
      case "refused":
        return [false, "Refused", String(failure)];
    }
    return [false, "Console error", text || ("HTTP " + status)];
  }

  // Posts one call; raw is the parameters' JSON text as typed ("" for none).
  function run(spec, method, socketPath, raw) {
    var body = '{"spec":' + JSON.stringify(spec) +
               ',"method":' + JSON.stringify(method) +
               ',"socketPath":' + JSON.stringify(socketPath) +
               (raw !== "" ? ',"params":' + raw : "") + "}";
    var started = performance.now();
    callButton.disabled = true;
    callButton.setAttribute("aria-busy", "true");
    var record = function (ok, text, ms) {
      var h = loadHistory();
      var kept = shownParams(raw);
      h.unshift({ spec: spec, method: method, socketPath: socketPath, params: kept.text, masked: kept.masked,
                  ms: ms, ok: ok, outcome: clip(text.replace(/\s+/g, " "), 300), at: Date.now() });
      saveHistory(h);
      renderHistory();
    };
    fetch("/api/rpcui/execute", {
      method: "POST",
      headers: {
        "Content-Type": "application/json",
        // The console refuses a POST without its page's CSRF token.
        "X-CSRF-Token": (document.querySelector('meta[name="csrf-token"]') || {}).content || ""
      },
      body: body,
      credentials: "same-origin"
    }).then(function (resp) {
      return resp.text().then(function (text) {
        var ms = Math.round(performance.now() - started);
        var said = describe(resp.status, text);
        var transport = "";
        try {
          var t = member(parseRaw(text), "transport");
          if (t) transport = " · " + member(t, "via") + (member(t, "statusText") ? " " + member(t, "statusText") : "");
        } catch (e) { /* not the console's JSON */ }
        var detail = "HTTP " + resp.status + transport + " · " + ms + " ms" + (method !== form.getAttribute("data-method") ? " · " + method : "");
        if (resp.status === 503 && resp.headers.get("Retry-After")) detail += " · retry after " + resp.headers.get("Retry-After") + " s";
        show(said[0] ? "ok" : "error", said[1], said[2], detail);
        record(said[0], said[2], ms);
      });
    }).catch(function (e) {
      show("error", "Console error", "The console could not be reached: " + e.message, "");
    }).then(function () {
      callButton.disabled = false;
      callButton.removeAttribute("aria-busy");
    });
  }

  form.addEventListener("submit", function (event) {
    event.preventDefault();
    var raw = params.value.trim();
    if (raw !== "") {
      // Checked here for a readable message; the text itself is sent, so
      // numbers reach the console exactly as typed.
      try { parseRaw(raw); } catch (e) {
        var why = e.message;
        try { JSON.parse(raw); } catch (e2) { why = e2.message; }
        show("error", "Error", "Parameters are not valid JSON: " + why, "");
        return;
      }
    }
    run(form.getAttribute("data-spec"), form.getAttribute("data-method"),
        socket ? socket.value.trim() : "", raw);
  });
})();
