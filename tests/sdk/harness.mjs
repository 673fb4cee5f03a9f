// The built proxy between fake servers: an upstream and a local LLM server on
// 127.0.0.1 ports the OS picks, each answering like a chat-completions server
// and keeping what it was sent.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer, request } from 'node:http';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

export const LOCAL_MODEL = 'local-test-model';
export const CLASSIFIER_SYSTEM_PROMPT =
  'You are a JSON-only response bot. Respond with valid JSON only, no markdown.';
export const USAGE = { prompt_tokens: 17, completion_tokens: 5, total_tokens: 22 };

const LISTENING = 'Starting TARNWICK proxy server on ';
const CREATED = 1700000000;

// The reply of a model that calls the first tool it is offered and, given the
// tool's result, answers with it; `who` names the server in every text.
function reply(who, body) {
  const last = body.messages.at(-1);
  if (last?.role === 'tool') return { text: `${who}: the tool said ${last.content}` };
  const offered = body.tools?.[0]?.function?.name;
  if (offered) return { call: { id: 'call_1', name: offered, arguments: '{"city":"Paris"}' } };
  return { text: `${who}: hello` };
}

function completion(model, { text, call }) {
  const message = call
    ? {
        role: 'assistant',
        content: null,
        refusal: null,
        tool_calls: [{ id: call.id, type: 'function', function: { name: call.name, arguments: call.arguments } }],
      }
    : { role: 'assistant', content: text, refusal: null };
  return {
    id: 'chatcmpl-fake',
    object: 'chat.completion',
    created: CREATED,
    model,
    choices: [{ index: 0, message, finish_reason: call ? 'tool_calls' : 'stop' }],
    usage: USAGE,
  };
}

// The events of the same reply, pieces of text and arguments as a server
// sends them, and the usage chunk only when it was asked for.
function chunks(model, { text, call }, includeUsage) {
  const chunk = (choices, extra = {}) => ({
    id: 'chatcmpl-fake',
    object: 'chat.completion.chunk',
    created: CREATED,
    model,
    choices,
    ...extra,
  });
  const delta = (d, finish = null) => [{ index: 0, delta: d, finish_reason: finish }];
  const events = [chunk(delta({ role: 'assistant', content: call ? null : '' }))];
  if (call) {
    const half = Math.floor(call.arguments.length / 2);
    events.push(
      chunk(delta({ tool_calls: [{ index: 0, id: call.id, type: 'function', function: { name: call.name, arguments: '' } }] })),
      chunk(delta({ tool_calls: [{ index: 0, function: { arguments: call.arguments.slice(0, half) } }] })),
      chunk(delta({ tool_calls: [{ index: 0, function: { arguments: call.arguments.slice(half) } }] })),
      chunk(delta({}, 'tool_calls')),
    );
  } else {
    for (const word of text.split(/(?<= )/)) events.push(chunk(delta({ content: word })));
    events.push(chunk(delta({}, 'stop')));
  }
  if (includeUsage) events.push(chunk([], { usage: USAGE }));
  return events.map((e) => `data: ${JSON.stringify(e)}\n\n`).concat('data: [DONE]\n\n');
}

// The classification the pipeline asks for: a design question, which is
// sent on to the upstream.
function classification(model) {
  return completion(model, { text: '{"intent": "ARCHITECTURE", "confidence": 0.9, "reasoning": "design"}' });
}

async function readBody(req) {
  let data = '';
  for await (const piece of req) data += piece;
  return data;
}

