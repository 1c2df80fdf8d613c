// Drives headless Chromium for events_browser_test.sh: BASE_URL CHROMIUM_PATH.
//
// Two users sign up; Alice logs in inside the browser (fetch) on a page of the server's origin,
// opens the events channel with the cookie the login set and subscribes to a key; Bob logs in
// and sends a message under that key from outside the browser; the browser must see its event.
'use strict';
const { chromium } = require('playwright-core');

const [base, executablePath] = process.argv.slice(2);
const key = 'browser-key';

async function api(path, body, cookie) {
  const headers = cookie ? { Cookie: cookie } : {};
  const r = await fetch(base + path, { method: 'POST', body: JSON.stringify(body), headers });
  return r;
}

function signup(username) {
  return api('/api/v1/signup', {
    username, password: 'pw', confirm_password: 'pw', asymmetric_private_key: 'priv',
    asymmetric_public_key: 'pub', symmetric_key: 'sym',
  });
}

async function main() {
  for (const name of ['alice', 'bob']) {
    const r = await signup(name);
    if (r.status !== 204) throw new Error(`signup of ${name}: ${r.status}`);
  }
  const browser = await chromium.launch({ executablePath, args: ['--no-sandbox'] });
  try {
    const page = await browser.newPage();
    const file = await page.goto(base + '/files/events_page.txt');
    if (!file || file.status() !== 200) throw new Error('the page under /files/ did not load');
    // Files are served under "Content-Security-Policy: sandbox", which gives their documents an
    // opaque origin without cookies, so the script runs in a document of the server's origin
    // itself: its answer to a path it does not serve.
    await page.goto(base + '/events-browser-test');
    const ready = await page.evaluate(async (key) => {
      const login = await fetch('/api/v1/login', {
        method: 'POST', body: JSON.stringify({ username: 'alice', password: 'pw' }),
      });
      if (login.status !== 200) return `login answered ${login.status}`;
      const ws = new WebSocket(location.origin.replace(/^http/, 'ws') + '/api/v1/auth/events');
      window.frames_ = [];
      window.ws_ = ws;
      const opened = await new Promise((resolve) => {
        ws.onopen = () => resolve(true);
        ws.onerror = () => resolve(false);
      });
      if (!opened) return 'the WebSocket did not open';
      ws.onmessage = (e) => window.frames_.push(JSON.parse(e.data));
      ws.send(JSON.stringify({ subscribe: [key] }));
      // The server answers a frame that is not JSON with an error, after the subscription.
      ws.send('sync');
      for (let i = 0; i < 100; i++) {
        if (window.frames_.some((f) => f.type === 'error')) return 'ready';
        await new Promise((r) => setTimeout(r, 50));
      }
      return 'no answer to the subscription';
    }, key);
    if (ready !== 'ready') throw new Error(ready);

    const login = await api('/api/v1/login', { username: 'bob', password: 'pw' });
    if (login.status !== 200) throw new Error(`bob's login: ${login.status}`);
    const cookie = login.headers.get('set-cookie').split(';')[0];
    const payload = 'dddddddd-0000-4000-8000-000000000001';
    const sent = await api('/api/v1/auth/message', [{
      message_data: { id: payload, sender_id: 's', symmetric_key: 'k', data: 'text' },
      message: [{ message_data_id: payload, symmetric_key: 'rk', association_key: key }],
    }], cookie);
    if (sent.status !== 204) throw new Error(`the send answered ${sent.status}`);

    const event = await page.evaluate(async () => {
      for (let i = 0; i < 100; i++) {
        const e = window.frames_.find((f) => f.type === 'message');
        if (e) return e;
        await new Promise((r) => setTimeout(r, 50));
      }
      return null;
    });
    if (!event || event.association_key !== key || !event.id || !event.created_at) {
      throw new Error('no message event: ' + JSON.stringify(event));
    }
    console.log('the browser saw', JSON.stringify(event));
  } finally {
    await browser.close();
  }
}

main().catch((e) => {
  console.error(e.message || e);
  process.exit(1);
});
