// The console's own pages in a real browser: every page renders without a
// console error or a failed request, navigation, the job filters, the kill
// button, login and logout, and the small-screen drawer.
"use strict";

const fs = require("node:fs");
const path = require("node:path");

const PAGES = [
  ["dashboard", "/", "Dashboard"],
  ["jobs", "/jobs", "Job Management"],
  ["jobs-filtered", "/jobs?circle=circle2", "Job Management"],
  ["job-details", "/jobs/3", "Job #3"],
  ["job-details-active", "/jobs/2", "Job #2"],
  ["processes", "/processes", "Process Manager"],
  ["login", "/login", "VornAgent Console"],
];

module.exports = [
  {
    name: "every page renders cleanly",
    async run(t) {
      const agent = await t.startAgent();
      const page = await t.newPage();
      const pages = [...PAGES];
      // The OpenRPC page is the OpenRPC console's; open it too once it ships.
      if (fs.existsSync(path.join(t.sourceDir, "pkg/servers/ui/views/pages/rpcui.html")))
        pages.push(["rpcui", "/rpcui", "OpenRPC"]);
      for (const [name, url, heading] of pages) {
        const res = await page.goto(agent.baseURL + url);
        t.assert.equal(res.status(), 200, url);
        t.assert.ok((await page.locator("h1").first().textContent()).includes(heading), url);
        // The style sheet arrived and applies.
        const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
        t.assert.equal(bg, "rgb(244, 246, 251)", url);
        await t.shot(page, name);
      }
      // The error page for a job that does not exist.
      page.allowStatus(404);
      const res = await page.goto(agent.baseURL + "/jobs/9");
      t.assert.equal(res.status(), 404);
      t.assert.ok((await page.textContent(".error-message")).includes("Job not found: 9"));
      await t.shot(page, "error");
    },
  },
  {
    name: "navigation and the job filters",
    async run(t) {
      const agent = await t.startAgent();
      const page = await t.newPage();
      await page.goto(agent.baseURL + "/");
      await page.click(".sidebar a[href='/jobs']");
      await page.waitForURL(/\/jobs$/);
      t.assert.equal(await page.locator("#jobs-table tbody tr").count(), 5);
      t.assert.equal(await page.textContent("[data-stat=total]"), "5");
      t.assert.ok(await page.locator(".sidebar a.active[href='/jobs']").isVisible());

      // Picking a circle submits the form.
      await Promise.all([page.waitForURL(/circle=circle2/), page.selectOption("select[name=circle]", "circle2")]);
      t.assert.equal(await page.locator("#jobs-table tbody tr").count(), 2);
      t.assert.equal(await page.inputValue("select[name=circle]"), "circle2");
      t.assert.deepEqual(
        await page.locator("select[name=topic] option").allTextContents(),
        ["All topics", "sync", "email"],
      );

      // A status through the Apply button.
      await page.goto(agent.baseURL + "/jobs");
      await page.evaluate(() => (document.querySelector("select[name=status]").value = "done"));
      await Promise.all([page.waitForURL(/status=done/), page.click("#job-filters button[type=submit]")]);
      t.assert.equal(await page.locator("#jobs-table tbody tr").count(), 2);
      t.assert.equal(await page.textContent("[data-stat=done]"), "2");
      await t.shot(page, "jobs-status-done");

      // The tree leads to a topic and from there to a job.
      await Promise.all([page.waitForURL(/topic=email/), page.click(".tree-topic[href='/jobs?topic=email']")]);
      t.assert.equal(await page.locator("#jobs-table tbody tr").count(), 2);
      await Promise.all([page.waitForURL(/\/jobs\/4$/), page.click("#jobs-table a[href='/jobs/4']")]);
      t.assert.ok((await page.textContent("h1")).includes("Job #4"));
      t.assert.ok((await page.textContent(".badge")).includes("new"));

      // Reset clears the filter.
      await page.goto(agent.baseURL + "/jobs?status=error");
      await Promise.all([page.waitForURL(/\/jobs$/), page.click("text=Reset")]);
      t.assert.equal(await page.locator("#jobs-table tbody tr").count(), 5);
    },
  },
  {
    name: "kill button posts and comes back",
    async run(t) {
      const agent = await t.startAgent();
      const page = await t.newPage();
      await page.goto(agent.baseURL + "/processes");
      t.assert.equal(await page.locator("#process-table tbody tr").count(), 5);
      let asked = "";
      page.on("dialog", (d) => (asked = d.message()));
      const [resp] = await Promise.all([
        page.waitForResponse((r) => r.url().endsWith("/processes/kill/1003")),
        page.click("form[action='/processes/kill/1003'] button"),
      ]);
      t.assert.equal(resp.status(), 302);
      await page.waitForURL(/\/processes$/);
      t.assert.equal(asked, "Stop process 1003 (chrome.exe)?");
      t.assert.equal(await page.locator("#process-table tbody tr").count(), 5);
    },
  },
  {
    name: "login and logout",
    async run(t) {
      const agent = await t.startAgent({ env: { UI_USERNAME: "admin", UI_PASSWORD: "correct horse" } });
      const page = await t.newPage();
      await page.goto(agent.baseURL + "/jobs?status=done");
      // The login remembers the page asked for.
      t.assert.match(page.url(), /\/login\?next=%2Fjobs%3Fstatus%3Ddone$/);
      await page.fill("input[name=username]", "admin");
      await page.fill("input[name=password]", "wrong");
      await Promise.all([page.waitForLoadState("load"), page.click("button[type=submit]")]);
      t.assert.ok((await page.textContent(".alert-error")).includes("Invalid user name or password."));
      t.assert.equal(await page.inputValue("input[name=username]"), "admin");
      await t.shot(page, "login-failed");

      await page.fill("input[name=password]", "correct horse");
      await Promise.all([page.waitForURL(agent.baseURL + "/jobs?status=done"), page.click("button[type=submit]")]);
      t.assert.equal(await page.locator("#jobs-table tbody tr").count(), 2);
      await page.goto(agent.baseURL + "/");
      t.assert.ok((await page.textContent("h1")).includes("Dashboard"));
      const cookies = await page.context().cookies();
      const session = cookies.find((c) => c.name === "vorn_session");
      t.assert.ok(session && session.httpOnly && session.sameSite === "Strict", JSON.stringify(cookies));
      t.assert.equal(await page.evaluate(() => document.cookie), "");
      await page.goto(agent.baseURL + "/jobs");
      t.assert.equal(await page.locator("#jobs-table tbody tr").count(), 5);
      await t.shot(page, "dashboard-logged-in");

      await Promise.all([page.waitForURL(/\/login$/), page.click("a[href='/logout']")]);
      // Back after Logout does not show the page from the cache.
      await page.goBack();
      t.assert.match(page.url(), /\/login\?next=%2Fjobs$/);
      await page.goto(agent.baseURL + "/processes");
      t.assert.match(page.url(), /\/login\?next=%2Fprocesses$/);
    },
  },
  {
    name: "small screens get a drawer",
    async run(t) {
      const agent = await t.startAgent();
      const page = await t.newPage({ viewport: { width: 390, height: 844 } });
      await page.goto(agent.baseURL + "/jobs");
      t.assert.ok(!(await page.locator(".sidebar a[href='/processes']").isVisible()));
      await t.shot(page, "mobile-jobs");
      await page.click("[data-toggle-sidebar]");
      await page.waitForFunction(() => document.querySelector(".sidebar").getBoundingClientRect().x >= 0);
      await t.shot(page, "mobile-drawer");
      await Promise.all([page.waitForURL(/\/processes$/), page.click(".sidebar a[href='/processes']")]);
      await page.goto(agent.baseURL + "/");
      await t.shot(page, "mobile-dashboard");
    },
  },
];
