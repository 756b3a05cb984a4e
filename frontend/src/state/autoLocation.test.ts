import { describe, expect, it } from "vitest";
import { autoLocate } from "./autoLocation";
import { PositionError } from "./devicePosition";

const at = (accuracyMeters: number) => async () => ({ lat: 52.5, lon: 13.4, accuracyMeters, isPrecise: accuracyMeters <= 1000 });

describe("automatic location", () => {
  it("applies 10,000 m and not 10,001 m", async () => {
    expect((await autoLocate(at(10_000))).kind).toBe("applied");
    expect(await autoLocate(at(10_001))).toEqual({ kind: "too-rough", km: 10 });
  });

  it("asks once more without precision after a time-out, and not after a refusal", async () => {
    const asked: PositionOptions[] = [];
    const outcome = await autoLocate(async (options) => {
      asked.push(options);
      if (asked.length === 1) throw new PositionError("timeout", "slow");
      return { lat: 0, lon: 0, accuracyMeters: 50, isPrecise: true };
    });
    expect(outcome.kind).toBe("applied");
    expect(asked.map((o) => o.enableHighAccuracy)).toEqual([true, false]);
    asked.length = 0;
    expect((await autoLocate(async (options) => { asked.push(options); throw new PositionError("denied", "no"); })).kind).toBe("failed");
    expect(asked).toHaveLength(1);
  });
});
