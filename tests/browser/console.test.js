// The console's own pages in a real browser: every page renders without a
// console error or a failed request (the content security policy would
// report inline code there), navigation, the job filters, the kill button,
// login and logout, the small-screen drawer; in live mode jobs moving from
// new to active to done, a real process killed, the dashboard's charts;
// and screenshots of every page in both modes at 1440 and 390 px
// (OUT/<mode>-<desktop|mobile>-<page>.png, widths in OUT/widths.json).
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
        await t.shot(page, `sample-desktop-${name}`);
      }
      // The error page for a job that does not exist.
      page.allowStatus(404);
      const res = await page.goto(agent.baseURL + "/jobs/9");
      t.assert.equal(res.status(), 404);
      t.assert.ok((await page.textContent(".error-message")).includes("Job not found: 9"));
      await t.shot(page, "sample-desktop-error");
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
      const open = async () => {
        await page.click("[data-toggle-sidebar]");
        await page.waitForFunction(() => document.querySelector(".sidebar").getBoundingClientRect().x >= 0);
        t.assert.equal(await page.getAttribute("[data-toggle-sidebar]", "aria-expanded"), "true");
      };
      const closed = async () => {
        await page.waitForFunction(() => !document.body.classList.contains("sidebar-open"));
        t.assert.equal(await page.getAttribute("[data-toggle-sidebar]", "aria-expanded"), "false");
      };
      // Escape closes it, and so does a tap on the dimmed page beside it.
      await open();
      await page.keyboard.press("Escape");
      await closed();
      await open();
      await t.shot(page, "mobile-drawer");
      await page.mouse.click(370, 600);
      await closed();
      await open();
      await Promise.all([page.waitForURL(/\/processes$/), page.click(".sidebar a[href='/processes']")]);
      await page.goto(agent.baseURL + "/");
      await t.shot(page, "mobile-dashboard");
    },
  },
];

// ---------------------------------------------------------------- live mode

// A live agent with its job manager on a redis-server of the test's own,
// working in a directory of its own (the job history lands there).
async function startLive(t, extra = {}) {
  const redis = await t.startRedis();
  const agent = await t.startAgent({
    cwd: t.workDir("live"),
    args: ["-ui-data=live", "-jobs=true", "-redisport", String(redis.port), ...(extra.args || [])],
    env: extra.env || {},
  });
  return { redis, agent };
}

async function produce(redis, id, topic, queue = true) {
  await redis.cli("set", `vornjobs:${topic}:${id}`,
    JSON.stringify({ jobid: id, topic, status: "new", params: JSON.stringify({ type: "vornscript" }) }));
  if (queue) await redis.cli("rpush", `vornqueue:${topic}`, String(id));
}

// Reloads url until fn(page) holds (the console looks at its sources every
// 250 ms, the workers take a job within 100 ms and keep it a second).
async function until(page, url, fn, ms = 15000) {
  const deadline = Date.now() + ms;
  for (;;) {
    await page.goto(url);
    if (await fn(page)) return;
    if (Date.now() > deadline) throw new Error(`gave up waiting on ${url}`);
    await new Promise((r) => setTimeout(r, 120));
  }
}

const LIVE_PAGES = [
  ["dashboard", "/", "Dashboard"],
  ["jobs", "/jobs", "Job Management"],
  ["jobs-filtered", "/jobs?topic=email", "Job Management"],
  ["job-details", "/jobs/77", "Job #77"],
  ["processes", "/processes", "Process Manager"],
  ["processes-search", "/processes?q=sleep", "Process Manager"],
  ["login", "/login", "VornAgent Console"],
  ["rpcui", "/rpcui", "OpenRPC"],
  ["rpcui-method", "/rpcui?spec=aria2&method=system.listMethods", "OpenRPC"],
];

