// The official openai client against the built proxy, on every road a chat
// request can take, with fakes behind it that check what the proxy sent on.
import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import OpenAI from 'openai';

import { FakeServer, LOCAL_MODEL, Proxy, USAGE } from './harness.mjs';

const upstream = new FakeServer('upstream');
const llm = new FakeServer('local');
const proxy = new Proxy(upstream, llm);

before(async () => {
  await Promise.all([upstream.listen(), llm.listen()]);
  await proxy.start();
});

after(async () => {
  await proxy.stop();
  await Promise.all([upstream.close(), llm.close()]);
  // Shown by ctest when a test failed.
  console.error(`--- proxy output (last lines) ---\n${proxy.output.split('\n').slice(-60).join('\n')}`);
});

beforeEach(() => {
  upstream.reset();
  llm.reset();
});

// `prompt` is the last user message: one the keyword classifier does not send
// to the local server, except on the fast road, where it does.
const ROADS = [
  { name: 'bypass', model: 'gpt-test', headers: { 'x-tarnwick-bypass': 'true' }, prompt: 'What is the weather in Paris?' },
  { name: 'routed', model: 'gpt-test', headers: {}, prompt: 'What is the weather in Paris?' },
  { name: 'local', model: LOCAL_MODEL, headers: {}, prompt: 'What is the weather in Paris?' },
  { name: 'fast', model: 'gpt-test', headers: {}, prompt: 'List the files in src' },
];

const toLocal = (road) => road.name === 'local' || road.name === 'fast';
const destination = (road) => (toLocal(road) ? llm : upstream);

function clientFor(road) {
  return new OpenAI({
    apiKey: 'sk-test',
    baseURL: proxy.baseURL,
    defaultHeaders: road.headers,
    maxRetries: 0,
    timeout: 60_000,
  });
}

// One turn; the assistant message as the client gives it, with the answer's
// headers when it was not streamed.
async function turn(road, params, streamed) {
  const client = clientFor(road);
  if (streamed) {
    const stream = client.chat.completions.stream(params);
    return { message: await stream.finalMessage(), headers: null };
  }
  const { data, response } = await client.chat.completions.create(params).withResponse();
  return { message: data.choices[0].message, headers: response.headers };
}

// The road's destination got the request under the model it sends on, the
// other server nothing but the pipeline's classification; returns the body.
function forwarded(road, streamed, turns = 1) {
  const dest = destination(road);
  const other = toLocal(road) ? upstream : llm;
  assert.equal(dest.completions.length, turns, `requests to the ${dest.who} server`);
  assert.equal(other.completions.length, 0, `requests to the ${other.who} server`);
  const classified = road.name === 'routed' && !streamed ? turns : 0;
  assert.equal(llm.classifications.length, classified, 'classification requests');
  const seen = dest.last();
  assert.equal(seen.path, '/v1/chat/completions');
  assert.equal(seen.body.model, toLocal(road) ? LOCAL_MODEL : 'gpt-test');
  assert.equal(seen.headers.authorization, toLocal(road) ? undefined : 'Bearer sk-test');
  return seen.body;
}

// The pipeline's forward alone names the upstream's request id.
function assertRequestId(road, headers) {
  const expected = road.name === 'routed' ? upstream.last().requestId : null;
  assert.equal(headers.get('x-tarnwick-request-id'), expected);
}

const weatherTool = {
  type: 'function',
  function: {
    name: 'get_weather',
    description: 'The weather in a city',
    parameters: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] },
  },
};

