// The OpenRPC console in the browser: pick the demo document and a method,
// call it on the demo service over its Unix socket and over HTTP, and see
// the result or the service's error on the same page.
"use strict";

const { spawn } = require("node:child_process");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");

// The demo service is built beside the agent: BUILD/cmd/rpcdemo/rpcdemo.
function demoBinary() {
  const i = process.argv.indexOf("--agent");
  const agent = i >= 0 ? process.argv[i + 1] : "";
  return path.resolve(path.dirname(agent), "..", "rpcdemo", "rpcdemo");
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function waitFor(check, what, ms = 10000) {
  const deadline = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

function connects(opts) {
  return new Promise((resolve) => {
    const s = net.connect(opts);
    s.once("connect", () => {
      s.destroy();
      resolve(true);
    });
    s.once("error", () => resolve(false));
  });
}

async function startDemo() {
  const bin = demoBinary();
  if (!fs.existsSync(bin)) throw new Error(`no demo service at ${bin} (build the rpcdemo target)`);
  const socket = path.join(os.tmpdir(), `vorn-rpcui-browser-${process.pid}.sock`);
  const port = await freePort();
  const child = spawn(bin, ["-socket", socket, "-http", `127.0.0.1:${port}`], {
    stdio: ["ignore", "ignore", "ignore"],
  });
  await waitFor(() => connects({ path: socket }), "the demo's Unix socket");
  await waitFor(() => connects({ port, host: "127.0.0.1" }), "the demo's HTTP port");
  return { child, socket, url: `http://127.0.0.1:${port}/rpc` };
}

// Clicks Call and waits for the outcome box to show the next answer.
async function call(page) {
  const before = Number((await page.locator("#rpc-outcome").getAttribute("data-answers")) || "0");
  await page.click("#rpc-call");
  await page.waitForFunction(
    (prev) => {
      const box = document.getElementById("rpc-outcome");
      const btn = document.getElementById("rpc-call");
      return !box.hidden && !btn.disabled && Number(box.dataset.answers || "0") > prev;
    },
    before,
  );
  return {
    status: (await page.locator("#rpc-result-status").textContent()).trim(),
    text: (await page.locator("#rpc-result").textContent()).trim(),
  };
}

// aria2 with RPC on a free loopback port and a secret.
async function startAria2(secret) {
  const bin = ["/usr/bin/aria2c", "/usr/local/bin/aria2c"].find((p) => fs.existsSync(p));
  if (!bin) return null;
  const port = await freePort();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "vorn-aria2-"));
  const child = spawn(bin, ["--enable-rpc", `--rpc-listen-port=${port}`, `--rpc-secret=${secret}`, "--no-conf",
    `--dir=${dir}`, "--quiet=true", "--rpc-listen-all=false", "--disable-ipv6=true"], { stdio: ["ignore", "ignore", "ignore"] });
  await waitFor(() => connects({ port, host: "127.0.0.1" }), "aria2's RPC port");
  return { child, dir, url: `http://127.0.0.1:${port}/jsonrpc` };
}

// A document whose method and parameter names are long words without
// breaks, whose types are long, and whose example holds '<', '>' and '&'.
function wideDocument() {
  const long = "reconcileWarehouseStockLevelsAcrossAllRegionalDistributionCentresNightly";
  const record = { type: "object", properties: {} };
  for (const k of ["warehouseIdentifier", "distributionCentreRegion", "reconciliationWindowStart", "reconciliationWindowEnd"])
    record.properties[k] = { type: "string" };
  return {
    openrpc: "1.2.6",
    info: { title: "wide", version: "1.0.0" },
    methods: [{
      name: `inventory.${long}`,
      description: "Compares the stock of every centre with the ledger.",
      params: [
        { name: `${long}Options`, required: true, description: "How far back to look.", schema: record },
        { name: "filterExpression", required: false, description: "Which items take part.", schema: { type: "string" } },
      ],
      result: { name: "report", schema: { type: "string" } },
      examples: [{
        name: "comparison",
        params: [
          { name: `${long}Options`, value: { warehouseIdentifier: "north" } },
          { name: "filterExpression", value: "count < 10 && price > 2" },
        ],
        result: { name: "report", value: "ok" },
      }],
    }],
  };
}

