// Upload progress as the member sees it: four phases with bands of percent
// that depend on whether the page re-encodes, and a percent that never goes down.

export type UploadPhase = "preparing" | "converting" | "finishing" | "uploading";

export interface ShownProgress {
  phase: UploadPhase;
  percent: number;
}

type Bands = Record<UploadPhase, [number, number]>;

const WITH_REENCODE: Bands = { preparing: [0, 8], converting: [8, 55], finishing: [55, 60], uploading: [60, 99] };
const WITHOUT_REENCODE: Bands = { preparing: [0, 15], converting: [15, 15], finishing: [15, 20], uploading: [20, 99] };

export class UploadProgress {
  private shown: ShownProgress = { phase: "preparing", percent: 0 };
  private readonly bands: Bands;

  constructor(reencodes: boolean, private readonly report: (progress: ShownProgress) => void = () => {}) {
    this.bands = reencodes ? WITH_REENCODE : WITHOUT_REENCODE;
  }

  current(): ShownProgress {
    return this.shown;
  }

  set(phase: UploadPhase, fraction: number): ShownProgress {
    const [start, end] = this.bands[phase];
    const clamped = Math.min(1, Math.max(0, Number.isFinite(fraction) ? fraction : 0));
    const percent = Math.max(this.shown.percent, start + (end - start) * clamped);
    this.shown = { phase, percent };
    this.report(this.shown);
    return this.shown;
  }

  /** A message of the native upload's progress channel. */
  native(message: { phase?: string; sent?: number; total?: number }): ShownProgress {
    if (message.phase === "editing") return this.set("finishing", 0.5);
    const total = Number(message.total) || 0;
    return this.set("uploading", total === 0 ? 0 : Number(message.sent) / total);
  }
}

/** A generic request's upload fraction as a percent (0-95). */
export function requestPercent(fraction: number): number {
  return Math.round(95 * Math.min(1, Math.max(0, fraction)));
}
