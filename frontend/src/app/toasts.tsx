import { useSyncExternalStore } from "react";
import { createStore } from "../lib/store";

// Short messages over the page, each for a few seconds.

interface Toast {
  id: number;
  text: string;
}

const toasts = createStore<readonly Toast[]>([]);
let nextId = 1;

export function showToast(text: string, durationMs = 3_500): void {
  const toast = { id: nextId++, text };
  toasts.set([...toasts.get(), toast]);
  setTimeout(() => toasts.set(toasts.get().filter((t) => t.id !== toast.id)), durationMs);
}

export function ToastHost() {
  const list = useSyncExternalStore(toasts.subscribe, toasts.get);
  return (
    // The host is the one live region: a role on each toast as well would
    // have it announced twice.
    <div className="toast-host" role="status" aria-live="polite">
      {list.map((t) => (
        <div key={t.id} className="toast">
          {t.text}
        </div>
      ))}
    </div>
  );
}
