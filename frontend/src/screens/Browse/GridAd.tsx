import { useQuery } from "@tanstack/react-query";
import { useEffect, useRef, useState, type ReactNode, type RefObject } from "react";
import { useTranslation } from "react-i18next";
import type { Ad } from "../../api/accountApi";
import { openOutside } from "../../app/openOutside";
import { AD_FRAME_SANDBOX, AD_SIZES, adFrameAllowed, adLinkAllowed } from "../../lib/ads";
import { remoteMediaUri } from "../../lib/mediaUrl";
import { isShellPresent } from "../../bridge";
import { accountApi } from "../../native/useNativeBridge";
import { useAdConsent } from "../../state/adConsent";
import { serverConfig } from "../../state/serverConfig";

// One ad slot in the browse grid, while the service switches them on: an
// image ad through the media proxy, or a network ad in a sandboxed frame of
// the media origin; "impression" once it is half in view, "click" on a click.

const AD_STALE_MS = 10 * 60_000;
const impressions = new Set<string>();
let consentClosed = false;

function useImpression(ad: Ad | null, ref: RefObject<HTMLElement | null>) {
  useEffect(() => {
    const element = ref.current;
    if (!ad || !element || impressions.has(ad.id) || typeof IntersectionObserver === "undefined") return;
    const observer = new IntersectionObserver((entries) => {
      if (!entries.some((e) => e.intersectionRatio >= 0.5) || impressions.has(ad.id)) return;
      impressions.add(ad.id);
      void accountApi().sendAdEvent(ad.id, "impression");
      observer.disconnect();
    }, { threshold: 0.5 });
    observer.observe(element);
    return () => observer.disconnect();
  }, [ad, ref]);
}

function AdConsent({ onClose }: { onClose(): void }) {
  const { t } = useTranslation();
  const consent = useAdConsent(false);
  const answer = async (personalized: boolean) => {
    onClose();
    await consent.set(personalized);
  };
  return (
    <div className="row ad-consent" role="dialog" aria-label={t("ads.consent_title", "Personalised ads")}>
      <span>{t("ads.consent_question", "May we pick the ads you see from what you do here?")}</span>
      <button type="button" className="btn" onClick={() => void answer(true)}>{t("ads.consent_yes", "Yes")}</button>
      <button type="button" className="btn ghost" onClick={() => void answer(false)}>{t("ads.consent_no", "No")}</button>
    </div>
  );
}

export function GridAd({ wide }: { wide: boolean }) {
  const { t } = useTranslation();
  const format = wide ? "desktop" : "mobile";
  const slot = useQuery({ queryKey: ["ads", format], queryFn: () => accountApi().getAdSlot(format), staleTime: AD_STALE_MS, retry: false });
  const ref = useRef<HTMLDivElement>(null);
  const [asking, setAsking] = useState(false);
  const ad = slot.data?.ad ?? null;
  useImpression(ad, ref);
  useEffect(() => {
    if (slot.data?.askConsent && !consentClosed) setAsking(true);
  }, [slot.data?.askConsent]);
  const config = serverConfig.get();
  const mediaOrigin = config.mediaBase || config.apiBase.replace(/\/api\/v1\/?$/, "") || null;
  const size = AD_SIZES[format];
  const closeConsent = () => {
    consentClosed = true;
    setAsking(false);
  };
  if (!ad) return asking ? <AdConsent onClose={closeConsent} /> : null;
  const click = () => {
    void accountApi().sendAdEvent(ad.id, "click");
    if (adLinkAllowed(ad.linkUrl)) openOutside(ad.linkUrl!);
  };
  let content: ReactNode = null;
  if (ad.kind === "network") {
    if (!adFrameAllowed(ad.frameUrl, mediaOrigin)) return asking ? <AdConsent onClose={closeConsent} /> : null;
    content = (
      <iframe title={t("ads.label", "Ad")} src={ad.frameUrl} width={size.width} height={size.height} sandbox={AD_FRAME_SANDBOX}
        referrerPolicy="no-referrer" loading="lazy" {...(ad.personalized ? {} : { credentialless: "" })} />
    );
  } else {
    const image = ad.imageUrl && mediaOrigin
      ? remoteMediaUri(ad.imageUrl, "image", { proxied: isShellPresent() && (window as { __QV_MEDIA_PROXY__?: unknown }).__QV_MEDIA_PROXY__ === true, mediaOrigin, gifHosts: [] })
      : null;
    content = (
      <button type="button" className="ad-image" onClick={click} style={{ maxWidth: size.width, height: size.height }}>
        {image && <img src={image} alt="" height={size.height} />}
        <span><strong>{ad.title ?? ""}</strong> {ad.body ?? ""}</span>
      </button>
    );
  }
  return (
    <div ref={ref} className="grid-ad" role="complementary" aria-label={t("ads.label", "Ad")} data-ad={ad.id}>
      {content}
      {asking && <AdConsent onClose={closeConsent} />}
    </div>
  );
}
