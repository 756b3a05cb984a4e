// Which ads the page may show and follow: a network ad's frame only from the
// media origin (the one frame source the page's security policy allows), and
// a click only to an ordinary web address.

export const AD_SIZES = { desktop: { width: 970, height: 250 }, mobile: { width: 320, height: 100 } } as const;
export const AD_FRAME_SANDBOX = "allow-scripts allow-popups allow-popups-to-escape-sandbox allow-forms";

function parsed(url: string | undefined): URL | null {
  try {
    return url ? new URL(url) : null;
  } catch {
    return null;
  }
}

export function adFrameAllowed(frameUrl: string | undefined, mediaOrigin: string | null): boolean {
  const frame = parsed(frameUrl);
  const media = parsed(mediaOrigin ?? undefined);
  return frame !== null && media !== null && frame.protocol === "https:" && frame.origin === media.origin;
}

export function adLinkAllowed(linkUrl: string | undefined): boolean {
  const link = parsed(linkUrl);
  return link !== null && (link.protocol === "https:" || link.protocol === "http:");
}
