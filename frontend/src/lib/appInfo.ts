/** Version of this page bundle. */
export const APP_VERSION = "1.0.6";

declare const __TOVIX_BUILD_COMMIT__: string;

/** The commit this page bundle was built from (7 hex digits), the same the program answers; set by the build. */
export const BUILD_COMMIT: string = __TOVIX_BUILD_COMMIT__;

/** The host of the program's release list (builds for the fake service name their own). */
export const UPDATE_HOST_ORIGIN = "https://updates.tovix.com";

/** Release pages may also live on the code host's site. */
export const CODE_HOST_WEB_ORIGIN = "https://code.tovix.com";

/** The program's repository on the code host, as "owner/name". */
export const CODE_HOST_REPOSITORY = "tovix/desktop";

/** The code host as the update screens name it. */
export const CODE_HOST_NAME = "code.tovix.com";

/** The service's community guidelines, opened in the desktop's browser. */
export const COMMUNITY_GUIDELINES_URL = "https://tovix.app/community-guidelines";

/** The service's documents as web pages, opened in the desktop's browser. */
export const LEGAL_DOCUMENT_URLS = {
  terms: "https://tovix.app/terms",
  privacy: "https://tovix.app/privacy",
  cookies: "https://tovix.app/cookies",
} as const;
