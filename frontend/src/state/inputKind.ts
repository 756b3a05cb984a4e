// Pointer and width classes: "touch-ui" without a fine pointer,
// "narrow-desktop" with one below 900 px.

export const FINE_POINTER_QUERY = "(hover: hover) and (pointer: fine)";
export const WIDE_QUERY = "(hover: hover) and (pointer: fine) and (min-width: 900px)";

export function hasFinePointer(): boolean {
  return typeof matchMedia === "function" && matchMedia(FINE_POINTER_QUERY).matches;
}

export function trackInputKind(root: HTMLElement = document.documentElement): void {
  const fine = matchMedia(FINE_POINTER_QUERY);
  const wide = matchMedia(WIDE_QUERY);
  const update = () => {
    root.classList.toggle("touch-ui", !fine.matches);
    root.classList.toggle("narrow-desktop", fine.matches && !wide.matches);
  };
  fine.addEventListener("change", update);
  wide.addEventListener("change", update);
  update();
}
