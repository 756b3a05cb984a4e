import { describe, expect, it } from "vitest";
import { MaintenanceDetector } from "./maintenance";

const DOWN = { status: 503, bodyText: JSON.stringify({ code: "maintenance", maintenance: { message: "New servers" } }) };
const UP = { status: 200, bodyText: "{}" };

describe("maintenance", () => {
  it("asks again when the member retries while a probe sent before the service came back is under way", async () => {
    let answerFirst!: (answer: typeof DOWN) => void;
    const answers: Promise<typeof DOWN>[] = [new Promise((resolve) => (answerFirst = resolve)), Promise.resolve(UP)];
    let asked = 0;
    const detector = new MaintenanceDetector(() => answers[asked++]);
    detector.readAnswer(DOWN.status, DOWN.bodyText);
    expect(detector.forDisplay()?.message).toBe("New servers");

    const automatic = detector.runProbe();
    const retried = detector.retryNow();
    answerFirst(DOWN);
    await automatic;
    await retried;
    expect(asked).toBe(2);
    expect(detector.forDisplay()).toBeNull();
  });
});
