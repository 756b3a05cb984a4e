import i18next from "i18next";
import { initReactI18next } from "react-i18next";

// Translations: English texts are the defaults written beside each key in the
// components; other languages load their catalogues on top.
export const APP_NAME = "Tovix";

export function setUpTranslations(): typeof i18next {
  void i18next.use(initReactI18next).init({
    lng: "en-US",
    fallbackLng: "en-US",
    resources: { "en-US": { translation: {} } },
    interpolation: { escapeValue: false, defaultVariables: { appName: APP_NAME } },
    returnNull: false,
  });
  return i18next;
}
