import { decode } from "@msgpack/msgpack";

// The native request command answers MessagePack {status, body}.

export interface RestResponse {
  status: number;
  body: Uint8Array;
}

export class RestResponseError extends Error {
  override name = "RestResponseError";
}

export function answerBytes(answer: unknown): Uint8Array {
  if (answer instanceof Uint8Array) return answer;
  if (answer instanceof ArrayBuffer) return new Uint8Array(answer);
  if (Array.isArray(answer) && answer.every((n) => Number.isInteger(n) && n >= 0 && n <= 255)) {
    return Uint8Array.from(answer as number[]);
  }
  throw new RestResponseError("request answered no bytes");
}

export function decodeRestResponse(answer: unknown): RestResponse {
  let record: unknown;
  try {
    record = decode(answerBytes(answer));
  } catch (error) {
    if (error instanceof RestResponseError) throw error;
    throw new RestResponseError(`request answer is not MessagePack: ${(error as Error).message}`);
  }
  const r = record as { status?: unknown; body?: unknown } | null;
  if (typeof r !== "object" || r === null || typeof r.status !== "number" || !(r.body instanceof Uint8Array)) {
    throw new RestResponseError("request answer lacks a numeric status and a byte body");
  }
  return { status: r.status, body: r.body };
}

export function utf8(bytes: Uint8Array): string {
  return new TextDecoder().decode(bytes);
}

export function parseJsonOrNull(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}
