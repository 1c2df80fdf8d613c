// Drives every operation of docs/api.yaml through the validating proxy for prism_test.sh:
//   PROXY_URL SERVER_URL DOCUMENT
//
// Each call names the method and path template it means; the document must have that
// operation and the status that came back. The proxy reports what it finds wrong with a request
// or an answer in the `sl-violations` header, and every such report counts except one: the
// proxy takes an answer labelled text/plain for text, so a JSON answer (which the server labels
// by sniffing, always text/plain) fails its object or array schema there. The document marks
// those answers with `x-parse-as: json`, and this script parses each one and checks it against
// its schema itself. It also opens the events channel on the server directly (the proxy cannot
// carry the upgrade) and checks every frame both ways against the frame schemas. It ends with
// one line of counts, and fails on any violation, any status other than the one expected, and
// any operation of the document left unexercised.
'use strict';
const fs = require('node:fs');
const http = require('node:http');
const YAML = require('yaml');
const Ajv2020 = require('ajv/dist/2020').default;
const addFormats = require('ajv-formats').default;

const [proxyUrl, serverUrl, documentPath] = process.argv.slice(2);
const doc = YAML.parse(fs.readFileSync(documentPath, 'utf8'));
const ajv = new Ajv2020({ strict: false, allErrors: true });
addFormats(ajv);
ajv.addSchema({ ...doc, $id: 'api' });

