import type { DOMAttributes, ReactNode } from "react";
import { useDialogFocus } from "./useDialogFocus";

/** Pointer handlers that see a gesture anywhere on the window. */
export type ScreenPointerHandlers = Pick<DOMAttributes<HTMLDivElement>, "onPointerDown" | "onPointerUp" | "onPointerCancel">;
export type ScreenDropHandlers = Pick<DOMAttributes<HTMLDivElement>, "onDragOver" | "onDrop">;

/**
 * A full-window screen in front of the application: gates, loading, notices.
 * With `onClose`, Escape closes it.
 */
export function FullScreen({ icon, title, children, label, onClose, className, pointer, drop }: {
  icon?: ReactNode; title?: string; children: ReactNode; label?: string; onClose?: () => void;
  className?: string; pointer?: ScreenPointerHandlers; drop?: ScreenDropHandlers;
}) {
  const ref = useDialogFocus<HTMLDivElement>(onClose);
  return (
    <div
      ref={ref} className={className ? `fullscreen ${className}` : "fullscreen"} role="dialog" aria-modal="true"
      aria-label={label ?? title} tabIndex={-1} {...pointer} {...drop}
    >
      <div className="card">
        {icon && <div className="gate-icon" aria-hidden="true">{icon}</div>}
        {title && <h1>{title}</h1>}
        {children}
      </div>
    </div>
  );
}

export function ScreenFrame({ title, children, actions, className }: {
  title: string; children?: ReactNode; actions?: ReactNode; className?: string;
}) {
  return (
    <section className={className ? `screen ${className}` : "screen"} aria-label={title}>
      <header className="screen-header">
        <h1>{title}</h1>
        {actions}
      </header>
      {children}
    </section>
  );
}
