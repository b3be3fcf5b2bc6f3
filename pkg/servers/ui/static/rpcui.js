// The OpenRPC console page: picking a document or method reloads the page
// with the choice (keeping the service field); the search box narrows the
// method list; the call form posts to /api/rpcui/execute and shows the
// result or error without leaving the page; the last 20 calls of the
// browser session are listed and can be run again.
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
      params.value = JSON.stringify(JSON.parse(params.value), null, 2);
    } catch (e) {
      show("error", "Parameters are not valid JSON: " + e.message, "");
    }
  });

  // Each answer shown counts up data-answers on the outcome box.
  var answers = 0;
  function show(kind, text, detail) {
    outcome.dataset.answers = String(++answers);
    outcome.hidden = false;
    outcome.className = "rpc-outcome rpc-outcome-" + kind;
    statusPill.className = "pill " + (kind === "ok" ? "pill-ok" : "pill-error");
    statusPill.textContent = kind === "ok" ? "Result" : "Error";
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
      again.textContent = "Run again";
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
      if (entry) run(entry.spec, entry.method, entry.socketPath, entry.params);
    });
    var clear = document.getElementById("rpc-history-clear");
    if (clear) clear.addEventListener("click", function () { saveHistory([]); renderHistory(); });
    renderHistory();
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
      h.unshift({ spec: spec, method: method, socketPath: socketPath, params: raw, ms: ms, ok: ok,
                  outcome: clip(text.replace(/\s+/g, " "), 300), at: Date.now() });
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
        var detail = "HTTP " + resp.status + " · " + ms + " ms" + (method !== form.getAttribute("data-method") ? " · " + method : "");
        var answer;
        try { answer = JSON.parse(text); } catch (e) { answer = null; }
        if (answer && typeof answer === "object" && "result" in answer) {
          var shown = JSON.stringify(answer.result, null, 2);
          show("ok", shown, detail);
          record(true, shown, ms);
        } else if (answer && typeof answer === "object" && "error" in answer) {
          show("error", String(answer.error), detail);
          record(false, String(answer.error), ms);
        } else {
          show("error", text || resp.statusText, detail);
          record(false, text || resp.statusText, ms);
        }
      });
    }).catch(function (e) {
      show("error", "The console could not be reached: " + e.message, "");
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
      try { JSON.parse(raw); } catch (e) {
        show("error", "Parameters are not valid JSON: " + e.message, "");
        return;
      }
    }
    run(form.getAttribute("data-spec"), form.getAttribute("data-method"),
        socket ? socket.value.trim() : "", raw);
  });
})();
