import { useEffect, useRef } from "react";
import { useTranslation } from "react-i18next";
import { ScreenFrame } from "../../components/FullScreen";

export function BrowseScreen() {
  const { t } = useTranslation();
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const top = () => ref.current?.closest(".frame-main")?.scrollTo({ top: 0, behavior: "smooth" });
    window.addEventListener("browse-scroll-top", top);
    return () => window.removeEventListener("browse-scroll-top", top);
  }, []);
  return (
    <div ref={ref}>
      <ScreenFrame title={t("nav.browse", "Browse")}>
        <p className="screen-empty">{t("browse.empty", "No profiles nearby yet.")}</p>
      </ScreenFrame>
    </div>
  );
}
