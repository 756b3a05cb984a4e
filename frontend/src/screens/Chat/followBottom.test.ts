import { describe, expect, it } from "vitest";
import { BottomFollower, type ScrollBox } from "./followBottom";

/** A scroll box like an element's: scrollTop is clamped to what the content allows. */
class FakeBox implements ScrollBox {
  private top = 0;
  constructor(public scrollHeight: number, public clientHeight = 800) {}
  get scrollTop() {
    return this.top;
  }
  set scrollTop(value: number) {
    this.top = Math.min(Math.max(0, value), Math.max(0, this.scrollHeight - this.clientHeight));
  }
  get atEnd() {
    return this.top === Math.max(0, this.scrollHeight - this.clientHeight);
  }
}

/** The box with the follower on it, opened the way the screen opens a conversation. */
function opened(contentHeight: number) {
  const box = new FakeBox(contentHeight);
  const follower = new BottomFollower(box);
  follower.toBottom();
  follower.onScroll();
  // Rows grow the content; the screen reports each change.
  const grow = (by: number) => {
    box.scrollHeight += by;
    follower.onResize();
  };
  const scrollTo = (top: number) => {
    box.scrollTop = top;
    follower.onScroll();
  };
  return { box, follower, grow, scrollTo };
}

describe("following the newest message", () => {
  it("opens at the end and stays there as messages, pictures and panels change the size", () => {
    const { box, grow, follower } = opened(2000);
    expect(box.scrollTop).toBe(1200);
    grow(300); // a reply over the real-time channel
    expect(box.atEnd).toBe(true);
    grow(240); // the GIF just sent finishes loading
    expect(box.atEnd).toBe(true);
    box.clientHeight = 400; // the GIF picker opens below and the list gets shorter
    follower.onResize();
    expect(box.atEnd).toBe(true);
  });

  it("a scroll report that arrives after the content grew, before its size report, keeps following", () => {
    const { box, follower } = opened(2000);
    box.scrollHeight += 400; // a picture loaded; the scroll event of the last move comes first
    follower.onScroll();
    expect(follower.isFollowing).toBe(true);
    follower.onResize();
    expect(box.atEnd).toBe(true);
  });

  it("a conversation shorter than the box follows once it overflows", () => {
    const { box, grow, follower } = opened(300);
    expect(follower.isFollowing).toBe(true);
    grow(900);
    expect(box.atEnd).toBe(true);
  });

  it.each([
    ["just above the end, within the slack", 40, true],
    ["a screen up, reading older messages", 900, false],
  ])("scrolled %s: following is %s", (_, up, follows) => {
    const { box, grow, follower, scrollTo } = opened(3000);
    scrollTo(box.scrollTop - up);
    const before = box.scrollTop;
    grow(200);
    expect(follower.isFollowing).toBe(follows);
    expect(box.atEnd).toBe(follows);
    if (!follows) expect(box.scrollTop).toBe(before);
  });

  it("after reading up, coming back to the end follows again, and an own send always goes to the end", () => {
    const { box, grow, follower, scrollTo } = opened(3000);
    scrollTo(100);
    grow(200);
    expect(box.scrollTop).toBe(100);
    scrollTo(box.scrollHeight);
    grow(200);
    expect(box.atEnd).toBe(true);

    scrollTo(100);
    follower.toBottom();
    grow(120); // the member's own row appears
    expect(box.atEnd).toBe(true);
  });

  it("older messages loaded above keep the message on screen where it was", () => {
    const { box, grow, follower, scrollTo } = opened(3000);
    scrollTo(0);
    follower.keepPlace();
    follower.onResize(); // a size report before the page arrives changes nothing
    expect(box.scrollTop).toBe(0);
    grow(1500);
    expect(box.scrollTop).toBe(1500);
    expect(follower.isFollowing).toBe(false);
    grow(100); // later rows no longer move the view
    expect(box.scrollTop).toBe(1500);
  });
});
