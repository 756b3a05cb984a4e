import { useLayoutEffect, useRef, type RefObject } from "react";

// A screen's scroll position kept while the page lives: put back once the
// content it belongs to is shown, noted again on every scroll.

export interface ScrollMemory {
  /** The position to go back to, or null to stay where the frame is. */
  restore(): number | null;
  save(top: number): void;
}

/** The element that scrolls a screen: the frame's main area. */
export function scrollBox(from: Element | null): HTMLElement | null {
  return from?.closest<HTMLElement>(".frame-main") ?? null;
}

/**
 * `ready` says the content is shown; `place` names what is scrolled (a tab),
 * so a change of it restores that place's own position.
 */
export function useScrollMemory(anchor: RefObject<Element | null>, ready: boolean, place: string, memory: ScrollMemory): void {
  const latest = useRef(memory);
  latest.current = memory;
  useLayoutEffect(() => {
    const box = ready ? scrollBox(anchor.current) : null;
    if (!box) return;
    const top = latest.current.restore();
    if (top !== null) box.scrollTop = top;
    const onScroll = () => latest.current.save(box.scrollTop);
    box.addEventListener("scroll", onScroll, { passive: true });
    return () => box.removeEventListener("scroll", onScroll);
  }, [anchor, ready, place]);
}
