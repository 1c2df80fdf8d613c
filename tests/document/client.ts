// A small client built on nothing but the types openapi-typescript generates from
// docs/api.yaml (./api.d.ts), compiled with `tsc --strict` and run against the server by
// client_test.sh: BASE_URL. Bodies are written as a client writes them, leaving out whatever the
// document says is optional; answers are read through the generated types. The one thing the
// client does beyond the types is what each JSON answer's `x-parse-as: json` tells it: parse the
// body as JSON although it is labelled text/plain. No cast, no `any`.
import type {components, paths} from './api';

declare const process: {argv: string[]; exitCode?: number};

type Method = 'get'|'put'|'post'|'delete';
type BodyOf<O> = O extends {requestBody: {content: {'application/json': infer B}}} ? B : undefined;
type PathOf<O> = O extends {parameters: {path: infer P}} ? P : undefined;
type QueryOf<O> = O extends {parameters: {query?: infer Q}} ? Q : undefined;
type JsonOf<O, S extends number> = O extends {
  responses: {[K in S]: {content: {'text/plain; charset=utf-8': infer A}}};
}
? A : never;

interface Options<O> {
  body?: BodyOf<O>;
  path?: PathOf<O>;
  query?: QueryOf<O>;
  cookie?: string;
}

const base = process.argv[2];

class Answer<O> {
  constructor(readonly response: Response, readonly where: string) {}

  expect(status: number): this {
    if (this.response.status !== status) {
      throw new Error(`${this.where}: expected ${status}, got ${this.response.status}`);
    }
    return this;
  }

  // The document's x-parse-as: json, which a client that goes by Content-Type would miss.
  async json<S extends number>(status: S): Promise<JsonOf<O, S>> {
    this.expect(status);
    return JSON.parse(await this.response.text());
  }
}

async function call<P extends keyof paths, M extends Method&keyof paths[P]>(
    method: M,
    template: P,
    options: Options<paths[P][M]> = {},
    ): Promise<Answer<paths[P][M]>> {
  let path: string = template;
  for (const [name, value] of Object.entries(options.path ?? {})) {
    path = path.replace(`{${name}}`, encodeURIComponent(String(value)));
  }
  const query = new URLSearchParams();
  for (const [name, value] of Object.entries(options.query ?? {})) query.set(name, String(value));
  const headers: Record<string, string> = {};
  if (options.cookie !== undefined) headers.Cookie = options.cookie;
  const init: RequestInit = {method: method.toUpperCase(), headers};
  if (options.body !== undefined) {
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(options.body);
  }
  const url = `${base}${path}${query.size > 0 ? `?${query}` : ''}`;
  return new Answer(await fetch(url, init), `${method.toUpperCase()} ${path}`);
}

function check(ok: boolean, what: string): void {
  if (!ok) throw new Error(what);
}

type SignupRequest = components['schemas']['SignupRequest'];
type MessageItemInput = components['schemas']['MessageItemInput'];

async function main(): Promise<void> {
  for (const username of ['alice', 'bob']) {
    const account: SignupRequest = {
      username,
      password: 'pw',
      confirm_password: 'pw',
      asymmetric_private_key: `${username}-private`,
      asymmetric_public_key: `${username}-public`,
      symmetric_key: `${username}-key`,
    };
    (await call('post', '/api/v1/signup', {body: account})).expect(204);
  }

  const login = async (username: string) => {
    const answer = await call('post', '/api/v1/login', {body: {username, password: 'pw'}});
    const cookie = answer.response.headers.get('set-cookie')?.split(';')[0] ?? '';
    const user = await answer.json(200);
    return {cookie, user};
  };
  const alice = await login('alice');
  const bob = await login('bob');
  check(alice.user.asymmetric_public_key === 'alice-public', 'the login gave other keys');
  check(alice.user.message_expiry_default === 'no_expiry', 'a new account has an expiry');

  // A payload with its id chosen by the client, one row for each reader; everything else the
  // document leaves optional is left out.
  const payload = crypto.randomUUID();
  const message: MessageItemInput = {
    message_data: {id: payload, data: 'ciphertext', sender_id: 'enc-alice'},
    message: [
      {message_data_id: payload, association_key: 'key-of-bob', symmetric_key: 'for-bob'},
      {message_data_id: payload, association_key: 'key-of-alice', expiry: '2030-01-02T03:04:05Z'},
    ],
  };
  (await call('post', '/api/v1/auth/message', {cookie: alice.cookie, body: [message]}))
      .expect(
          204,
      );

  const page = await (await call('get', '/api/v1/auth/messages/{associationKey}', {
                 cookie: bob.cookie,
                 path: {associationKey: 'key-of-bob'},
                 query: {page: 0},
               })).json(200);
  check(page.length === 1, `the page holds ${page.length} rows`);
  const row = page[0];
  check(row.message_data_id === payload && row.message_data.data === 'ciphertext', 'another row');
  check(row.message_data.attachment.image_link === '', 'a text message has an image');

  // Alice asks Bob: the pending row belongs to Bob, who finds it in his list.
  const asked =
      await (await call('post', '/api/v1/auth/friend_request', {
        cookie: alice.cookie,
        body: {user_id: bob.user.user_id, friend_id: 'enc-alice', symmetric_key: 'friend-key'},
      })).json(200);
  check(!asked.accepted_at.Valid, 'a new request is accepted');
  const requests = await (await call('get', '/api/v1/auth/friend_requests', {
                     cookie: bob.cookie,
                     query: {page: 0}
                   })).json(200);
  check(
      requests.length === 1 && requests[0].id === asked.id && requests[0].friend_id === 'enc-alice',
      'bob does not see the request',
  );
  console.log('the generated client signed up, logged in, sent, read a page and listed requests');
}

main().catch((e: unknown) => {
  console.log(`FAIL ${e instanceof Error ? e.message : String(e)}`);
  process.exitCode = 1;
});
