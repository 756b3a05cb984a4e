import { describe, expect, it } from "vitest";
import { DesktopNotices, followWindowFocus, isInFront, setInFrontSource } from "./notices";

/** An invoke answering `active` to get_active and recording every call. */
function program(active: unknown) {
  const calls: [string, Record<string, unknown> | undefined][] = [];
  const invoke = async (cmd: string, args?: Record<string, unknown>) => {
    calls.push([cmd, args]);
    if (cmd === "plugin:notification|get_active") return active;
    return null;
  };
  return { notices: new DesktopNotices(invoke, () => undefined), calls };
}

describe("clearing a conversation's desktop notifications", () => {
  it("removes only those grouped under the conversation, with their tags when they have one", async () => {
    const { notices, calls } = program([
      { id: 1, tag: "m-1", group: "101:202" },
      { id: 2, tag: null, group: "101:202" },
      { id: 3, tag: "m-3", group: "101:303" },
    ]);
    await notices.clear("101:202");
    expect(calls).toEqual([
      ["plugin:notification|get_active", undefined],
      ["plugin:notification|remove_active", { notifications: [{ id: 1, tag: "m-1" }, { id: 2 }] }],
    ]);
  });

  it.each([
    ["reports none", []],
    ["answers something that is not a list", { id: 1 }],
  ])("asks nothing more when the program %s", async (_name, active) => {
    const { notices, calls } = program(active);
    await notices.clear("101:202");
    expect(calls.map(([cmd]) => cmd)).toEqual(["plugin:notification|get_active"]);
  });
});

describe("withdrawing one message's desktop notification", () => {
  it("removes only the notification kept with that message's id", async () => {
    const { notices, calls } = program([
      { id: 1, tag: null, group: "101:202", extra: { messageId: "m-1" } },
      { id: 2, tag: null, group: "101:202", extra: { messageId: "m-2" } },
      { id: 3, tag: null, group: "101:202", extra: null },
    ]);
    await notices.withdraw("m-2");
    expect(calls).toEqual([
      ["plugin:notification|get_active", undefined],
      ["plugin:notification|remove_active", { notifications: [{ id: 2 }] }],
    ]);
  });
});

describe("showing a desktop notification", () => {
  it("keeps the message id with it, grouped by the conversation", async () => {
    const shown: [string, Record<string, unknown>][] = [];
    class Host {
      static permission = "granted";
      static requestPermission = async () => "granted";
      constructor(title: string, options: Record<string, unknown>) {
        shown.push([title, options]);
      }
    }
    const notices = new DesktopNotices(async () => null, () => Host);
    await notices.show("Alex", "Hi", "101:202", "m-7");
    expect(shown).toEqual([["Alex", { body: "Hi", group: "101:202", icon: "tovix", extra: { messageId: "m-7" } }]]);
  });
});

describe("the window's focus", () => {
  it("follows the window's focus-changed events, and the first answer only until one arrives", async () => {
    setInFrontSource(null);
    let tell: (payload: unknown) => void = () => {};
    let answer: (focused: boolean) => void = () => {};
    const stop = followWindowFocus({
      listen: async (event, handler) => {
        expect(event).toBe("window://focus-changed");
        tell = handler;
        return () => {};
      },
      invoke: (cmd) => {
        expect(cmd).toBe("plugin:window|is_focused");
        return new Promise((resolve) => (answer = resolve));
      },
    });
    const visible = Object.getOwnPropertyDescriptor(globalThis, "document");
    Object.defineProperty(globalThis, "document", { value: { visibilityState: "visible" }, configurable: true });
    try {
      await Promise.resolve();
      tell({ focused: false });
      expect(isInFront()).toBe(false);
      answer(true);
      await new Promise((resolve) => setTimeout(resolve, 0));
      expect(isInFront()).toBe(false);
      tell({ focused: true });
      expect(isInFront()).toBe(true);
    } finally {
      stop();
      if (visible) Object.defineProperty(globalThis, "document", visible);
      else delete (globalThis as { document?: unknown }).document;
    }
  });
});
