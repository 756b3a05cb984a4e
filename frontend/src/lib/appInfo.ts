/** Version of this page bundle. */
export const APP_VERSION = "1.0.6";

/** The service's community guidelines, opened in the desktop's browser. */
export const COMMUNITY_GUIDELINES_URL = "https://tovix.app/community-guidelines";
