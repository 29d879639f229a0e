// Opens one link in headless Chromium, as a person would who follows a shared link, and lets
// the browser save what it offers into a folder.
//
//   node browser_download.js --url URL --dir FOLDER [--chromium PATH] [--timeout SECONDS]
//
// Prints one JSON line: {"userAgent", "suggestedFilename", "path", "totalBytes", "receivedBytes",
// "status", "headers"} where status and headers are those of the link's response as the browser
// received them. Exits 1 with the reason on standard error when no download completes.
// puppeteer-core comes from the build folder's node_modules (NODE_PATH).
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const puppeteer = require('puppeteer-core');

function option(name, fallback) {
  const at = process.argv.indexOf('--' + name);
  if (at < 0 || at + 1 >= process.argv.length) {
    if (fallback === undefined) {
      throw new Error('missing --' + name);
    }
    return fallback;
  }
  return process.argv[at + 1];
}

async function main() {
  const url = option('url');
  const folder = path.resolve(option('dir'));
  const chromium = option('chromium', '/usr/bin/chromium');
  const timeoutMs = Number(option('timeout', '60')) * 1000;
  fs.mkdirSync(folder, {recursive: true});
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'wendro-chromium-'));

  const browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    userDataDir: profile,
    // Root in a network namespace: no sandbox, no GPU, nothing fetched from outside.
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage'],
  });
  try {
    const session = await browser.target().createCDPSession();
    let resolveDone;
    let rejectDone;
    const done = new Promise((resolve, reject) => {
      resolveDone = resolve;
      rejectDone = reject;
    });
    const download = {};
    session.on('Browser.downloadWillBegin', (event) => {
      download.guid = event.guid;
      download.suggestedFilename = event.suggestedFilename;
    });
    session.on('Browser.downloadProgress', (event) => {
      if (event.guid !== download.guid) {
        return;
      }
      download.totalBytes = event.totalBytes;
      download.receivedBytes = event.receivedBytes;
      if (event.state === 'completed') {
        resolveDone();
      } else if (event.state === 'canceled') {
        rejectDone(new Error('the browser canceled the download'));
      }
    });
    await session.send('Browser.setDownloadBehavior', {behavior: 'allow', downloadPath: folder, eventsEnabled: true});

    const page = await browser.newPage();
    let response = null;
    page.on('response', (r) => {
      if (r.url() === url) {
        response = {status: r.status(), headers: r.headers()};
      }
    });
    // An attachment ends the navigation as a download, which the browser reports as aborted.
    await page.goto(url, {timeout: timeoutMs}).catch((error) => {
      if (!String(error.message).includes('net::ERR_ABORTED')) {
        throw error;
      }
    });
    const timer = setTimeout(() => rejectDone(new Error('no download completed within the time')), timeoutMs);
    await done;
    clearTimeout(timer);
    const saved = path.join(folder, download.suggestedFilename);
    process.stdout.write(JSON.stringify({
      userAgent: await browser.userAgent(),
      suggestedFilename: download.suggestedFilename,
      path: saved,
      totalBytes: download.totalBytes,
      receivedBytes: download.receivedBytes,
      status: response ? response.status : null,
      headers: response ? response.headers : null,
    }) + '\n');
  } finally {
    await browser.close();
    fs.rmSync(profile, {recursive: true, force: true});
  }
}

main().catch((error) => {
  process.stderr.write('browser_download: ' + (error && error.stack ? error.stack : error) + '\n');
  process.exit(1);
});
