// The outside translation services a test build reaches here: Google's
// translation API, Gemini, OpenAI's chat completions and Anthropic's
// messages, each with its own request and answer shapes. They translate a
// few canned phrases (anything else comes back marked with the target
// language) and act on the key they are given:
//   a key starting "bad"    is rejected (401; Google: 400 "API key not valid"),
//   "limit-key"             hits the rate limit (429),
//   "blocked-key"           Gemini blocks the prompt; OpenAI and Anthropic refuse,
//   "short-key"             the AI services answer one item too few.
// The services are reached through the program's HTTP plugin, so no
// cross-origin headers are needed.

import { json, type Answer, type RequestContext, type Router } from '../router.ts';

const PHRASES: { text: string; lang: string; into: Record<string, string> }[] = [
  { text: 'Hallo, wie geht es dir?', lang: 'de', into: { en: 'Hello, how are you?' } },
  { text: 'Hast du heute Abend Zeit?', lang: 'de', into: { en: 'Are you free tonight?' } },
  { text: 'Kaffee & Kuchen?', lang: 'de', into: { en: "Coffee & cake? Let's go" } },
  { text: 'Hello, how are you?', lang: 'en', into: { de: 'Hallo, wie geht es dir?', fr: 'Bonjour, comment ça va ?' } },
  { text: 'Olá, tudo bem?', lang: 'pt-BR', into: { en: 'Hi, how are you?' } },
];

export function cannedTranslation(text: string, target: string): { translatedText: string; detectedSourceLanguage: string } {
  const known = PHRASES.find((p) => p.text === text.trim());
  if (!known) return { translatedText: `${text} [${target}]`, detectedSourceLanguage: 'und' };
  if (known.lang.split('-')[0] === target) return { translatedText: known.text, detectedSourceLanguage: known.lang };
  return { translatedText: known.into[target] ?? `${known.text} [${target}]`, detectedSourceLanguage: known.lang };
}

const htmlEscaped = (text: string) => text.replace(/&/g, '&amp;').replace(/'/g, '&#39;').replace(/"/g, '&quot;');

function errorAnswer(status: number, message: string): Answer {
  return json(status, { error: { code: status, message } });
}

function keyFault(key: string | undefined): Answer | null {
  if (!key || key.startsWith('bad')) return errorAnswer(401, 'The API key is invalid.');
  if (key === 'limit-key') return errorAnswer(429, 'Quota exceeded.');
  return null;
}

// The JSON array of texts the AI services get as the user's content.
function textsOf(content: unknown): string[] {
  try {
    const list = JSON.parse(String(content));
    return Array.isArray(list) ? list.map(String) : [];
  } catch {
    return [];
  }
}

function aiItems(texts: string[], target: string, key: string) {
  const items = texts.map((text) => {
    const { translatedText, detectedSourceLanguage } = cannedTranslation(text, target);
    return { translation: translatedText, sourceLanguage: detectedSourceLanguage };
  });
  return key === 'short-key' ? items.slice(1) : items;
}

// The target named in the instruction's first line: "... into German (de)."
function targetOfPrompt(prompt: unknown): string {
  return /\(([a-z]{2,3})\)\.\s*$/m.exec(String(prompt ?? '').split('\n')[0] ?? '')?.[1] ?? 'en';
}

export function register(router: Router): void {
  router.on('POST', '/_outside/translate/language/translate/v2', (ctx) => {
    const key = ctx.query.get('key') ?? undefined;
    if (key?.startsWith('bad') || !key) return errorAnswer(400, 'API key not valid. Please pass a valid API key.');
    const fault = keyFault(key);
    if (fault) return fault;
    const { q, target, format } = ctx.json<{ q?: unknown; target?: unknown; format?: unknown }>() ?? {};
    if (!Array.isArray(q) || typeof target !== 'string' || format !== 'text') return errorAnswer(400, 'Invalid request.');
    const translations = q.map((text) => {
      const { translatedText, detectedSourceLanguage } = cannedTranslation(String(text), target);
      return { translatedText: htmlEscaped(translatedText), detectedSourceLanguage };
    });
    return json(200, { data: { translations } });
  });

  router.on('POST', '/_outside/gemini/v1beta/models/:action', (ctx, { action }) => {
    if (!action.endsWith(':generateContent')) return errorAnswer(404, 'Unknown method.');
    const key = ctx.header('x-goog-api-key');
    const fault = keyFault(key);
    if (fault) return fault;
    const body = ctx.json<{ systemInstruction?: { parts?: { text?: string }[] }; contents?: { parts?: { text?: string }[] }[] }>() ?? {};
    if (key === 'blocked-key') return json(200, { promptFeedback: { blockReason: 'PROHIBITED_CONTENT' } });
    const texts = textsOf(body.contents?.[0]?.parts?.[0]?.text);
    const items = aiItems(texts, targetOfPrompt(body.systemInstruction?.parts?.[0]?.text), key!);
    return json(200, {
      candidates: [{ content: { role: 'model', parts: [{ text: 'Thinking…', thought: true }, { text: JSON.stringify(items) }] }, finishReason: 'STOP' }],
    });
  });

  router.on('POST', '/_outside/openai/v1/chat/completions', (ctx) => {
    const key = /^Bearer (.+)$/.exec(ctx.header('authorization') ?? '')?.[1];
    const fault = keyFault(key);
    if (fault) return fault;
    const body = ctx.json<{ messages?: { role?: string; content?: string }[] }>() ?? {};
    if (key === 'blocked-key') {
      return json(200, { choices: [{ message: { role: 'assistant', content: null, refusal: 'I can’t help with that.' }, finish_reason: 'stop' }] });
    }
    const prompt = body.messages?.find((m) => m.role === 'system')?.content;
    const items = aiItems(textsOf(body.messages?.find((m) => m.role === 'user')?.content), targetOfPrompt(prompt), key!);
    return json(200, { choices: [{ message: { role: 'assistant', content: JSON.stringify({ translations: items }), refusal: null }, finish_reason: 'stop' }] });
  });

  router.on('POST', '/_outside/anthropic/v1/messages', (ctx: RequestContext) => {
    const key = ctx.header('x-api-key');
    const fault = keyFault(key);
    if (fault) return json(fault.status, { type: 'error', error: { type: 'authentication_error', message: fault.status === 429 ? 'Rate limited.' : 'invalid x-api-key' } });
    const body = ctx.json<{ system?: string; messages?: { content?: string }[] }>() ?? {};
    if (key === 'blocked-key') return json(200, { type: 'message', role: 'assistant', content: [], stop_reason: 'refusal' });
    const items = aiItems(textsOf(body.messages?.[0]?.content), targetOfPrompt(body.system), key!);
    return json(200, { type: 'message', role: 'assistant', content: [{ type: 'text', text: JSON.stringify({ translations: items }) }], stop_reason: 'end_turn' });
  });
}
