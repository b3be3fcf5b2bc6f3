// VornAgent console: small behaviours shared by every page.
(function () {
  "use strict";

  // The navigation drawer on small screens: its button says whether it is
  // open; a tap beside it (on the backdrop), Escape or a wider window
  // closes it.
  var toggles = document.querySelectorAll("[data-toggle-sidebar]");
  function setSidebar(open) {
    document.body.classList.toggle("sidebar-open", open);
    toggles.forEach(function (b) { b.setAttribute("aria-expanded", open ? "true" : "false"); });
  }
  toggles.forEach(function (button) {
    button.addEventListener("click", function () {
      setSidebar(!document.body.classList.contains("sidebar-open"));
    });
  });
  document.addEventListener("click", function (event) {
    if (!document.body.classList.contains("sidebar-open")) return;
    if (event.target.closest(".sidebar, [data-toggle-sidebar]")) return;
    setSidebar(false);
  });
  document.addEventListener("keydown", function (event) {
    if (event.key !== "Escape" || !document.body.classList.contains("sidebar-open")) return;
    setSidebar(false);
    if (toggles[0]) toggles[0].focus();
  });
  if (window.matchMedia) {
    var wide = window.matchMedia("(min-width: 861px)");
    var onWide = function () { if (wide.matches) setSidebar(false); };
    if (wide.addEventListener) wide.addEventListener("change", onWide);
  }

  // Forms that ask before doing something that cannot be undone.
  document.querySelectorAll("form[data-confirm]").forEach(function (form) {
    form.addEventListener("submit", function (event) {
      if (!window.confirm(form.getAttribute("data-confirm"))) event.preventDefault();
    });
  });

  // A command line cut short by its column shows in full as the tooltip
  // (the page carries the text once; the tooltip is made when pointed at).
  document.addEventListener("mouseover", function (event) {
    var line = event.target.closest && event.target.closest(".cmdline");
    if (!line) return;
    if (line.scrollWidth > line.clientWidth) line.title = line.textContent;
    else line.removeAttribute("title");
  });

  // Filters apply as soon as a choice changes.
  var filters = document.getElementById("job-filters");
  if (filters) {
    filters.querySelectorAll("select").forEach(function (select) {
      select.addEventListener("change", function () {
        // Only one filter applies at a time: clear the others so the page
        // shows what was picked.
        filters.querySelectorAll("select").forEach(function (other) {
          if (other !== select) other.value = "";
        });
        filters.submit();
      });
    });
  }
})();
