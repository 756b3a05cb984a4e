/** Version of this page bundle. */
export const APP_VERSION = "1.0.6";
