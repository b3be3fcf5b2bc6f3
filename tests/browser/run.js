#!/usr/bin/env node
// Browser tests of the web console: headless Chromium (the system's, found on
// PATH; never a downloaded browser) driven by playwright-core.
//
//   node tests/browser/run.js --agent BUILD/cmd/vornagent/vornagent --out BUILD/screenshots [filter]
//
// Runs from the repository root (the agent reads its views from there). Every
// *.test.js file beside this one exports a list of tests:
//
//   module.exports = [{ name: "jobs filter", run: async (t) => { ... } }];
//
// where t offers:
//   t.startAgent({ env, args })  -> { baseURL, port, stderr() } : a vornagent with only the
//                                   console on, on a free port, stopped after the test
//   t.newPage({ viewport })      -> a Playwright page whose console errors, page errors,
//                                   failed requests and HTTP error answers fail the test
//                                   (page.allowStatus(404) lets one status through)
//   t.shot(page, name)           -> saves a full-page screenshot as OUT/name.png
//   t.startRedis()               -> { port, cli(args...) } : Debian's redis-server on a free
//                                   port (nothing saved), stopped after the test
//   t.workDir(tag)               -> a fresh working directory whose pkg/servers/ui is the
//                                   source's (for an agent that writes its job history)
//   t.spawn(cmd, args)           -> a child process of the test, killed after it
//   t.axe(page)                  -> axe-core's serious and critical findings on the page
//   t.assert                     -> node:assert/strict
//   t.sourceDir, t.outDir
//
// Exit status 0 when every test passed, 1 otherwise, 77 when the tools are
// missing (ctest counts that as skipped).
"use strict";

const assert = require("node:assert/strict");
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const net = require("node:net");
const path = require("node:path");

function parseArgs(argv) {
  const out = { agent: "", outDir: "", filter: "" };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === "--agent") out.agent = argv[++i];
    else if (argv[i] === "--out") out.outDir = argv[++i];
    else out.filter = argv[i];
  }
  return out;
}

