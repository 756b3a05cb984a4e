import { createInstance } from "i18next";
import type { ReactNode } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { I18nextProvider, initReactI18next } from "react-i18next";
import { MemoryRouter } from "react-router";

// A screen part as static markup, with the English defaults of its texts and
// a router around it.

const i18n = createInstance();
void i18n.use(initReactI18next).init({ lng: "en-US", resources: {}, initAsync: false, interpolation: { escapeValue: false } });

export function renderScreen(node: ReactNode): string {
  return renderToStaticMarkup(<I18nextProvider i18n={i18n}><MemoryRouter>{node}</MemoryRouter></I18nextProvider>);
}