module.exports.push(
  {
    name: "live: queued jobs move from new to active to done",
    async run(t) {
      const { redis, agent } = await startLive(t);
      const page = await t.newPage();
      const jobs = agent.baseURL + "/jobs";
      // Stored, not queued: new.
      await produce(redis, 77, "email", false);
      await until(page, jobs, async (p) => (await p.locator("#jobs-table a[href='/jobs/77']").count()) === 1);
      t.assert.equal(await page.textContent("#jobs-table tbody tr .badge"), "new");
      t.assert.equal(await page.locator("h1 .pill-sample").count(), 0);
      await t.shot(page, "live-desktop-jobs-new");
      // Queued: a worker takes it (active for a second), then done.
      await redis.cli("rpush", "vornqueue:email", "77");
      await until(page, jobs, async (p) => (await p.textContent("[data-stat=active]")) === "1", 5000);
      t.assert.equal(await page.textContent("#jobs-table tbody tr .badge"), "active");
      await t.shot(page, "live-desktop-jobs-active");
      await until(page, jobs, async (p) => (await p.textContent("[data-stat=done]")) === "1");
      t.assert.equal(await page.textContent("#jobs-table tbody tr .badge"), "done");
      await t.shot(page, "live-desktop-jobs-done");
      // Its details: the result the worker wrote.
      await Promise.all([page.waitForURL(/\/jobs\/77$/), page.click("#jobs-table a[href='/jobs/77']")]);
      t.assert.equal(await page.textContent("#job-result"), "Job 77 processed successfully");
      t.assert.ok((await page.textContent(".badge")).includes("done"));
      await t.shot(page, "live-desktop-job-details");
      // More jobs at once, on two topics, all done in the end.
      for (const id of [80, 81, 82]) await produce(redis, id, id % 2 ? "sync" : "email");
      await until(page, jobs, async (p) => (await p.textContent("[data-stat=done]")) === "4");
      t.assert.equal(await page.locator("#jobs-table tbody tr").count(), 4);
      // Newest identifier first: 82 (email), 81 (sync), ...
      t.assert.deepEqual(await page.locator("select[name=topic] option").allTextContents(), ["All topics", "email", "sync"]);
    },
  },
  {
    name: "live: find a sleep process, kill it, see it gone",
    async run(t) {
      const { agent } = await startLive(t);
      const marker = String(600000 + (process.pid % 100000));
      const child = t.spawn("/bin/sleep", [marker]);
      const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve(signal)));
      const page = await t.newPage();
      await page.goto(agent.baseURL + "/processes");
      await page.fill("input[name=q]", `sleep ${marker}`);
      await Promise.all([page.waitForURL(/q=sleep/), page.click(".search button[type=submit]")]);
      const row = page.locator(`tr[data-pid='${child.pid}']`);
      t.assert.equal(await row.count(), 1);
      t.assert.ok((await row.textContent()).includes(`sleep ${marker}`));
      await t.shot(page, "live-desktop-processes-found");
      let asked = "";
      page.on("dialog", (d) => (asked = d.message()));
      await Promise.all([page.waitForURL(/outcome=/), row.locator("button").click()]);
      t.assert.equal(asked, `Stop process ${child.pid} (sleep)?`);
      t.assert.equal(await exited, "SIGTERM");
      t.assert.ok((await page.textContent("#kill-outcome")).includes(`Sent SIGTERM to process ${child.pid}: it has ended.`));
      t.assert.equal(await page.locator(`tr[data-pid='${child.pid}']`).count(), 0);
      await t.shot(page, "live-desktop-processes-killed");
      // Sorting by a column header.
      await Promise.all([page.waitForURL(/sort=pid&order=asc/), page.click("th.col-pid a")]);
      const pids = (await page.locator("#process-table tbody tr").evaluateAll((rows) => rows.map((r) => Number(r.dataset.pid))));
      t.assert.deepEqual(pids, [...pids].sort((a, b) => a - b));
    },
  },
  {
    name: "live: a command line cut by its column shows in full when pointed at",
    async run(t) {
      const { agent } = await startLive(t);
      const marker = String(700000 + (process.pid % 100000));
      const args = [marker, ...Array(40).fill("0")];
      const long = t.spawn("/bin/sleep", args);
      const short = t.spawn("/bin/sleep", [String(Number(marker) + 1)]);
      const page = await t.newPage();
      const shown = (pid) => async (p) => (await p.locator(`tr[data-pid='${pid}']`).count()) === 1;
      await until(page, agent.baseURL + `/processes?q=${marker}`, shown(long.pid));
      const line = page.locator(`tr[data-pid='${long.pid}'] .cmdline`);
      t.assert.equal(await line.textContent(), ["/bin/sleep", ...args].join(" "));
      // The page carries the command line once, as the text.
      t.assert.equal(await line.getAttribute("title"), null);
      t.assert.ok(await line.evaluate((el) => el.scrollWidth > el.clientWidth));
      await line.hover();
      t.assert.equal(await line.getAttribute("title"), ["/bin/sleep", ...args].join(" "));
      // One that fits gets no tooltip.
      await until(page, agent.baseURL + `/processes?q=${Number(marker) + 1}`, shown(short.pid));
      const fits = page.locator(`tr[data-pid='${short.pid}'] .cmdline`);
      await fits.hover();
      t.assert.equal(await fits.getAttribute("title"), null);
    },
  },
  {
    name: "live: the dashboard charts draw and update",
    async run(t) {
      const { redis, agent } = await startLive(t);
      await produce(redis, 90, "email");
      const page = await t.newPage();
      const asked = [];
      page.on("request", (r) => { const u = new URL(r.url()); asked.push(u.pathname + u.search); });
      await page.goto(agent.baseURL + "/");
      const line = page.locator("svg[data-series=agent_uptime_s] polyline");
      await line.waitFor({ timeout: 10000 });
      const first = Number(await page.getAttribute("#figures", "data-updated"));
      const points = Number(await page.getAttribute("svg[data-series=agent_uptime_s]", "data-points"));
      // The next poll brings another sample.
      await page.waitForFunction(
        (before) => Number(document.getElementById("figures").getAttribute("data-updated")) > before,
        first, { timeout: 15000 });
      await page.waitForFunction(
        (n) => Number(document.querySelector("svg[data-series=agent_uptime_s]").getAttribute("data-points")) > n,
        points, { timeout: 15000 });
      t.assert.ok((await page.getAttribute("svg[data-series=agent_uptime_s] polyline", "points")).split(" ").length >= 2);
      t.assert.notEqual(await page.textContent("[data-figure=agent_rss_bytes]"), "—");
      t.assert.equal(await page.textContent("[data-state=jobs]"), "");
      // The job that ran shows in the jobs figures.
      await page.waitForFunction(() => document.querySelector("[data-figure=jobs_done_per_min]").textContent === "1",
        null, { timeout: 15000 });
      // The updates came from the stream: the whole window was fetched once.
      t.assert.ok(asked.some((p) => p.startsWith("/api/stats/stream?since=")), asked.join(" "));
      t.assert.equal(asked.filter((p) => p === "/api/stats" || p.startsWith("/api/stats?")).length, 1, asked.join(" "));
      await t.shot(page, "live-desktop-dashboard-charts");
    },
  },
  {
    name: "every page in both modes and both sizes (screenshots)",
    async run(t) {
      const sizes = [["desktop", { width: 1440, height: 900 }], ["mobile", { width: 390, height: 844 }]];
      const sample = await t.startAgent();
      const { redis, agent: live } = await startLive(t);
      await produce(redis, 77, "email");
      await produce(redis, 78, "sync");
      const sleeper = t.spawn("/bin/sleep", ["300"]);
      void sleeper;
      const widths = {};
      const findings = [];
      const samplePages = [...PAGES, ["rpcui", "/rpcui", "OpenRPC"],
                           ["rpcui-method", "/rpcui?spec=aria2&method=system.listMethods", "OpenRPC"]];
      for (const [mode, agent, pages] of [["sample", sample, samplePages], ["live", live, LIVE_PAGES]]) {
        for (const [size, viewport] of sizes) {
          const page = await t.newPage({ viewport });
          if (mode === "live") {
            await until(page, agent.baseURL + "/jobs/77", async (p) => (await p.locator(".badge-done").count()) > 0);
          }
          for (const [name, url, heading] of pages) {
            if (name.startsWith("rpcui") && !fs.existsSync(path.join(t.sourceDir, "pkg/servers/ui/views/pages/rpcui.html"))) continue;
            const res = await page.goto(agent.baseURL + url);
            t.assert.equal(res.status(), 200, `${mode} ${url}`);
            t.assert.ok((await page.locator("h1").first().textContent()).includes(heading), `${mode} ${url}`);
            t.assert.equal(await page.locator(".pill-sample").count() > 0, mode === "sample", `${mode} ${url}`);
            const width = await page.evaluate(() => document.documentElement.scrollWidth);
            widths[`${mode}-${size}-${name}`] = width;
            // Nothing scrolls sideways on a phone.
            if (size === "mobile") t.assert.ok(width <= 390, `${mode} ${url} is ${width} px wide`);
            await t.shot(page, `${mode}-${size}-${name}`);
            for (const f of await t.axe(page)) findings.push(`${mode} ${size} ${url}: ${f}`);
          }
          // The pages of an error status and /debug, as a browser gets them.
          for (const [url, status] of [["/no/such/page", 404], ["/debug", 200], ["/jobs?page=x", 400]]) {
            page.allowStatus(status);
            const res = await page.goto(agent.baseURL + url);
            t.assert.equal(res.status(), status, `${mode} ${url}`);
            t.assert.ok((await page.title()).length > 0, `${mode} ${url} has a title`);
            t.assert.equal(await page.getAttribute("html", "lang"), "en");
            for (const f of await t.axe(page)) findings.push(`${mode} ${size} ${url}: ${f}`);
          }
          if (size === "mobile") {
            // Kill stays within reach on a phone.
            await page.goto(agent.baseURL + "/processes");
            const box = await page.locator("#process-table tbody tr button").first().boundingBox();
            t.assert.ok(box && box.x + box.width <= 390, `${mode}: Kill at ${box && box.x + box.width}`);
          }
        }
      }
      fs.writeFileSync(path.join(t.outDir, "widths.json"), JSON.stringify(widths, null, 1));
      // No serious or critical accessibility finding anywhere.
      t.assert.deepEqual(findings, []);
    },
  },
);
