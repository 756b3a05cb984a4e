import type { ReactNode } from "react";

/** A full-window screen in front of the application: gates, loading, notices. */
export function FullScreen({ icon, title, children, label }: { icon?: ReactNode; title?: string; children: ReactNode; label?: string }) {
  return (
    <div className="fullscreen" role="dialog" aria-modal="true" aria-label={label ?? title}>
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