module.exports = [
  {
    name: "call a method of the demo service from the page",
    run: async (t) => {
      const demo = await startDemo();
      try {
        // The demo listens where the test put it: the console is told it may call it.
        const agent = await t.startAgent({ env: { RPC_ALLOW: `${demo.socket},${demo.url}` } });
        const page = await t.newPage();
        await page.goto(`${agent.baseURL}/rpcui`);
        t.assert.equal(await page.locator("#rpc-method").isDisabled(), true);
        await t.shot(page, "rpcui-start");

        // Picking a document, then a method, reloads the page with the choice.
        await Promise.all([page.waitForURL(/spec=demo/), page.selectOption("#rpc-spec", "demo")]);
        t.assert.equal(await page.locator("#rpc-method").isDisabled(), false);
        await page.fill("#rpc-socket", demo.socket);
        await Promise.all([page.waitForURL(/method=add/), page.selectOption("#rpc-method", "add")]);
        t.assert.equal(await page.inputValue("#rpc-socket"), demo.socket, "the service field is kept");
        t.assert.match(await page.locator("#rpc-description").textContent(), /Adds two numbers/);
        t.assert.equal(await page.locator("#rpc-params-table tbody tr").count(), 2);

        // The editor starts with the first example's parameters, by name.
        t.assert.deepEqual(JSON.parse(await page.inputValue("#rpc-params")), { a: 2, b: 3 });
        const pageURL = page.url();
        let out = await call(page);
        t.assert.equal(out.status, "Result");
        t.assert.equal(out.text, "5");
        t.assert.equal(page.url(), pageURL, "the call does not leave the page");
        await t.shot(page, "rpcui-result");

        // Edited parameters, over the Unix socket and then over HTTP.
        await page.fill("#rpc-params", '{"a": 1.5, "b": 2}');
        out = await call(page);
        t.assert.equal(out.text, "3.5");
        await page.fill("#rpc-socket", demo.url);
        await page.fill("#rpc-params", "[40, 2]");
        out = await call(page);
        t.assert.equal(out.status, "Result");
        t.assert.equal(out.text, "42");

        // Parameters that are not JSON are caught before anything is sent.
        await page.fill("#rpc-params", "{a: 1");
        out = await call(page);
        t.assert.equal(out.status, "Error");
        t.assert.match(out.text, /^Parameters are not valid JSON/);

        // A method without examples gets generated parameters; the service's
        // error object comes back as it is, told apart from a failure.
        await Promise.all([page.waitForURL(/method=divide/), page.selectOption("#rpc-method", "divide")]);
        t.assert.equal(await page.inputValue("#rpc-socket"), demo.url);
        t.assert.deepEqual(JSON.parse(await page.inputValue("#rpc-params")), { dividend: 0, divisor: 0 });
        out = await call(page);
        t.assert.equal(out.status, "Service error");
        t.assert.equal(out.text, '{\n  "code": -32000,\n  "message": "division by zero"\n}');
        t.assert.match(await page.locator("#rpc-result-meta").textContent(), /^HTTP 200 · http 200 OK/);
        await t.shot(page, "rpcui-error");

        // The calls so far are listed, newest first, and can be run again.
        await page.waitForSelector("#rpc-history:not([hidden])");
        const items = page.locator("#rpc-history-list li");
        t.assert.equal(await items.count(), 4);  // what was not JSON was never sent
        t.assert.match(await items.nth(0).textContent(), /error.*divide/s);
        t.assert.match(await items.nth(1).textContent(), /add/);
        t.assert.match(await items.nth(1).locator(".rpc-history-params").textContent(), /^\[40, 2\] → 42/);
        const before = Number(await page.locator("#rpc-outcome").getAttribute("data-answers"));
        await items.nth(1).locator(".rpc-history-rerun").click();
        await page.waitForFunction((prev) => Number(document.getElementById("rpc-outcome").dataset.answers) > prev, before);
        t.assert.equal((await page.locator("#rpc-result").textContent()).trim(), "42");
        t.assert.match(await page.locator("#rpc-result-meta").textContent(), /· add$/);
        t.assert.equal(await items.count(), 5);
        await t.shot(page, "rpcui-history");

        // Numbers are shown as the service wrote them, never as doubles.
        await Promise.all([page.waitForURL(/method=echo/), page.selectOption("#rpc-method", "echo")]);
        await page.fill("#rpc-params", '{"message": [18446744073709551615, 12345678901234567890, 9007199254740993]}');
        out = await call(page);
        t.assert.equal(out.status, "Result");
        t.assert.equal(out.text, "[\n  18446744073709551615,\n  12345678901234567890,\n  9007199254740993\n]");

        // A service that is not allowed is refused, and says so.
        page.allowStatus(403);
        await page.fill("#rpc-socket", "http://127.0.0.1:1/rpc");
        out = await call(page);
        t.assert.equal(out.status, "Refused");
        t.assert.match(out.text, /is not among the document's servers or the allowed targets/);

        // A method without parameters, on a narrow screen.
        const phone = await t.newPage({ viewport: { width: 390, height: 844 } });
        await phone.goto(`${agent.baseURL}/rpcui?spec=demo&method=describe&socketPath=${encodeURIComponent(demo.socket)}`);
        await phone.fill("#rpc-params", "");
        out = await call(phone);
        t.assert.equal(out.status, "Result");
        t.assert.deepEqual(JSON.parse(out.text), {
          methods: ["ping", "echo", "add", "divide", "describe"],
          name: "rpcdemo",
        });
        await t.shot(phone, "rpcui-phone");
        t.assert.ok(await phone.evaluate(() => document.documentElement.scrollWidth <= 390), "nothing wider than the phone");
      } finally {
        demo.child.kill("SIGKILL");
        fs.rmSync(demo.socket, { force: true });
      }
    },
  },
  {
    name: "call aria2 from the page: by-position parameters, its errors in full, method search",
    run: async (t) => {
      const secret = "page-secret";
      const aria2 = await startAria2(secret);
      if (!aria2) throw new Error("aria2c is not installed (scripts/setup.sh test installs it)");
      try {
        const agent = await t.startAgent({ env: { RPC_ALLOW: aria2.url } });
        const page = await t.newPage();
        const service = encodeURIComponent(aria2.url);

        // The document's method list narrows as one types.
        await page.goto(`${agent.baseURL}/rpcui?spec=aria2&socketPath=${service}`);
        t.assert.equal((await page.locator("#rpc-method-count").textContent()).trim(), "5");
        await page.fill("#rpc-method-search", "stat");
        t.assert.equal((await page.locator("#rpc-method-count").textContent()).trim(), "2 of 5");
        t.assert.deepEqual(await page.locator("#rpc-method-list li:not([hidden])").evaluateAll(
          (els) => els.map((e) => e.dataset.name)), ["aria2.getGlobalStat", "aria2.tellStatus"]);
        await page.fill("#rpc-method-search", "zzz");
        t.assert.equal(await page.locator("#rpc-method-none").isHidden(), false);
        await page.fill("#rpc-method-search", "version");
        await Promise.all([page.waitForURL(/method=aria2.getVersion/), page.click("#rpc-method-list li:not([hidden]) a")]);

        // aria2 takes parameters by position: the editor holds a list, and
        // the types read as the document gives them.
        t.assert.deepEqual(JSON.parse(await page.inputValue("#rpc-params")), ["token:SECRET"]);
        t.assert.equal((await page.locator("#rpc-params-table tbody tr td").first().textContent()).trim(), "secret");
        t.assert.match(await page.locator("#rpc-result-info").textContent(), /object \{version\?: string, enabledFeatures\?: array of string\}/);
        await page.fill("#rpc-params", JSON.stringify([`token:${secret}`]));
        let out = await call(page);
        t.assert.equal(out.status, "Result", out.text);
        t.assert.match(JSON.parse(out.text).version, /^\d+\.\d+/);
        await t.shot(page, "rpcui-aria2-version");

        // The wrong secret: aria2's error object in full, with its own status.
        await page.fill("#rpc-params", '["token:wrong"]');
        out = await call(page);
        t.assert.equal(out.status, "Service error");
        t.assert.deepEqual(JSON.parse(out.text), { code: 1, message: "Unauthorized" });
        t.assert.match(await page.locator("#rpc-result-meta").textContent(), /^HTTP 200 · http \d{3} /);
        await t.shot(page, "rpcui-aria2-unauthorized");

        // Without parameters aria2 gets an empty list, never null.
        await page.goto(`${agent.baseURL}/rpcui?spec=aria2&method=system.listMethods&socketPath=${service}`);
        t.assert.equal((await page.inputValue("#rpc-params")).trim(), "[]");
        out = await call(page);
        t.assert.equal(out.status, "Result", out.text);
        t.assert.ok(JSON.parse(out.text).includes("aria2.getGlobalStat"));
        await page.fill("#rpc-params", "");
        out = await call(page);
        t.assert.equal(out.status, "Result", out.text);

        await page.goto(`${agent.baseURL}/rpcui?spec=aria2&method=aria2.getGlobalStat&socketPath=${service}`);
        await page.fill("#rpc-params", JSON.stringify({ secret: `token:${secret}` }));  // by name: sent as a list
        out = await call(page);
        t.assert.equal(out.status, "Result", out.text);
        t.assert.equal(typeof JSON.parse(out.text).numActive, "string");
        // The session's calls, across pages, with the secret masked where
        // it is shown and where it is kept.
        t.assert.equal(await page.locator("#rpc-history-list li").count(), 5);
        const listed = await page.locator("#rpc-history-list").textContent();
        t.assert.ok(!listed.includes(secret), listed);
        t.assert.match(listed, /"secret":"•••"/);
        t.assert.match(listed, /\["token:•••"\]/);
        const kept = await page.evaluate(() => window.sessionStorage.getItem("vorn.rpcui.history"));
        t.assert.ok(!kept.includes(secret), kept);
        // A masked call goes back to the editor rather than running without its secret.
        await page.locator("#rpc-history-list li").first().locator(".rpc-history-rerun").click();
        t.assert.equal(await page.inputValue("#rpc-params"), '{"secret":"•••"}');
        t.assert.equal((await page.locator("#rpc-result-status").textContent()).trim(), "Edit");

        const phone = await t.newPage({ viewport: { width: 390, height: 844 } });
        await phone.goto(`${agent.baseURL}/rpcui?spec=aria2&method=aria2.addUri&socketPath=${service}`);
        t.assert.ok(await phone.evaluate(() => document.documentElement.scrollWidth <= 390), "nothing wider than the phone");
        await t.shot(phone, "rpcui-aria2-phone");
      } finally {
        aria2.child.kill("SIGKILL");
        fs.rmSync(aria2.dir, { recursive: true, force: true });
      }
    },
  },
  {
    name: "a method with long names: no sideways scroll, the whole parameter table, the example as written",
    run: async (t) => {
      const dir = t.workDir("rpcwide");
      fs.mkdirSync(path.join(dir, "pkg", "openrpc", "services"), { recursive: true });
      const doc = wideDocument();
      fs.writeFileSync(path.join(dir, "pkg", "openrpc", "services", "wide.json"), JSON.stringify(doc));
      const agent = await t.startAgent({ cwd: dir });
      const url = `${agent.baseURL}/rpcui?spec=wide&method=${encodeURIComponent(doc.methods[0].name)}`;
      for (const [size, viewport] of [["desktop", { width: 1440, height: 900 }], ["phone", { width: 390, height: 844 }]]) {
        const page = await t.newPage({ viewport });
        await page.goto(url);
        await t.shot(page, `rpcui-wide-${size}`);
        const width = await page.evaluate(() => document.documentElement.scrollWidth);
        t.assert.ok(width <= viewport.width, `${size}: the page is ${width} px wide`);
        // Every cell of the table inside its card and inside the window,
        // none of them cut: the header names read in full.
        const cells = await page.evaluate(() => {
          const wrap = document.querySelector("#rpc-params-table").closest(".table-wrap").getBoundingClientRect();
          return [...document.querySelectorAll("#rpc-params-table th, #rpc-params-table td")]
            .filter((el) => el.getClientRects().length > 0)
            .map((el) => {
              const r = el.getBoundingClientRect();
              return { tag: el.tagName, text: el.textContent.trim().slice(0, 20), left: r.left, right: r.right, wrapLeft: wrap.left,
                       wrapRight: wrap.right, cut: el.scrollWidth > el.clientWidth + 1 };
            });
        });
        t.assert.equal(cells.filter((c) => c.tag === "TD").length, 8, `${size}: every data cell shows`);
        for (const c of cells) {
          t.assert.ok(c.left >= c.wrapLeft - 1 && c.right <= c.wrapRight + 1,
            `${size}: "${c.text}" spans ${c.left}-${c.right}, its card ${c.wrapLeft}-${c.wrapRight}`);
          t.assert.ok(c.right <= viewport.width, `${size}: "${c.text}" ends at ${c.right}`);
          t.assert.ok(!c.cut, `${size}: "${c.text}" is cut`);
        }
        if (size === "desktop") {
          const heads = await page.locator("#rpc-params-table th").allTextContents();
          t.assert.deepEqual(heads.map((h) => h.trim()), ["Name", "Type", "Required", "Description"]);
        }
        // The Call button stays inside its card.
        const inside = await page.evaluate(() => {
          const card = document.querySelector("#rpc-call-panel").getBoundingClientRect();
          const b = document.querySelector("#rpc-call").getBoundingClientRect();
          return b.left >= card.left && b.right <= card.right;
        });
        t.assert.ok(inside, `${size}: the Call button leaves its card`);
        // The editor holds the example as the document wrote it.
        const params = await page.inputValue("#rpc-params");
        t.assert.ok(!params.includes("\\u00"), params);
        t.assert.match(params, /"count < 10 && price > 2"/);
        t.assert.deepEqual(JSON.parse(params), {
          [doc.methods[0].params[0].name]: { warehouseIdentifier: "north" },
          filterExpression: "count < 10 && price > 2",
        });
        t.assert.match(await page.locator("#rpc-example").textContent(), /"count < 10 && price > 2"/);
      }
    },
  },
];
