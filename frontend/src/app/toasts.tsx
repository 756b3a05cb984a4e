import { useSyncExternalStore } from "react";
import { createStore } from "../lib/store";

// Short messages over the page, each for a few seconds.

interface Toast {
  serial: number;
  /** A named toast replaces the shown one of that name instead of stacking. */
  id: string | null;
  text: string;
}

const toasts = createStore<readonly Toast[]>([]);
let nextSerial = 1;

export function showToast(text: string, durationMs = 3_500, id: string | null = null): void {
  const toast: Toast = { serial: nextSerial++, id, text };
  toasts.set([...toasts.get().filter((t) => id === null || t.id !== id), toast]);
  setTimeout(() => toasts.set(toasts.get().filter((t) => t.serial !== toast.serial)), durationMs);
}

export function ToastHost() {
  const list = useSyncExternalStore(toasts.subscribe, toasts.get);
  return (
    // The host is the one live region: a role on each toast as well would
    // have it announced twice.
    <div className="toast-host" role="status" aria-live="polite">
      {list.map((t) => (
        <div key={t.serial} className="toast" data-toast-id={t.id ?? undefined}>
          {t.text}
        </div>
      ))}
    </div>
  );
}
