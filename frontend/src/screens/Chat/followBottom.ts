import { useCallback, useEffect, useRef } from "react";

// Keeps a chat's scroll box at its newest message while the member is there,
// and leaves the view alone once they have scrolled up to read older ones.

/** What the follower reads and moves: an element's scroll metrics. */
export interface ScrollBox {
  scrollTop: number;
  readonly scrollHeight: number;
  readonly clientHeight: number;
}

/** Within this many pixels of the end counts as being at the bottom. */
export const BOTTOM_SLACK_PX = 48;

export const distanceFromBottom = (box: ScrollBox) => Math.max(0, box.scrollHeight - box.clientHeight - box.scrollTop);

export class BottomFollower {
  private following = true;
  // Where the box was last seen: only a move up from there is the member leaving the end.
  private lastTop = 0;
  // Set while older messages are being put above: the distance from the end to keep.
  private kept: { fromBottom: number; height: number } | null = null;

  constructor(private readonly box: ScrollBox, private readonly slack = BOTTOM_SLACK_PX) {}

  get isFollowing(): boolean {
    return this.following;
  }

  /**
   * The box scrolled. Content that grew before its size report arrives leaves
   * the end out of view without anyone scrolling, so only a move up stops
   * following; coming back to the end follows again.
   */
  onScroll(): void {
    const top = this.box.scrollTop;
    const movedUp = top < this.lastTop - 1;
    this.lastTop = top;
    const atEnd = distanceFromBottom(this.box) <= this.slack;
    if (movedUp || atEnd) this.following = atEnd;
  }

  private scrollToEnd(): void {
    this.box.scrollTop = this.box.scrollHeight;
    this.lastTop = this.box.scrollTop;
  }

  /** The content or the box changed size: stay at the end when following, else stay put. */
  onResize(): void {
    if (this.kept && this.box.scrollHeight !== this.kept.height) {
      this.box.scrollTop = this.box.scrollHeight - this.box.clientHeight - this.kept.fromBottom;
      this.lastTop = this.box.scrollTop;
      this.kept = null;
      this.following = distanceFromBottom(this.box) <= this.slack;
      return;
    }
    if (this.following) this.scrollToEnd();
  }

  /** To the newest message, and follow from now on (the member's own send). */
  toBottom(): void {
    this.following = true;
    this.kept = null;
    this.scrollToEnd();
  }

  /** Older messages are about to be added above: keep what is on screen where it is. */
  keepPlace(): void {
    this.kept = { fromBottom: distanceFromBottom(this.box), height: this.box.scrollHeight };
  }
}

/**
 * Follows the end of `box`, whose scrolled content is `content`: any change
 * in either's size (new rows, pictures loading, a panel opening below) keeps
 * the end in view while the member is there.
 */
export function useFollowBottom<Box extends HTMLElement, Content extends HTMLElement>() {
  const boxRef = useRef<Box>(null);
  const contentRef = useRef<Content>(null);
  const follower = useRef<BottomFollower | null>(null);

  useEffect(() => {
    const box = boxRef.current;
    if (!box) return;
    const current = new BottomFollower(box);
    follower.current = current;
    current.toBottom();
    const onScroll = () => current.onScroll();
    box.addEventListener("scroll", onScroll, { passive: true });
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(() => current.onResize());
    observer?.observe(box);
    if (contentRef.current) observer?.observe(contentRef.current);
    return () => {
      box.removeEventListener("scroll", onScroll);
      observer?.disconnect();
      if (follower.current === current) follower.current = null;
    };
  }, []);

  const toBottom = useCallback(() => follower.current?.toBottom(), []);
  const keepPlace = useCallback(() => follower.current?.keepPlace(), []);
  return { boxRef, contentRef, toBottom, keepPlace };
}
