import { expect, it } from "vitest";
import { mergeRules, mergeWords, normalizeRule, normalizeRules } from "./automationRules";

it("keeps the first ten allowed actions and clamps send delays", () => {
  const actions = [
    { type: "unknown" },
    ...Array.from({ length: 10 }, (_, i) => ({ type: "send_message", text: `m${i}`, delaySeconds: i === 0 ? 900 : i === 1 ? -5 : 12.6 })),
    { type: "block" },
  ];
  const rule = normalizeRule({ id: "r", actions });
  expect(rule.actions).toHaveLength(10);
  expect(rule.actions.map((a) => a.delaySeconds).slice(0, 3)).toEqual([600, 0, 13]);
  expect(rule.actions.some((a) => a.type === "block")).toBe(false);
});

it.each([
  [{}, { enabled: true, name: "", triggers: ["new_chat"], matchMode: "all", conditions: [], actions: [] }],
  [{ triggers: ["message_received", "bogus", "new_chat"], matchMode: "any", enabled: false }, { triggers: ["new_chat", "message_received"], matchMode: "any", enabled: false }],
  [{ name: "n".repeat(300), conditions: [{ keywords: "k".repeat(6000) }] }, { name: "n".repeat(200), conditions: [{ keywords: "k".repeat(5000) }] }],
])("normalises %#", (input, expected) => {
  const rule = normalizeRule({ id: "x", ...input });
  expect(rule).toMatchObject({ id: "x", ...expected });
});

it("a list keeps its first hundred rules; a missing id gets one", () => {
  const rules = normalizeRules(Array.from({ length: 120 }, () => ({})));
  expect(rules).toHaveLength(100);
  expect(new Set(rules.map((r) => r.id)).size).toBe(100);
});

it("merges the service's rules first, without locked local ones, and the words once each", () => {
  const merged = mergeRules([normalizeRule({ id: "a", name: "service" })],
    [normalizeRule({ id: "a", name: "local" }), normalizeRule({ id: "b" }), normalizeRule({ id: "c", locked: true })]);
  expect(merged.map((r) => [r.id, r.name])).toEqual([["a", "service"], ["b", ""]]);
  expect(mergeWords("Foo, bar\nbaz", "foo,,  qux ")).toBe("Foo, bar, baz, qux");
});
