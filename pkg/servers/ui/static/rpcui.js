// The OpenRPC console page: picking a document or method reloads the page
// with the choice (keeping the service field), and the call form posts to
// /api/rpcui/execute and shows the result or error without leaving the page.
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

  var form = document.getElementById("rpc-call-form");
  if (!form) return;
  var params = document.getElementById("rpc-params");
  var note = document.getElementById("rpc-params-note");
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
    var body = '{"spec":' + JSON.stringify(form.getAttribute("data-spec")) +
               ',"method":' + JSON.stringify(form.getAttribute("data-method")) +
               ',"socketPath":' + JSON.stringify(socket ? socket.value.trim() : "") +
               (raw !== "" ? ',"params":' + raw : "") + "}";
    var started = performance.now();
    callButton.disabled = true;
    callButton.setAttribute("aria-busy", "true");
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
        var detail = "HTTP " + resp.status + " · " + ms + " ms";
        var answer;
        try { answer = JSON.parse(text); } catch (e) { answer = null; }
        if (answer && typeof answer === "object" && "result" in answer) {
          show("ok", JSON.stringify(answer.result, null, 2), detail);
        } else if (answer && typeof answer === "object" && "error" in answer) {
          show("error", String(answer.error), detail);
        } else {
          show("error", text || resp.statusText, detail);
        }
      });
    }).catch(function (e) {
      show("error", "The console could not be reached: " + e.message, "");
    }).then(function () {
      callButton.disabled = false;
      callButton.removeAttribute("aria-busy");
    });
  });
})();
