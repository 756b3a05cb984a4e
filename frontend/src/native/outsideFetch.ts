import { invoke, isShellPresent } from "../bridge";

// Requests to the outside services (place names, the IP location estimate,
// translation with the member's own key). Inside the program they go through its HTTP plugin, whose
// scope admits exactly the configured services and which trusts what the
// program trusts; in a plain browser, through the page's own fetch.

export interface OutsideAnswer {
  status: number;
  json(): unknown;
}

export type OutsideGet = (url: string, headers: Record<string, string>, signal?: AbortSignal) => Promise<OutsideAnswer>;

export interface OutsideRequest {
  method: "GET" | "POST";
  headers: Record<string, string>;
  body?: string;
  signal?: AbortSignal;
}

export type OutsideFetch = (url: string, request: OutsideRequest) => Promise<OutsideAnswer>;

function textOf(body: unknown): string {
  if (typeof body === "string") return body;
  const bytes = body instanceof ArrayBuffer ? new Uint8Array(body) : ArrayBuffer.isView(body)
    ? new Uint8Array(body.buffer, body.byteOffset, body.byteLength) : Uint8Array.from(Array.isArray(body) ? body : []);
  return new TextDecoder().decode(bytes);
}

function answerOf(status: number, text: string): OutsideAnswer {
  return { status, json: () => JSON.parse(text) };
}

const abortError = () => new DOMException("The request was cancelled", "AbortError");

async function throughPlugin(url: string, { method, headers, body, signal }: OutsideRequest): Promise<OutsideAnswer> {
  if (signal?.aborted) throw abortError();
  const bytes = body === undefined ? null : Array.from(new TextEncoder().encode(body));
  const rid = await invoke<number>("plugin:http|fetch", { url, method, headers, body: bytes, connectTimeout: 15_000 });
  const cancel = () => void invoke("plugin:http|fetch_cancel", { rid }).catch(() => undefined);
  signal?.addEventListener("abort", cancel, { once: true });
  try {
    const head = await invoke<{ status: number; rid: number }>("plugin:http|fetch_send", { rid });
    const body = await invoke<unknown>("plugin:http|fetch_read_body", { rid: head.rid });
    if (signal?.aborted) throw abortError();
    return answerOf(head.status, textOf(body));
  } finally {
    signal?.removeEventListener("abort", cancel);
  }
}

async function throughFetch(url: string, { method, headers, body, signal }: OutsideRequest): Promise<OutsideAnswer> {
  const response = await fetch(url, { method, headers, body, signal });
  return answerOf(response.status, await response.text());
}

export const outsideFetch: OutsideFetch = (url, request) =>
  isShellPresent() ? throughPlugin(url, request) : throughFetch(url, request);

export const outsideGet: OutsideGet = (url, headers, signal) => outsideFetch(url, { method: "GET", headers, signal });
