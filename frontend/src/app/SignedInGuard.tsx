import { useEffect, useState, type MouseEvent, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { Navigate } from "react-router";
import { isOutdatedVersion } from "../lib/navigation";
import { humanMessage } from "../lib/errors";
import { nativeBridge, serviceApi } from "../native/useNativeBridge";
import { logger } from "../state/logger";
import { useSession } from "../state/SessionProvider";
import { FullScreen } from "../components/FullScreen";
import { LoadingScreen } from "../screens/Loading/LoadingScreen";
import { RestoreOfferStep } from "./RestoreOfferStep";
import { AccountWarningsStep, InviterPromptStep, ProfileSetupStep } from "./guardSteps";
import { showToast } from "./toasts";

/** In front of every screen that needs a signed-in member. */
export function SignedInGuard({ children }: { children: ReactNode }) {
  const session = useSession();
  if (session.isLoading) return <LoadingScreen />;
  if (!session.userId) return <Navigate to="/auth/sign-in" replace />;
  const id = session.userId;
  return (
    <RestoreOfferStep userId={id}>
      <LegalAgreementsStep>
        <AccountWarningsStep userId={id}>
          <InviterPromptStep userId={id}>
            <ProfileSetupStep userId={id}>{children}</ProfileSetupStep>
          </InviterPromptStep>
        </AccountWarningsStep>
      </LegalAgreementsStep>
    </RestoreOfferStep>
  );
}

interface OutdatedDocument {
  kind: "terms" | "privacy";
  current: string;
  accepted: string | null;
  url?: string;
}

// Fetched once per page load; a failure lets the member through.
let legalCheck: Promise<OutdatedDocument[]> | null = null;

async function outdatedDocuments(): Promise<OutdatedDocument[]> {
  const api = serviceApi();
  const [info, accepted] = await Promise.all([api.getLegalAgreementsInfo(), api.getAcceptedLegalAgreements()]);
  const docs: OutdatedDocument[] = [];
  if (info.terms?.version && isOutdatedVersion(accepted?.termsVersion, info.terms.version)) {
    docs.push({ kind: "terms", current: info.terms.version, accepted: accepted?.termsVersion ?? null, url: info.terms.url });
  }
  if (info.privacy?.version && isOutdatedVersion(accepted?.privacyVersion, info.privacy.version)) {
    docs.push({ kind: "privacy", current: info.privacy.version, accepted: accepted?.privacyVersion ?? null, url: info.privacy.url });
  }
  return docs;
}

/** Outside links open in the desktop's browser; without the shell, in a new window. */
function openOutside(event: MouseEvent<HTMLAnchorElement>, url: string | undefined): void {
  event.preventDefault();
  if (!url) return;
  nativeBridge()
    .callMethod("plugin:opener|open_url", { url })
    .catch(() => window.open(url, "_blank", "noopener"));
}

function LegalAgreementsStep({ children }: { children: ReactNode }) {
  const { t } = useTranslation();
  const [docs, setDocs] = useState<OutdatedDocument[] | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    let alive = true;
    legalCheck ??= outdatedDocuments().catch((error) => {
      logger.warn("[legal] could not read the agreements", humanMessage(error));
      return [];
    });
    void legalCheck.then((d) => alive && setDocs(d));
    return () => {
      alive = false;
    };
  }, []);

  if (docs === null || docs.length === 0) return <>{children}</>;
  const accept = async () => {
    setBusy(true);
    try {
      const body: { termsVersion?: string; privacyVersion?: string } = {};
      for (const d of docs) body[d.kind === "terms" ? "termsVersion" : "privacyVersion"] = d.current;
      await serviceApi().acceptLegalAgreements(body);
      legalCheck = Promise.resolve([]);
      setDocs([]);
    } catch {
      showToast(t("legal.acceptFailed", "Couldn't confirm the agreements. Please try again."));
    } finally {
      setBusy(false);
    }
  };
  return (
    <FullScreen icon="📄" title={t("legal.title", "Updated Terms")}>
      <p>{t("legal.body", "{{appName}} has updated its policies. Please review and accept them to keep using your account.")}</p>
      <div className="list">
        {docs.map((d) => (
          <a key={d.kind} href={d.url ?? "#"} target="_blank" rel="noreferrer" onClick={(e) => openOutside(e, d.url)}>
            <span>{d.kind === "terms" ? t("legal.terms", "Terms of Service") : t("legal.privacy", "Privacy Policy")}</span>
            <small>{d.current}</small>
          </a>
        ))}
      </div>
      <div className="actions">
        <button className="btn" type="button" disabled={busy} onClick={() => void accept()}>
          {t("legal.accept", "Accept")}
        </button>
      </div>
    </FullScreen>
  );
}
