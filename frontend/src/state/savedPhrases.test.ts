import { expect, it } from "vitest";
import { cleanTexts, orderPhrases, SavedPhrases } from "./savedPhrases";

it("saving \"a\", \" a \" and an empty text keeps the single phrase \"a\"", () => {
  expect(cleanTexts(["a", " a ", ""])).toEqual(["a"]);
});

it("orders by the stored ids, then the service's order, one phrase per text", () => {
  const items = [{ id: 1, text: "x" }, { id: "2", text: "y" }, { id: "3", text: "x" }, { id: "4", text: "z" }];
  expect(orderPhrases(items, ["4", "1"]).map((p) => p.text)).toEqual(["z", "x", "y"]);
});

it("deletes what is gone, adds what is new and stores the new order; a failed delete keeps the phrase last", async () => {
  let next = 10;
  const service = {
    list: async () => [{ id: "1", text: "hi" }, { id: "2", text: "bye" }, { id: "3", text: "stuck" }],
    add: async (text: string) => ({ id: String(next++), text }),
    remove: async (id: string) => { if (id === "3") throw new Error("down"); },
  };
  const stored: Record<string, unknown> = {};
  const phrases = new SavedPhrases(service, () => "101", { read: async (k: string) => stored[k] ?? null, write: async (k: string, v: unknown) => void (stored[k] = v) });
  const list = await phrases.save(["new", " hi "]);
  expect(list.map((p) => p.text)).toEqual(["new", "hi", "stuck"]);
  expect(stored.savedPhrasesOrder).toEqual(["10", "1", "3"]);
});