function findOnPath(names) {
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    for (const n of names) {
      const p = path.join(dir, n);
      try {
        fs.accessSync(p, fs.constants.X_OK);
        return p;
      } catch (_) {}
    }
  }
  return "";
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function waitForPort(port, ms) {
  const deadline = Date.now() + ms;
  return new Promise((resolve, reject) => {
    const attempt = () => {
      const s = net.connect(port, "127.0.0.1");
      s.once("connect", () => {
        s.destroy();
        resolve();
      });
      s.once("error", () => {
        s.destroy();
        if (Date.now() > deadline) reject(new Error(`nothing listens on port ${port}`));
        else setTimeout(attempt, 50);
      });
    };
    attempt();
  });
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const sourceDir = path.resolve(__dirname, "..", "..");
  let chromium;
  try {
    ({ chromium } = require("playwright-core"));
  } catch (e) {
    console.log("SKIP: playwright-core is not installed (run: make test-deps)");
    process.exit(77);
  }
  const browserPath = findOnPath(["chromium", "chromium-browser"]);
  if (!browserPath) {
    console.log("SKIP: no chromium on PATH");
    process.exit(77);
  }
  // Agents may run in other working directories than this one.
  if (opts.agent) opts.agent = path.resolve(opts.agent);
  if (!opts.agent || !fs.existsSync(opts.agent)) {
    console.error(`no agent binary at "${opts.agent}"`);
    process.exit(1);
  }
  const outDir = path.resolve(opts.outDir || path.join(sourceDir, "build", "screenshots"));
  fs.mkdirSync(outDir, { recursive: true });

  const files = fs
    .readdirSync(__dirname)
    .filter((f) => f.endsWith(".test.js"))
    .sort();
  const tests = [];
  for (const f of files) {
    for (const t of require(path.join(__dirname, f))) tests.push({ file: f, ...t });
  }

  const axeSource = fs.readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");
  const browser = await chromium.launch({
    executablePath: browserPath,
    headless: true,
    // Root in a container has no user namespace for the sandbox.
    args: ["--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu"],
  });

  let passed = 0;
  let failed = 0;
  for (const test of tests) {
    const title = `${test.file}: ${test.name}`;
    if (opts.filter && !title.includes(opts.filter)) continue;
    const agents = [];
    const children = [];
    const contexts = [];
    const problems = [];
    const t = {
      assert,
      sourceDir,
      outDir,
      async startAgent({ env = {}, args = [], cwd = sourceDir } = {}) {
        const port = await freePort();
        const childEnv = { ...process.env, UI_USERNAME: "", UI_PASSWORD: "", UI_PORT: "", ...env };
        for (const k of Object.keys(childEnv)) if (childEnv[k] === "") delete childEnv[k];
        const child = spawn(
          opts.agent,
          ["-redis=false", "-webdav=false", "-jobs=false", "-uiport", String(port), ...args],
          { cwd, env: childEnv, stdio: ["ignore", "pipe", "pipe"] },
        );
        let err = "";
        child.stderr.on("data", (d) => (err += d));
        child.stdout.on("data", () => {});
        agents.push({ child, stderr: () => err });
        await waitForPort(port, 10000);
        return { port, baseURL: `http://127.0.0.1:${port}`, stderr: () => err };
      },
      async newPage({ viewport = { width: 1440, height: 900 } } = {}) {
        const context = await browser.newContext({ viewport, deviceScaleFactor: 1 });
        contexts.push(context);
        const page = await context.newPage();
        const allowed = new Set();
        page.allowStatus = (s) => allowed.add(s);
        page.on("console", (m) => {
          if (m.type() !== "error") return;
          // Chromium reports every error answer on the console too.
          const st = /the server responded with a status of (\d+)/.exec(m.text());
          if (st && allowed.has(Number(st[1]))) return;
          problems.push(`console error on ${page.url()}: ${m.text()}`);
        });
        page.on("pageerror", (e) => problems.push(`page error on ${page.url()}: ${e.message}`));
        page.on("requestfailed", (r) => {
          // The browser itself drops loads a navigation overtakes (a favicon,
          // typically); every failure the server could cause has another code.
          if (r.failure() && r.failure().errorText === "net::ERR_ABORTED") return;
          problems.push(`request failed: ${r.method()} ${r.url()} (${r.failure() && r.failure().errorText})`);
        });
        page.on("response", (r) => {
          if (r.status() >= 400 && !allowed.has(r.status()))
            problems.push(`HTTP ${r.status()} for ${r.request().method()} ${r.url()}`);
        });
        page.on("dialog", (d) => d.accept());
        return page;
      },
      async startRedis() {
        const port = await freePort();
        const child = spawn("/usr/bin/redis-server",
          ["--port", String(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no"],
          { stdio: ["ignore", "ignore", "ignore"] });
        children.push(child);
        await waitForPort(port, 10000);
        const cli = (...args) =>
          new Promise((resolve, reject) => {
            const c = spawn("redis-cli", ["-p", String(port), ...args], { stdio: ["ignore", "pipe", "pipe"] });
            let out = "";
            c.stdout.on("data", (d) => (out += d));
            c.on("error", reject);
            c.on("close", (code) => (code === 0 ? resolve(out.trim()) : reject(new Error(`redis-cli ${args.join(" ")}: ${code}`))));
          });
        return { port, cli };
      },
      workDir(tag) {
        const dir = fs.mkdtempSync(path.join(outDir, "..", `browser-${tag}-`));
        fs.mkdirSync(path.join(dir, "pkg", "servers"), { recursive: true });
        fs.symlinkSync(path.join(sourceDir, "pkg", "servers", "ui"), path.join(dir, "pkg", "servers", "ui"));
        return dir;
      },
      spawn(cmd, args) {
        const child = spawn(cmd, args, { stdio: "ignore" });
        children.push(child);
        return child;
      },
      async shot(page, name) {
        await page.screenshot({ path: path.join(outDir, `${name}.png`), fullPage: true });
      },
      // axe-core's serious and critical findings on the page as it stands,
      // one line each ("rule: target ..."). Evaluated through the DevTools
      // protocol, which the page's content security policy does not govern.
      async axe(page) {
        await page.evaluate(axeSource);
        const found = await page.evaluate(async () => {
          const r = await window.axe.run(document, { resultTypes: ["violations"] });
          return r.violations
            .filter((v) => v.impact === "serious" || v.impact === "critical")
            .map((v) => `${v.id} (${v.impact}): ${v.nodes.slice(0, 5).map((n) => n.target.join(" ")).join(", ")}` +
                        (v.nodes.length > 5 ? ` and ${v.nodes.length - 5} more` : ""));
        });
        return found;
      },
    };
    try {
      await test.run(t);
      if (problems.length) throw new Error(problems.join("\n"));
      passed++;
      console.log(`ok   ${title}`);
    } catch (e) {
      failed++;
      console.log(`FAIL ${title}\n${(e && e.stack) || e}`);
      if (problems.length) console.log(problems.join("\n"));
      for (const a of agents) console.log(`agent log:\n${a.stderr()}`);
    } finally {
      for (const c of contexts) await c.close().catch(() => {});
      for (const a of agents) a.child.kill("SIGKILL");
      for (const c of children) c.kill("SIGKILL");
    }
  }
  await browser.close();
  console.log(`screenshots in ${outDir}`);
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
