// The crash overlay: uncaught errors and rejections listed over the running
// page until it reloads. Each distinct entry is shown once.

const shown = new Set<string>();
let overlay: HTMLElement | null = null;
const QUIET_REJECTIONS = new Set(["AbortError", "NotSupportedError", "NotAllowedError"]);

function element(): HTMLElement {
  if (overlay) return overlay;
  overlay = document.createElement("div");
  overlay.id = "crash-overlay";
  overlay.setAttribute("role", "alert");
  Object.assign(overlay.style, {
    position: "fixed", inset: "0", zIndex: "2147483647", background: "rgba(20, 0, 0, 0.95)", color: "#fff",
    font: "12px/1.4 ui-monospace, monospace", padding: "calc(16px + env(safe-area-inset-top, 0px)) 16px 12px",
    overflowY: "auto", whiteSpace: "pre-wrap", wordBreak: "break-word",
  } satisfies Partial<CSSStyleDeclaration>);
  document.body.appendChild(overlay);
  return overlay;
}

export function showCrashEntry(title: string, detail: string): void {
  const id = `${title}\u0000${detail}`;
  if (shown.has(id)) return;
  shown.add(id);
  const entry = document.createElement("div");
  entry.className = "crash-entry";
  Object.assign(entry.style, { borderBottom: "1px solid rgba(255,255,255,0.2)", padding: "8px 0" });
  const heading = document.createElement("div");
  Object.assign(heading.style, { fontWeight: "bold", color: "#ff6b6b" });
  heading.textContent = title;
  const body = document.createElement("div");
  body.style.opacity = "0.85";
  body.textContent = detail;
  entry.append(heading, body);
  element().appendChild(entry);
}

function messageOf(value: unknown): string {
  if (value instanceof Error) return value.message;
  if (typeof value === "object" && value !== null && typeof (value as { message?: unknown }).message === "string") {
    return (value as { message: string }).message;
  }
  try {
    return typeof value === "string" ? value : JSON.stringify(value);
  } catch {
    return String(value);
  }
}

export function installCrashOverlay(): void {
  window.addEventListener("error", (event) => {
    if (!event.error && typeof event.message === "string" && event.message.startsWith("ResizeObserver loop")) return;
    // Resource load errors (img, script) carry no message; they are not crashes.
    if (!event.error && !event.message) return;
    const stack = (event.error as Error | undefined)?.stack;
    const detail = stack ?? [event.filename, event.lineno, event.colno].join(":");
    showCrashEntry(`Uncaught error: ${event.message || messageOf(event.error)}`, detail);
  });
  window.addEventListener("unhandledrejection", (event) => {
    const reason = event.reason as unknown;
    if (reason instanceof DOMException && QUIET_REJECTIONS.has(reason.name)) {
      console.warn("[media] playback rejected", reason);
      return;
    }
    showCrashEntry(`Unhandled rejection: ${messageOf(reason)}`, (reason as Error | undefined)?.stack ?? "");
  });
}