for (const road of ROADS) {
  describe(`${road.name} road`, () => {
    for (const streamed of [false, true]) {
      test(`tool round trip, ${streamed ? 'streamed' : 'whole answer'}`, async () => {
        const messages = [
          { role: 'system', content: 'You answer questions about files and weather.' },
          { role: 'user', content: road.prompt },
        ];
        const first = await turn(road, { model: road.model, messages, tools: [weatherTool] }, streamed);
        assert.equal(first.message.content, null);
        const [call] = first.message.tool_calls;
        assert.equal(call.function.name, 'get_weather');
        assert.equal(call.function.arguments, '{"city":"Paris"}');

        messages.push(first.message, { role: 'tool', tool_call_id: call.id, content: '{"celsius":21}' });
        const second = await turn(road, { model: road.model, messages, tools: [weatherTool] }, streamed);
        assert.equal(second.message.content, `${destination(road).who}: the tool said {"celsius":21}`);
        if (!streamed) assertRequestId(road, second.headers);

        const body = forwarded(road, streamed, 2);
        assert.deepEqual(body.messages.slice(2), [
          {
            role: 'assistant',
            content: null,
            tool_calls: [{ id: 'call_1', type: 'function', function: { name: 'get_weather', arguments: '{"city":"Paris"}' } }],
          },
          { role: 'tool', content: '{"celsius":21}', tool_call_id: 'call_1' },
        ]);
      });
    }

    test('an assistant message without content', async () => {
      const messages = [
        { role: 'user', content: road.prompt },
        { role: 'assistant', tool_calls: [{ id: 'call_9', type: 'function', function: { name: 'get_weather', arguments: '{}' } }] },
        { role: 'tool', tool_call_id: 'call_9', content: 'rain' },
      ];
      const { message } = await turn(road, { model: road.model, messages }, false);
      assert.equal(message.content, `${destination(road).who}: the tool said rain`);
      const sent = forwarded(road, false).messages[1];
      assert.equal('content' in sent, false, JSON.stringify(sent));
      assert.equal(sent.tool_calls[0].id, 'call_9');
    });

    test('a stream without stream_options, read with chunk.choices[0].delta.content', async () => {
      const before = await proxy.stats();
      const stream = await clientFor(road).chat.completions.create({
        model: road.model,
        messages: [{ role: 'user', content: road.prompt }],
        stream: true,
      });
      let text = '';
      let last;
      for await (const chunk of stream) {
        text += chunk.choices[0].delta.content || '';
        last = chunk;
      }
      assert.equal(text, `${destination(road).who}: hello`);
      assert.equal(last.choices[0].finish_reason, 'stop');
      assert.deepEqual(forwarded(road, true).stream_options, { include_usage: true });
      // The usage chunk the proxy asked for is still counted.
      const tokens = (stats) => stats.per_model?.[road.model] ?? { input_tokens: 0, output_tokens: 0 };
      let counted;
      for (let waited = 0; waited < 10_000; waited += 50) {
        counted = tokens(await proxy.stats());
        if (counted.output_tokens !== tokens(before).output_tokens) break;
        await sleep(50);
      }
      assert.equal(counted.input_tokens - tokens(before).input_tokens, USAGE.prompt_tokens);
      assert.equal(counted.output_tokens - tokens(before).output_tokens, USAGE.completion_tokens);
    });

    test('a stream with the client\'s own stream_options gets the usage chunk', async () => {
      const stream = await clientFor(road).chat.completions.create({
        model: road.model,
        messages: [{ role: 'user', content: road.prompt }],
        stream: true,
        stream_options: { include_usage: true },
      });
      const chunks = [];
      for await (const chunk of stream) chunks.push(chunk);
      assert.deepEqual(chunks.at(-1).choices, []);
      assert.deepEqual(chunks.at(-1).usage, USAGE);
      assert.deepEqual(forwarded(road, true).stream_options, { include_usage: true });
    });

    test('a developer message', async () => {
      const messages = [
        { role: 'developer', content: 'Answer in one short line.' },
        { role: 'user', content: road.prompt },
      ];
      const { message } = await turn(road, { model: road.model, messages }, false);
      assert.equal(message.content, `${destination(road).who}: hello`);
      assert.deepEqual(forwarded(road, false).messages, messages);
    });

    test('stop as a string and as a list', async () => {
      for (const stop of ['END', ['END', 'STOP']]) {
        upstream.reset();
        llm.reset();
        const messages = [{ role: 'user', content: road.prompt }];
        const { message } = await turn(road, { model: road.model, messages, stop }, false);
        assert.equal(message.content, `${destination(road).who}: hello`);
        assert.deepEqual(forwarded(road, false).stop, stop);
      }
    });

    test('tools without description, and without parameters', async () => {
      const tools = [
        { type: 'function', function: { name: 'ping' } },
        { type: 'function', function: { name: 'echo', parameters: { type: 'object', properties: {} } } },
      ];
      const { message } = await turn(road, { model: road.model, messages: [{ role: 'user', content: road.prompt }], tools }, false);
      assert.equal(message.tool_calls[0].function.name, 'ping');
      assert.deepEqual(forwarded(road, false).tools, tools);
    });
  });
}
