import { useQueryClient } from "@tanstack/react-query";
import { useState, type MouseEvent, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { queryKeys, useLegalAcceptedQuery, useLegalInfoQuery } from "../api/queries";
import type { AcceptedLegal, LegalVersions } from "../api/serviceApi";
import { FullScreen } from "../components/FullScreen";
import { LEGAL_DOCUMENT_URLS } from "../lib/appInfo";
import { isOutdatedVersion } from "../lib/navigation";
import { serviceApi } from "../native/useNativeBridge";
import { useWindowEvent } from "./guardSteps";
import { openOutside } from "./openOutside";
import { showToast } from "./toasts";

// The member accepts the service's current terms and privacy policy before
// going on; each member's accepted record is kept under that member's key.

type DocumentKind = "terms" | "privacy";

export interface LegalRow {
  kind: DocumentKind;
  current: string | null;
  accepted: string | null;
  outdated: boolean;
}

const versionText = (value: unknown): string | null =>
  typeof value === "string" && value !== "" ? value : typeof value === "number" ? String(value) : null;

/** One row per document; `outdated` says which ones the member still has to accept. */
export function legalRows(info: LegalVersions | undefined, accepted: AcceptedLegal | undefined): LegalRow[] {
  const row = (kind: DocumentKind, current: unknown, done: unknown): LegalRow => {
    const now = versionText(current);
    const taken = versionText(done);
    return { kind, current: now, accepted: taken, outdated: now !== null && isOutdatedVersion(taken, now) };
  };
  return [row("terms", info?.termsVersion, accepted?.termsVersion), row("privacy", info?.privacyVersion, accepted?.privacyVersion)];
}

function openDocument(event: MouseEvent<HTMLAnchorElement>, url: string): void {
  event.preventDefault();
  openOutside(url);
}

export function LegalAgreementsStep({ userId, children }: { userId: string; children: ReactNode }) {
  const { t } = useTranslation();
  const queryClient = useQueryClient();
  const [debug, setDebug] = useState(false);
  const [busy, setBusy] = useState(false);
  const info = useLegalInfoQuery();
  const accepted = useLegalAcceptedQuery(userId);
  useWindowEvent("qv:show-legal-agreements", () => setDebug(true));

  // A failure to read either record lets the member through.
  const rows = legalRows(info.data, accepted.data);
  const outdated = info.isSuccess && accepted.isSuccess ? rows.filter((r) => r.outdated) : [];
  const shown = debug ? rows : outdated;
  if (shown.length === 0) return <>{children}</>;

  const accept = async () => {
    const body: { termsVersion?: string; privacyVersion?: string } = {};
    for (const d of outdated) body[d.kind === "terms" ? "termsVersion" : "privacyVersion"] = d.current!;
    if (Object.keys(body).length === 0) return setDebug(false);
    setBusy(true);
    try {
      const record = await serviceApi().acceptLegalAgreements(body);
      queryClient.setQueryData(queryKeys.legalAccepted(userId), { ...accepted.data, ...body, ...(record ?? {}) });
      setDebug(false);
    } catch {
      showToast(t("legal.accept_failed", "Couldn't confirm the agreements. Please try again."));
    } finally {
      setBusy(false);
    }
  };
  return (
    <FullScreen icon="📄" title={t("legal.title", "Updated Terms")} onClose={debug ? () => setDebug(false) : undefined}>
      <p>{t("legal.body", "{{appName}} has updated its policies. Please review and accept them to keep using your account.")}</p>
      <ul className="list">
        {shown.map((d) => (
          <li key={d.kind} className="row">
            <a href={LEGAL_DOCUMENT_URLS[d.kind]} onClick={(e) => openDocument(e, LEGAL_DOCUMENT_URLS[d.kind])}>
              {d.kind === "terms" ? t("legal.terms", "Terms of Service") : t("legal.privacy", "Privacy Policy")}
            </a>{" "}
            <small>
              {d.accepted
                ? t("legal.accepted_version", "Accepted: {{version}}", { version: d.accepted })
                : t("legal.not_accepted", "Not accepted yet")}
            </small>
          </li>
        ))}
      </ul>
      <div className="actions">
        <button className="btn" type="button" disabled={busy} onClick={() => void accept()}>
          {t("legal.accept", "Accept")}
        </button>
        {debug && (
          <button className="btn ghost" type="button" onClick={() => setDebug(false)}>
            {t("legal.close_debug", "Close (debug)")}
          </button>
        )}
      </div>
    </FullScreen>
  );
}
