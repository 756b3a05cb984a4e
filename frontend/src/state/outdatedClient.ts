import { createStore } from "../lib/store";
import { isAppErrorShape } from "../lib/errors";
import { parseJsonOrNull } from "../lib/restResponse";

// The service refusing this client version ("client_outdated"). Only the
// first detection counts; once dismissed it stays away until a reload.

export interface OutdatedClientInfo {
  code: "client_outdated";
  message: string;
}

function messageOf(record: Record<string, unknown>): string {
  if (typeof record.message === "string") return record.message;
  if (typeof record.title === "string") return record.title;
  return "";
}

export class OutdatedClientDetector {
  private readonly state = createStore<OutdatedClientInfo | null>(null);
  private dismissed = false;

  current(): OutdatedClientInfo | null {
    return this.dismissed ? null : this.state.get();
  }

  subscribe(listener: () => void): () => void {
    return this.state.subscribe(listener);
  }

  dismiss(): void {
    this.dismissed = true;
    this.state.set({ ...(this.state.get() ?? { code: "client_outdated", message: "" }) });
  }

  readError(error: unknown): void {
    if (!isAppErrorShape(error) || error.kind !== "Api") return;
    const m = error.message;
    if (typeof m === "object" && m !== null && (m as { code?: unknown }).code === "client_outdated") {
      this.detect(m as Record<string, unknown>);
    }
  }

  readAnswer(status: number, bodyText: string): void {
    if (status < 400) return;
    const body = parseJsonOrNull(bodyText);
    if (typeof body === "object" && body !== null && (body as { code?: unknown }).code === "client_outdated") {
      this.detect(body as Record<string, unknown>);
    }
  }

  /** The native "auth:unsupported-version" event. */
  readEvent(payload: unknown): void {
    this.detect(typeof payload === "object" && payload !== null ? (payload as Record<string, unknown>) : {});
  }

  private detect(record: Record<string, unknown>): void {
    if (this.state.get() || this.dismissed) return;
    this.state.set({ code: "client_outdated", message: messageOf(record) });
  }
}