// A chat-completions server; `completions` holds the chat requests it got and
// `classifications` the pipeline's classification requests.
export class FakeServer {
  constructor(who) {
    this.who = who;
    this.completions = [];
    this.classifications = [];
    this.served = 0;
    this.server = createServer((req, res) => this.#serve(req, res).catch((e) => res.destroy(e)));
  }

  async listen() {
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    this.port = this.server.address().port;
  }

  close() {
    this.server.closeAllConnections();
    return new Promise((resolve) => this.server.close(resolve));
  }

  reset() {
    this.completions = [];
    this.classifications = [];
  }

  // The one chat request since the last reset, past the classification.
  last() {
    return this.completions.at(-1);
  }

  async #serve(req, res) {
    const text = await readBody(req);
    let body;
    try {
      body = JSON.parse(text);
    } catch {
      res.writeHead(400, { 'content-type': 'text/plain' }).end(`not JSON: ${text}`);
      return;
    }
    this.served += 1;
    const seen = { path: req.url, headers: req.headers, body, requestId: `${this.who}-${this.served}` };
    const requestId = { 'x-request-id': seen.requestId };
    if (body.messages?.[0]?.content === CLASSIFIER_SYSTEM_PROMPT) {
      this.classifications.push(seen);
      res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(classification(body.model)));
      return;
    }
    this.completions.push(seen);
    const answer = reply(this.who, body);
    if (!body.stream) {
      res
        .writeHead(200, { 'content-type': 'application/json', ...requestId })
        .end(JSON.stringify(completion(body.model, answer)));
      return;
    }
    res.writeHead(200, { 'content-type': 'text/event-stream', ...requestId });
    const events = chunks(body.model, answer, body.stream_options?.include_usage === true);
    for (const [i, event] of events.entries()) {
      // The usage chunk goes out in two pieces, as a line cut by the network.
      if (i === events.length - 2 && event.includes('"usage"')) {
        res.write(event.slice(0, 40));
        await sleep(20);
        res.write(event.slice(40));
      } else {
        res.write(event);
      }
      await sleep(5);
    }
    res.end();
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function accepts(port) {
  return new Promise((resolve) => {
    const socket = connect(port, '127.0.0.1');
    socket.once('connect', () => socket.end(() => resolve(true)));
    socket.once('error', () => resolve(false));
  });
}

// The built program (TARNWICK_BIN) in a temp working directory, serving
// until stop().
export class Proxy {
  constructor(upstream, llm) {
    this.upstream = upstream;
    this.llm = llm;
    this.output = '';
  }

  get baseURL() {
    return `http://127.0.0.1:${this.port}/v1`;
  }

  async start() {
    const bin = process.env.TARNWICK_BIN;
    if (!bin) throw new Error('TARNWICK_BIN is not set');
    // A port free a moment ago may be taken before the proxy binds it.
    for (let attempt = 0; attempt < 5; attempt += 1) {
      this.port = await freePort();
      if (await this.#run(bin)) return;
      if (!this.output.includes('AddrInUse')) break;
    }
    throw new Error(`the proxy did not start:\n${this.output}`);
  }

  async #run(bin) {
    this.dir = mkdtempSync(join(tmpdir(), 'tarnwick-sdk-'));
    const config = join(this.dir, 'tarnwick.yaml');
    writeFileSync(
      config,
      [
        'server:',
        `  bind: "127.0.0.1:${this.port}"`,
        `  upstream-url: "http://127.0.0.1:${this.upstream.port}/v1"`,
        'llm:',
        `  endpoint: "http://127.0.0.1:${this.llm.port}/v1/chat/completions"`,
        `  model: "${LOCAL_MODEL}"`,
        '',
      ].join('\n'),
    );
    const loopback = '127.0.0.1,localhost,::1';
    this.child = spawn(bin, ['--config', config], {
      cwd: this.dir,
      stdio: ['ignore', 'pipe', 'pipe'],
      env: { ...process.env, HOME: this.dir, XDG_CONFIG_HOME: this.dir, NO_COLOR: '1', no_proxy: loopback, NO_PROXY: loopback },
    });
    this.exited = new Promise((resolve) => this.child.once('exit', resolve));
    let ended = false;
    this.exited.then(() => (ended = true));
    const keep = (piece) => (this.output += piece);
    this.child.stdout.setEncoding('utf8').on('data', keep);
    this.child.stderr.setEncoding('utf8').on('data', keep);
    // The record comes just before the listener binds: then wait for it to accept.
    const deadline = Date.now() + 120_000;
    while (!ended && Date.now() < deadline) {
      if (this.output.includes(LISTENING) && (await accepts(this.port))) return true;
      await sleep(20);
    }
    await this.stop();
    return false;
  }

  async stop() {
    if (this.child && this.child.exitCode === null && this.child.signalCode === null) {
      this.child.kill('SIGTERM');
      await this.exited;
    }
    if (this.dir) rmSync(this.dir, { recursive: true, force: true });
  }

  // GET /stats as JSON.
  stats() {
    return new Promise((resolve, reject) => {
      request({ host: '127.0.0.1', port: this.port, path: '/stats' }, async (res) => {
        try {
          resolve(JSON.parse(await readBody(res)));
        } catch (e) {
          reject(e);
        }
      })
        .on('error', reject)
        .end();
    });
  }
}
