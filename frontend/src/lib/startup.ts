// Start-up records read from the native side before the first render.

import { RELEASE_OUTSIDE_SERVICES, type OutsideServices } from "./outsideServices";

export interface RuntimeContext {
  mode: "manager" | "child";
  instanceLabel: string;
}

export const RUNTIME_CONTEXT_TRIES = 20;
export const RUNTIME_CONTEXT_GAP_MS = 100;

export function normaliseRuntimeContext(answer: unknown): RuntimeContext {
  const a = (typeof answer === "object" && answer !== null ? answer : {}) as { mode?: unknown; instanceLabel?: unknown };
  const label = typeof a.instanceLabel === "string" && a.instanceLabel !== "" ? a.instanceLabel : "default";
  return { mode: a.mode === "manager" ? "manager" : "child", instanceLabel: label };
}

export function isManagerMode(context: RuntimeContext): boolean {
  return context.mode === "manager" || context.instanceLabel === "manager";
}

/** Asks up to 20 times, 100 ms apart; then falls back to child/default. */
export async function readRuntimeContext(
  ask: () => Promise<unknown>,
  wait: (ms: number) => Promise<void> = (ms) => new Promise((r) => setTimeout(r, ms)),
  warn: (...args: unknown[]) => void = console.warn,
): Promise<RuntimeContext> {
  let lastError: unknown;
  for (let attempt = 1; attempt <= RUNTIME_CONTEXT_TRIES; attempt++) {
    try {
      return normaliseRuntimeContext(await ask());
    } catch (error) {
      lastError = error;
      if (attempt < RUNTIME_CONTEXT_TRIES) await wait(RUNTIME_CONTEXT_GAP_MS);
    }
  }
  warn("[runtime-context] falling back to child/default after retries", lastError);
  return { mode: "child", instanceLabel: "default" };
}

export interface ServerConfig {
  apiBase: string;
  mediaBase: string | null;
  fcm: unknown;
  outside: OutsideServices;
  /** The installation's GIF service key, when it has one. */
  gifApiKey: string | null;
}

export const EMPTY_SERVER_CONFIG: ServerConfig = { apiBase: "", mediaBase: null, fcm: null, outside: RELEASE_OUTSIDE_SERVICES, gifApiKey: null };