const METHODS = ['get', 'put', 'post', 'delete', 'head', 'options', 'patch', 'trace'];
const pointer = (...parts) =>
  '#/' + parts.map((p) => String(p).replace(/~/g, '~0').replace(/\//g, '~1')).join('/');
// A `$ref` of the document followed to its object, with the pointer it was found at.
function resolve(object, at) {
  while (object && object.$ref) {
    at = object.$ref;
    object = object.$ref.slice(2).split('/')
      .map((p) => p.replace(/~1/g, '/').replace(/~0/g, '~'))
      .reduce((o, k) => o[k], doc);
  }
  return { object, at };
}

// The server writes every object's keys in the order its schema lists them, a promise of the
// document's ("keys in the order shown") that no schema validator checks.
function keyOrder(value, schema, where) {
  schema = resolve(schema).object;
  if (!schema || value === null || typeof value !== 'object') return;
  if (Array.isArray(value)) {
    if (schema.items) for (const item of value) keyOrder(item, schema.items, where);
    return;
  }
  if (!schema.properties) return;
  const sent = Object.keys(value);
  const shown = Object.keys(schema.properties).filter((key) => sent.includes(key));
  if (sent.join() !== shown.join()) {
    violations.push(`${where}: keys ${sent.join()} are not in the order ${shown.join()}`);
  }
  for (const key of sent) {
    if (schema.properties[key]) keyOrder(value[key], schema.properties[key], where);
  }
}

const violations = [];
let knownTextForm = 0;
const produced = new Set(); // "METHOD template status"
const exercised = new Set(); // "METHOD template"
const failures = [];
const violation = (where, what) => violations.push(`${where}: ${what}`);

function send(base, method, path, headers, body) {
  return new Promise((resolvePromise, reject) => {
    const url = new URL(path, base);
    const req = http.request(url, { method, headers, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolvePromise({ status: res.statusCode, headers: res.headers,
        body: Buffer.concat(chunks).toString('utf8') }));
    });
    req.on('error', reject);
    req.setTimeout(20000, () => req.destroy(new Error(`${method} ${path}: no answer in 20 s`)));
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// One request through the proxy: `expect` is the status the scenario counts on.
async function call(method, template, expect, { params = {}, query = '', cookie, headers = {},
  json, raw } = {}) {
  const where = `${method} ${template} -> ${expect}`;
  const path = template.replace(/\{(\w+)\}/g, (_, name) => encodeURIComponent(params[name]))
    + (query ? `?${query}` : '');
  const h = { ...headers };
  let body;
  if (json !== undefined || raw !== undefined) {
    body = raw !== undefined ? raw : JSON.stringify(json);
    h['Content-Type'] = 'application/json';
    h['Content-Length'] = Buffer.byteLength(body);
  }
  if (cookie) h.Cookie = cookie;
  const answer = await send(proxyUrl, method, path, h, body);
  if (answer.status !== expect) {
    failures.push(`${where}: answered ${answer.status} ${answer.body.slice(0, 200)}`);
  }
  const operation = doc.paths[template] && doc.paths[template][method.toLowerCase()];
  if (!operation) {
    violation(where, 'the document has no such operation');
  } else {
    exercised.add(`${method} ${template}`);
    produced.add(`${method} ${template} ${answer.status}`);
  }
  const listed = operation && operation.responses[String(answer.status)];
  if (operation && !listed) violation(where, `status ${answer.status} is not documented`);
  const { object: response, at } = resolve(listed, pointer('paths', template,
    method.toLowerCase(), 'responses', answer.status));
  const media = response && response.content && response.content['text/plain; charset=utf-8'];
  const parseAsJson = Boolean(media && media['x-parse-as'] === 'json');
  for (const v of JSON.parse(answer.headers['sl-violations'] || '[]')) {
    const textForm = parseAsJson && v.location.join('.') === 'response.body' && v.code === 'type';
    if (textForm) knownTextForm++;
    else violation(where, `proxy: ${v.location.join('.')}: ${v.message}`);
  }
  if (response) {
    for (const [name, header] of Object.entries(response.headers || {})) {
      if (resolve(header).object.required && answer.headers[name.toLowerCase()] === undefined) {
        violation(where, `no ${name} header`);
      }
    }
  }
  let parsed;
  try {
    parsed = JSON.parse(answer.body);
  } catch (e) {
    if (parseAsJson) violation(where, `the answer is not JSON: ${e.message}`);
  }
  if (parseAsJson && parsed !== undefined) {
    const validate = ajv.getSchema(`api${at}/content/${pointer('text/plain; charset=utf-8')
      .slice(2)}/schema`);
    if (!validate(parsed)) {
      violation(where, `the parsed answer: ${ajv.errorsText(validate.errors)}`);
    }
    keyOrder(parsed, media.schema, where);
  }
  return { ...answer, json: parsed };
}

const sessionOf = (answer) => (answer.headers['set-cookie'] || [''])[0].split(';')[0];

// The events channel, opened on the server itself, as a WebSocket client does.
function openEvents(cookie) {
  const url = serverUrl.replace(/^http/, 'ws') + '/api/v1/auth/events';
  const ws = new WebSocket(url, { headers: { Cookie: cookie } });
  const frames = [];
  ws.onmessage = (e) => frames.push(e.data);
  const opened = new Promise((ok, fail) => {
    ws.onopen = ok;
    ws.onerror = () => fail(new Error('the events channel did not open'));
  });
  const clientFrame = ajv.getSchema('api#/components/schemas/EventsClientFrame');
  return {
    opened, frames,
    send(frame) {
      if (!clientFrame) violation('events', 'the document has no schema of the client frames');
      else if (!clientFrame(frame)) violation('events', `a client frame the document refuses: ${
        ajv.errorsText(clientFrame.errors)}`);
      ws.send(JSON.stringify(frame));
    },
    // A frame the server is to refuse with an error event.
    sendWrong: (text) => ws.send(text),
    async waitFor(type) {
      for (let i = 0; i < 200; i++) {
        if (frames.some((f) => JSON.parse(f).type === type)) return;
        await new Promise((r) => setTimeout(r, 25));
      }
      failures.push(`events: no ${type} frame came`);
    },
    close: () => ws.close(),
  };
}

const png = Buffer.from('89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000'
  + '000d49444154789c6360000002000154a24f5d0000000049454e44ae426082', 'hex').toString('base64');
const uuid = (n) => `00000000-0000-4000-8000-${String(n).padStart(12, '0')}`;

async function main() {
  const signup = (username) => ({ username, password: 'pw', confirm_password: 'pw',
    asymmetric_private_key: 'priv', asymmetric_public_key: 'pub', symmetric_key: 'sym' });
  await call('POST', '/api/v1/signup', 204, { json: signup('alice') });
  // An id in a body may come in any form a UUID is known by; answers give the canonical one.
  const bobId = 'b0b0b0b0-0000-4000-8000-00000000000b';
  await call('POST', '/api/v1/signup', 204,
    { json: { ...signup('bob'), id: `{${bobId.replace(/-/g, '').toUpperCase()}}` } });
  await call('POST', '/api/v1/signup', 422, { json: signup('bob') });

  const login = (username, password = 'pw') =>
    call('POST', '/api/v1/login', 200, { json: { username, password } });
  const aliceLogin = await login('alice');
  const alice = sessionOf(aliceLogin);
  const aliceId = aliceLogin.json.user_id;
  const alice2 = sessionOf(await login('alice'));
  const bobLogin = await login('bob');
  const bob = sessionOf(bobLogin);
  if (bobLogin.json && bobLogin.json.user_id !== bobId) failures.push('bob has another id');
  await call('POST', '/api/v1/login', 401, { json: { username: 'alice', password: 'wrong' } });
  // The server runs with a burst of four logins per username.
  for (let i = 0; i < 4; i++) {
    await call('POST', '/api/v1/login', 401, { json: { username: 'ghost', password: 'x' } });
  }
  await call('POST', '/api/v1/login', 429, { json: { username: 'ghost', password: 'x' } });
  // Beyond MAX_BODY_BYTES (1 MiB): refused from the header, before the route.
  await call('POST', '/api/v1/login', 413,
    { json: { username: 'alice', password: 'p'.repeat(1 << 20) } });

  const events = openEvents(bob);
  await events.opened;
  events.send({ subscribe: ['key-bob'] });
  events.sendWrong('not json');
  await events.waitFor('error');

  await call('GET', '/api/v1/auth/check', 200, { cookie: alice });
  // A cookie that names no session; a request without one breaks the document's security.
  const nobody = `session_token=${uuid(990)}`;
  await call('GET', '/api/v1/auth/check', 401, { cookie: nobody });
  const sessions = await call('GET', '/api/v1/auth/sessions', 200, { cookie: alice });
  const other = (sessions.json || []).find((s) => !s.current);
  await call('DELETE', '/api/v1/auth/sessions/{id}', 204,
    { cookie: alice, params: { id: other ? other.id : 'none' } });
  await call('DELETE', '/api/v1/auth/sessions/{id}', 404,
    { cookie: alice, params: { id: uuid(999) } });
  await call('DELETE', '/api/v1/auth/sessions', 204, { cookie: alice });
  await call('GET', '/api/v1/auth/check', 401, { cookie: alice2 });

  const change = (old_password, new_password, new_password_confirm) =>
    ({ old_password, new_password, new_password_confirm });
  await call('POST', '/api/v1/auth/change_password', 403,
    { cookie: alice, json: change('wrong', 'pw2', 'pw2') });
  await call('POST', '/api/v1/auth/change_password', 422,
    { cookie: alice, json: change('pw', 'pw2', 'pw3') });
  await call('POST', '/api/v1/auth/change_password', 204,
    { cookie: alice, json: { ...change('pw', 'pw2', 'pw2'), private_key: 'priv2' } });
  await call('POST', '/api/v1/auth/message_expiry', 204,
    { cookie: alice, json: { message_expiry: 'one_hour' } });
  await call('POST', '/api/v1/auth/image', 204,
    { cookie: alice, json: { mimetype: 'image/png', extension: 'png', data: png } });
  await call('POST', '/api/v1/auth/image', 500, { cookie: alice, json: { data: '!!!!' } });

  await call('GET', '/api/v1/auth/users', 200, { cookie: alice, query: 'username=bob' });
  await call('GET', '/api/v1/auth/users', 404, { cookie: alice, query: 'username=nobody' });

  // Alice asks Bob: the pending row is Bob's; Bob accepts with his row for Alice.
  const asked = await call('POST', '/api/v1/auth/friend_request', 200, { cookie: alice,
    json: { user_id: bobId, friend_id: 'enc-alice', friend_username: 'enc-alice-name',
      asymmetric_public_key: 'pub', symmetric_key: 'fk' } });
  await events.waitFor('friend_request');
  await call('GET', '/api/v1/auth/friend_requests', 200, { cookie: bob, query: 'page=0' });
  await call('POST', '/api/v1/auth/friend_request/{requestID}', 204, { cookie: bob,
    params: { requestID: asked.json ? asked.json.id : 'none' },
    json: { user_id: aliceId, friend_id: 'enc-bob', symmetric_key: 'fk' } });
  await call('POST', '/api/v1/auth/friend_request/{requestID}', 404,
    { cookie: bob, params: { requestID: uuid(998) }, json: { user_id: aliceId } });
  await call('POST', '/api/v1/auth/friend_request/qr_code', 200, { cookie: alice,
    json: [{ id: uuid(10), user_id: aliceId, friend_id: 'x' }, { user_id: bobId, friend_id: 'y' }] });
  await call('POST', '/api/v1/auth/friend_request/qr_code', 500,
    { cookie: alice, json: [{ user_id: uuid(997), friend_id: 'x' }] });
  await call('DELETE', '/api/v1/auth/friend_request/{requestID}', 204,
    { cookie: alice, params: { requestID: uuid(10) } });
  await call('DELETE', '/api/v1/auth/friend_request/{requestID}', 500,
    { cookie: alice, params: { requestID: uuid(10) } });

  const conversation = uuid(20);
  await call('POST', '/api/v1/auth/conversations', 204, { cookie: alice, json: {
    id: conversation, name: 'enc-name', two_user: 'true',
    users: [{ user_id: 'enc-a', username: 'enc-alice', admin: 'enc-true',
      association_key: 'enc-key', public_key: 'pub' }],
    user_conversations: [{ user_id: aliceId, conversation_detail_id: 'enc-id', admin: 'enc-t',
      symmetric_key: 'ck' }, { user_id: bobId, conversation_detail_id: 'enc-id2' }] } });
  await events.waitFor('conversation');
  await call('POST', '/api/v1/auth/conversations', 500, { cookie: alice,
    json: { name: 'n', user_conversations: [{ user_id: uuid(996) }] } });
  await call('PUT', '/api/v1/auth/conversations', 204,
    { cookie: alice, json: { id: conversation, name: 'enc-name-2' } });
  await call('GET', '/api/v1/auth/conversations', 200, { cookie: alice });
  await call('POST', '/api/v1/auth/conversations/{detailID}/image', 204,
    { cookie: alice, params: { detailID: conversation }, json: { mimetype: 'image/png', data: png } });
  await call('POST', '/api/v1/auth/conversations/{detailID}/image', 404,
    { cookie: alice, params: { detailID: uuid(995) }, json: { data: png } });
  await call('GET', '/api/v1/auth/conversation_details', 200,
    { cookie: alice, query: `conversation_detail_ids=${conversation}` });
  await call('GET', '/api/v1/auth/conversation_details', 500,
    { cookie: alice, query: 'conversation_detail_ids=not-an-id' });

  const payload = uuid(30);
  const file = uuid(31);
  await call('POST', '/api/v1/auth/message', 204, { cookie: alice, json: [
    { message_data: { id: payload, data: 'enc-text', sender_id: 'enc-alice', symmetric_key: 'mk' },
      message: [{ message_data_id: payload, symmetric_key: 'rk', association_key: 'key-bob',
        expiry: '2030-01-02T03:04:05Z' },
      { message_data_id: payload, symmetric_key: 'rk', association_key: 'key-alice' }] },
    { message_data: { id: file, data: '', sender_id: 'enc-alice',
      attachment: { mimetype: 'image/png', extension: 'png', data: png } },
      message: [{ message_data_id: file, association_key: 'key-bob' }] }] });
  await events.waitFor('message');
  await call('POST', '/api/v1/auth/message', 500, { cookie: alice,
    json: [{ message_data: { id: uuid(32) }, message: [{ message_data_id: uuid(994),
      association_key: 'k' }] }] });
  const page = await call('GET', '/api/v1/auth/messages/{associationKey}', 200,
    { cookie: bob, params: { associationKey: 'key-bob' }, query: 'page=0' });

  await call('GET', '/api/v1/auth/events', 426, { cookie: bob });
  await call('GET', '/api/v1/auth/events', 401, { cookie: nobody });

  const row = (page.json || []).find((r) => r.message_data.attachment.image_link !== '');
  const name = row ? row.message_data.attachment.image_link : 'none';
  await call('GET', '/files/{name}', 200, { params: { name } });
  await call('GET', '/files/{name}', 206, { params: { name }, headers: { Range: 'bytes=0-3' } });
  await call('GET', '/files/{name}', 404, { params: { name: 'nothing-here' } });
  await call('HEAD', '/files/{name}', 200, { params: { name } });
  await call('HEAD', '/files/{name}', 404, { params: { name: 'nothing-here' } });
  await call('GET', '/files/', 403);
  await call('HEAD', '/files/', 403);

  await call('GET', '/api/v1/logout', 200, { cookie: alice });
  await call('GET', '/api/v1/logout', 401);

  events.close();
  const serverFrame = ajv.getSchema('api#/components/schemas/EventsServerFrame');
  for (const text of events.frames) {
    if (!serverFrame) {
      violation('events', 'the document has no schema of the server frames');
      break;
    }
    const frame = JSON.parse(text);
    if (!serverFrame(frame)) {
      violation('events', `frame ${text}: ${ajv.errorsText(serverFrame.errors)}`);
    }
    const mapping = doc.components.schemas.EventsServerFrame.discriminator.mapping;
    if (mapping[frame.type]) keyOrder(frame, { $ref: mapping[frame.type] }, 'events');
  }

  const documented = [];
  for (const [path, item] of Object.entries(doc.paths)) {
    for (const method of METHODS) {
      if (!item[method]) continue;
      const key = `${method.toUpperCase()} ${path}`;
      if (!exercised.has(key)) failures.push(`${key}: not exercised`);
      for (const status of Object.keys(item[method].responses)) documented.push(`${key} ${status}`);
    }
  }
  const operations = documented.map((s) => s.split(' ').slice(0, 2).join(' '));
  const producedDocumented = documented.filter((s) => produced.has(s)).length;
  for (const v of violations) console.log(`VIOLATION ${v}`);
  for (const f of failures) console.log(`FAIL ${f}`);
  console.log(`operations exercised: ${exercised.size} of ${new Set(operations).size};`
    + ` statuses produced: ${producedDocumented} of ${documented.length} documented;`
    + ` violations: ${violations.length} (and ${knownTextForm} of the known text/plain form);`
    + ` event frames checked: ${events.frames.length}`);
  process.exit(violations.length || failures.length ? 1 : 0);
}

main().catch((e) => {
  console.log(`FAIL ${e.stack}`);
  process.exit(1);
});
