// Chat automation rules: their limits and the merge of two lists.

export const TRIGGERS = ["new_chat", "tap_received", "message_received"] as const;
export const ACTION_TYPES = ["block", "send_message", "share_album"] as const;
export type Trigger = (typeof TRIGGERS)[number];

export interface AutomationAction {
  type: (typeof ACTION_TYPES)[number];
  text?: string;
  delaySeconds?: number;
  albumName?: string;
  [field: string]: unknown;
}

export interface AutomationRule {
  id: string;
  enabled: boolean;
  name: string;
  triggers: Trigger[];
  matchMode: "any" | "all";
  conditions: Record<string, unknown>[];
  actions: AutomationAction[];
  locked?: boolean;
  [field: string]: unknown;
}

export const LIMITS = { id: 64, name: 200, conditions: 30, keywords: 5_000, actions: 10, text: 5_000, delay: 600, album: 200, rules: 100, words: 20_000 };

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const cut = (value: unknown, max: number) => (typeof value === "string" ? value.slice(0, max) : "");

function normalizeAction(value: Record<string, unknown>): AutomationAction {
  const action = { ...value } as AutomationAction;
  if (action.type === "send_message") {
    action.text = cut(action.text, LIMITS.text);
    if (typeof action.delaySeconds === "number" && Number.isFinite(action.delaySeconds)) {
      action.delaySeconds = Math.min(LIMITS.delay, Math.max(0, Math.round(action.delaySeconds)));
    }
  }
  if (action.type === "share_album") action.albumName = cut(action.albumName, LIMITS.album);
  return action;
}

export function newRule(): AutomationRule {
  return { id: crypto.randomUUID(), enabled: true, name: "", triggers: ["new_chat"], matchMode: "all", conditions: [], actions: [] };
}

export function normalizeRule(value: Record<string, unknown>): AutomationRule {
  const id = typeof value.id === "string" && value.id !== "" ? value.id.slice(0, LIMITS.id) : crypto.randomUUID();
  const given = Array.isArray(value.triggers) ? value.triggers : [];
  const triggers = TRIGGERS.filter((t) => given.includes(t));
  const conditions = (Array.isArray(value.conditions) ? value.conditions : []).filter(isRecord).slice(0, LIMITS.conditions)
    .map((c) => ("keywords" in c ? { ...c, keywords: cut(c.keywords, LIMITS.keywords) } : { ...c }));
  const actions = (Array.isArray(value.actions) ? value.actions : []).filter(isRecord)
    .filter((a) => (ACTION_TYPES as readonly unknown[]).includes(a.type)).slice(0, LIMITS.actions).map(normalizeAction);
  return {
    ...value, id, enabled: value.enabled !== false, name: cut(value.name, LIMITS.name),
    triggers: triggers.length > 0 ? triggers : ["new_chat"], matchMode: value.matchMode === "any" ? "any" : "all", conditions, actions,
  };
}

export function normalizeRules(value: unknown): AutomationRule[] {
  return (Array.isArray(value) ? value : []).filter(isRecord).slice(0, LIMITS.rules).map(normalizeRule);
}

/** The forbidden words of both texts, split at commas and line breaks, each once (first spelling wins). */
export function mergeWords(...texts: string[]): string {
  const seen = new Set<string>();
  const words: string[] = [];
  for (const word of texts.flatMap((t) => t.split(/[,\n\r]+/)).map((w) => w.trim())) {
    if (word === "" || seen.has(word.toLowerCase())) continue;
    seen.add(word.toLowerCase());
    words.push(word);
  }
  return words.join(", ").slice(0, LIMITS.words);
}

/** The service's rules, then the local ones it lacks (locked local rules are dropped). */
export function mergeRules(service: AutomationRule[], local: AutomationRule[]): AutomationRule[] {
  const ids = new Set(service.map((r) => r.id));
  return normalizeRules([...service, ...local.filter((r) => !ids.has(r.id) && r.locked !== true)]);
}
