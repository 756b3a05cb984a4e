// Turns request and answer bodies into bounded log text.

export const LOG_TEXT_LIMIT = 20_000;

export function cutText(text: string, limit = LOG_TEXT_LIMIT): string {
  return text.length > limit ? `${text.slice(0, limit)}\n... (truncated)` : text;
}

export function bodyText(body: unknown): string | null {
  if (body === undefined || body === null) return null;
  let text: string;
  if (typeof body === "string") text = body;
  else if (body instanceof Uint8Array || body instanceof ArrayBuffer) text = new TextDecoder().decode(body);
  else if (typeof body === "object") {
    try {
      text = JSON.stringify(body, null, 2);
    } catch {
      text = "[Unserializable object]";
    }
  } else text = String(body);
  return cutText(text);
}
