import { COMMUNITY_GUIDELINES_URL } from "../lib/appInfo";
import { nativeBridge } from "../native/useNativeBridge";
import { logger } from "../state/logger";

// Pages outside the application open in the desktop's browser.

export function openOutside(url: string): void {
  nativeBridge()
    .callMethod("plugin:opener|open_url", { url })
    .catch((error) => logger.warn("[opener] could not open", url, error));
}

/** The community guidelines, at one of their sections when given. */
export function guidelinesUrl(section?: string): string {
  return section ? `${COMMUNITY_GUIDELINES_URL}#${encodeURIComponent(section)}` : COMMUNITY_GUIDELINES_URL;
}
