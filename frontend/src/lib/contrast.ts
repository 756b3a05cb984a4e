// Readable accent colour: the accent when it has enough contrast against the
// page's surfaces, else the first mix towards the text colour that has.

export type Rgb = [number, number, number];

export function parseHex(hex: string): Rgb | null {
  const m = /^#?([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(hex.trim());
  if (!m) return null;
  const h = m[1].length === 3 ? [...m[1]].map((c) => c + c).join("") : m[1];
  return [0, 2, 4].map((i) => parseInt(h.slice(i, i + 2), 16)) as Rgb;
}

export function toHex([r, g, b]: Rgb): string {
  return `#${[r, g, b].map((v) => Math.round(v).toString(16).padStart(2, "0")).join("")}`;
}

function channel(v: number): number {
  const c = v / 255;
  return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
}

export function luminance([r, g, b]: Rgb): number {
  return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
}

export function contrastRatio(a: Rgb, b: Rgb): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

export function mix(a: Rgb, b: Rgb, share: number): Rgb {
  return [0, 1, 2].map((i) => a[i] * (1 - share) + b[i] * share) as Rgb;
}

export const READABLE_RATIO = 4.5;

export function readableAccent(accent: string, text: string, surfaces: string[]): string {
  const a = parseHex(accent);
  const t = parseHex(text);
  const s = surfaces.map(parseHex).filter((c): c is Rgb => c !== null);
  if (!a || !t) return accent;
  const ok = (c: Rgb) => s.every((surface) => contrastRatio(c, surface) >= READABLE_RATIO);
  if (ok(a)) return toHex(a);
  for (let percent = 10; percent <= 100; percent += 5) {
    const candidate = mix(a, t, percent / 100);
    if (ok(candidate)) return toHex(candidate);
  }
  return toHex(t);
}
