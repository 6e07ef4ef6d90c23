// Starts what a browser test needs: an X server of its own (the program reads the monitors at
// start), the real tessivar binary on a fresh data directory, and Debian's Chromium through
// playwright-core. The program always listens on 127.0.0.1:9500 and asks a running instance there
// to stop, so each test file puts the program, its X server and its browser into a network
// namespace of their own (root only: unshare and nsenter). Test files then run in parallel and never
// meet another instance on the machine. Playwright talks to Chromium over a pipe, not the network.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const EXE = process.env.TESSIVAR_EXE || resolve(here, '../../build/src/tessivar');
export const BASE = 'http://127.0.0.1:9500';

const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// A network namespace with only its loopback, held open by a sleeping process.
function startNamespace() {
  return new Promise((resolvePromise, reject) => {
    const proc = spawn('unshare', ['--net', '--', 'bash', '-c', 'ip link set lo up && echo ready && exec sleep infinity'], {
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    proc.stdout.on('data', () => resolvePromise({ proc, enter: ['nsenter', `--net=/proc/${proc.pid}/ns/net`, '--'] }));
    proc.on('error', reject);
    proc.on('exit', (code) => reject(new Error(`unshare exited with ${code}`)));
  });
}

function startXvfb(ns) {
  return new Promise((resolvePromise, reject) => {
    const proc = spawn(ns.enter[0], [...ns.enter.slice(1), 'Xvfb', '-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], {
      stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
    });
    let out = '';
    proc.stdio[3].on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolvePromise({ proc, display: ':' + out.trim() });
    });
    proc.on('error', reject);
    proc.on('exit', (code) => reject(new Error(`Xvfb exited with ${code}`)));
  });
}

function startTessivar(ns, env) {
  return new Promise((resolvePromise, reject) => {
    const proc = spawn(ns.enter[0], [...ns.enter.slice(1), EXE], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let log = '';
    const onData = (d) => {
      log += d;
      if (log.includes('tessivar listening on 127.0.0.1:9500')) resolvePromise({ proc, log: () => log });
    };
    proc.stdout.on('data', onData);
    proc.stderr.on('data', (d) => (log += d));
    proc.on('error', reject);
    proc.on('exit', (code) => reject(new Error(`tessivar exited with ${code}:\n${log}`)));
  });
}

function stopProcess(proc, signal = 'SIGTERM') {
  if (!proc || proc.exitCode !== null || proc.signalCode !== null) return Promise.resolve();
  return new Promise((done) => {
    const timer = setTimeout(() => proc.kill('SIGKILL'), 5000);
    proc.once('exit', () => {
      clearTimeout(timer);
      done();
    });
    proc.kill(signal);
  });
}

// One program, one X server and one browser for a test file.
export async function startApp() {
  const dataDir = mkdtempSync(join(tmpdir(), 'tessivar-web-'));
  const ns = await startNamespace();
  const xvfb = await startXvfb(ns);
  const env = { ...process.env, DISPLAY: xvfb.display, TESSIVAR_DATA_DIR: join(dataDir, 'data'), NO_COLOR: '1' };
  let app;
  try {
    app = await startTessivar(ns, env);
  } catch (err) {
    await stopProcess(xvfb.proc);
    await stopProcess(ns.proc);
    rmSync(dataDir, { recursive: true, force: true });
    throw err;
  }
  const browserPath = join(dataDir, 'chromium');
  writeFileSync(browserPath, `#!/bin/sh\nexec ${ns.enter.join(' ')} /usr/bin/chromium "$@"\n`, { mode: 0o755 });
  const browser = await chromium.launch({ executablePath: browserPath, headless: true, args: CHROMIUM_ARGS });
  return {
    base: BASE,
    dataDir,
    browser,
    log: app.log,
    launchSecret: () => readFileSync(join(dataDir, 'data', 'launch-secret')),
    // A page on `path` (default: the client page). `bridge` stands in for the shell's command
    // bridge: an object of command name → result, or a function (name, args) → result. The pages
    // find the bridge as window.tessivarShell.invoke(name, args); with `paintsCapture` the bridge
    // says the shell paints each capture beneath the page.
    // With `bare` the page's own root element is hidden, leaving the window to the test's elements.
    // With `secret` the page holds the launch secret as the shell places it on its windows.
    async page(path = '/client', { bridge, paintsCapture = false, viewport = { width: 1280, height: 800 }, bare = false, secret = false, init = null } = {}) {
      const context = await browser.newContext({ viewport });
      const page = await context.newPage();
      const errors = [];
      page.on('pageerror', (e) => errors.push(e));
      page.errors = errors;
      if (bridge) {
        await page.exposeFunction('__tessivarBridge', async (name, args) =>
          typeof bridge === 'function' ? bridge(name, args) : bridge[name],
        );
        await page.addInitScript((paints) => {
          window.tessivarShell = { invoke: (name, args) => window.__tessivarBridge(name, args ?? null), paintsCapture: paints };
        }, paintsCapture);
      }
      if (secret) {
        await page.addInitScript((s) => (window.__tessivarLaunchSecret = s), readFileSync(join(dataDir, 'data', 'launch-secret')).toString().trim());
      }
      if (init) await page.addInitScript(init);
      await page.goto(BASE + path);
      if (bare) await page.addStyleTag({ content: 'tessivar-client, tessivar-app { display: none !important; }' });
      return page;
    },
    async stop() {
      await browser.close().catch(() => {});
      await stopProcess(app.proc);
      await stopProcess(xvfb.proc);
      await stopProcess(ns.proc);
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}
