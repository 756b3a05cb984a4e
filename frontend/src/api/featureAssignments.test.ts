import { describe, expect, it } from "vitest";
import { FeatureAssignments, fromAccount, fromList, type FeatureAssignment } from "./featureAssignments";

const flag = (key: string, value: string): FeatureAssignment => ({ key, value, type: "FEATURE_FLAG", payload: null });

describe("feature assignments", () => {
  it("lets flags win over the account and the account over the public set", async () => {
    const assignments = new FeatureAssignments({
      public: async () => [flag("a", "off"), flag("b", "off"), flag("c", "on")],
      account: async () => fromAccount({ features: ["a", "b"] }),
      flags: async () => [flag("b", "disabled")],
    });
    await assignments.load();
    expect(["a", "b", "c"].map((k) => assignments.isOn(k))).toEqual([true, false, true]);
  });

  it.each([["on", true], ["TRUE", true], ["Enabled", true], ["off", false], ["", false], ["1", false]])(
    "value %s switches on: %s",
    async (value, on) => {
      const assignments = new FeatureAssignments({ public: async () => [flag("x", value)], account: async () => [], flags: async () => [] });
      await assignments.load();
      expect(assignments.isOn("x")).toBe(on);
    },
  );

  it("keeps a failed source's previous list with the new error, and drops a superseded load", async () => {
    let fail = false;
    let release: () => void = () => {};
    const assignments = new FeatureAssignments({
      public: async () => [],
      account: async () => {
        if (fail) throw new Error("offline");
        return [flag("kept", "on")];
      },
      flags: async () => {
        if (fail) await new Promise<void>((r) => (release = r));
        return [];
      },
    });
    await assignments.load();
    fail = true;
    const slow = assignments.load();
    await Promise.resolve();
    expect(assignments.state().loading).toBe(true);
    release();
    await slow;
    expect(assignments.state().sources.account).toEqual({ assignments: [flag("kept", "on")], error: "offline" });

    const superseded = assignments.load("old");
    fail = false;
    const latest = assignments.load("new");
    release();
    await Promise.all([superseded, latest]);
    expect(assignments.state().sources.account.error).toBeNull();
  });

  it("reads wire assignments sorted, with empty payloads as null", () => {
    expect(fromList([{ key: "b", value: "on", type: "ROLE", payload: {} }, { key: "a", payload: { maxAgeMinutes: 15 } }, { value: "x" }])).toEqual([
      { key: "a", value: "", type: "FEATURE_FLAG", payload: { maxAgeMinutes: 15 } },
      { key: "b", value: "on", type: "ROLE", payload: null },
    ]);
  });
});
