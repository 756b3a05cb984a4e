import { Component, type ErrorInfo, type ReactNode } from "react";
import { showCrashEntry } from "./crashOverlay";

interface State {
  error: Error | null;
  title: string;
}

/** Replaces the application with an error panel when rendering throws. */
export class ErrorBoundary extends Component<{ children: ReactNode }, State> {
  override state: State = { error: null, title: "" };

  static getDerivedStateFromError(error: Error): State {
    return { error, title: `React render error: ${error.message}` };
  }

  override componentDidCatch(error: Error, info: ErrorInfo): void {
    showCrashEntry(`React render error: ${error.message}`, `${error.stack ?? ""}\n${info.componentStack ?? ""}`);
  }

  override render() {
    if (!this.state.error) return this.props.children;
    return (
      <div
        role="alert"
        style={{ position: "fixed", inset: 0, background: "#140000", color: "#fff", font: "12px/1.4 ui-monospace, monospace", padding: 16, overflow: "auto", whiteSpace: "pre-wrap" }}
      >
        <div style={{ fontWeight: "bold", color: "#ff6b6b" }}>{this.state.title}</div>
        <div>{this.state.error.stack}</div>
      </div>
    );
  }
}
