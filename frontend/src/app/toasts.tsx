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
    <div className="toast-host" aria-live="polite">
      {list.map((t) => (
        <div key={t.id} className="toast" role="status">
          {t.text}
        </div>
      ))}
    </div>
  );
}
