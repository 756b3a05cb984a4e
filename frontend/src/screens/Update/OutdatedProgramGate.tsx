import { useEffect, useState, useSyncExternalStore, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { openOutside } from "../../app/openOutside";
import { FullScreen } from "../../components/FullScreen";
import { CODE_HOST_NAME, CODE_HOST_REPOSITORY, CODE_HOST_WEB_ORIGIN } from "../../lib/appInfo";
import { buildsDiffer, commitPageUrl, comparePageUrl, releasePageUrl, releasesNewerThan, type Changes } from "../../lib/releases";
import { formatDateTime } from "../../lib/timeFormat";
import { logger } from "../../state/logger";
import { dismissOutdatedScreen, loadChanges, outdatedScreen, updateHostOrigin, type OutdatedScreen } from "../../state/programUpdate";

// In front of everything inside it while the program is older than its
// latest release: a bundle update cannot help, a new program is needed.

export function OutdatedProgramGate({ children }: { children: ReactNode }) {
  const open = useSyncExternalStore(outdatedScreen.subscribe, outdatedScreen.get);
  return open ? <OutdatedProgramScreen screen={open} /> : <>{children}</>;
}

type ChangesState = { phase: "loading" } | { phase: "failed" } | { phase: "loaded"; changes: Changes };

/** The commits between the running program's build and the latest release's, newest first. */
function ChangesList({ from, to }: { from: string; to: string }) {
  const { t, i18n } = useTranslation();
  const [state, setState] = useState<ChangesState>({ phase: "loading" });
  useEffect(() => {
    const abort = new AbortController();
    loadChanges(from, to, abort.signal).then(
      (changes) => setState({ phase: "loaded", changes }),
      (error) => {
        if (abort.signal.aborted) return;
        logger.warn("[hotswap] commit list failed:", error);
        setState({ phase: "failed" });
      },
    );
    return () => abort.abort();
  }, [from, to]);
  const forge = CODE_HOST_NAME;
  const openComparison = (
    <button className="btn secondary" type="button" onClick={() => openOutside(comparePageUrl(CODE_HOST_WEB_ORIGIN, CODE_HOST_REPOSITORY, from, to))}>
      {t("update.program.open_on", "Open on {{forge}}", { forge })}
    </button>
  );
  if (state.phase === "loading") return <p role="status">{t("update.program.changes_loading", "Loading changes…")}</p>;
  if (state.phase === "failed") {
    return (
      <div className="update-changes">
        <p role="alert">{t("update.program.changes_failed", "The changes couldn't be loaded. You can still see them on {{forge}}.", { forge })}</p>
        {openComparison}
      </div>
    );
  }
  const { commits, more } = state.changes;
  return (
    <div className="update-changes">
      {commits.length === 0
        ? <p>{t("update.program.no_changes", "No new commits between these builds.")}</p>
        : (
          <ul className="list update-commits" aria-label={t("update.program.changes", "Changes")}>
            {commits.map((commit) => (
              <li key={commit.sha}>
                <button className="row" type="button" data-sha={commit.sha}
                  onClick={() => openOutside(commitPageUrl(CODE_HOST_WEB_ORIGIN, CODE_HOST_REPOSITORY, commit.sha))}>
                  <span>
                    {commit.title}
                    <small>
                      {[commit.sha.slice(0, 7), commit.author, commit.date === null ? null : formatDateTime(commit.date, i18n.language, { dateStyle: "medium" })]
                        .filter(Boolean).join(" · ")}
                    </small>
                  </span>
                </button>
              </li>
            ))}
          </ul>
        )}
      {more > 0 && <p className="muted">{t("update.program.more_changes", "{{count}} more on {{forge}}", { count: more, forge })}</p>}
      {openComparison}
    </div>
  );
}

/** The screen itself; the outdated-client gate opens it in its own place. */
export function OutdatedProgramScreen({ screen }: { screen: OutdatedScreen }) {
  const { t, i18n } = useTranslation();
  const { info, program, manual } = screen;
  const latest = info.latest;
  const installed = info.releases.find((r) => r.version === program.version);
  const newer = releasesNewerThan(info, program.version);
  const [showChanges, setShowChanges] = useState(false);
  const changesKnown = latest !== null && buildsDiffer(program.commit, latest.commit);
  const when = (ms: number | null) => (ms === null ? null : formatDateTime(ms, i18n.language, { dateStyle: "medium" }));
  return (
    <FullScreen icon="⬆" title={t("update.program.title", "Update Available")} onClose={dismissOutdatedScreen}>
      <p>
        {manual
          ? t("update.program.ready", "A new version of the app is ready to install.")
          : t("update.program.body", "This version no longer receives over-the-air updates. Install the latest one to keep getting new features and fixes.")}
      </p>
      <dl className="info-rows">
        <dt>{t("update.program.installed", "Installed")}</dt>
        <dd>
          {program.version}
          {installed?.publishedAt != null && <span className="muted"> · {t("update.program.released", "Released {{time}}", { time: when(installed.publishedAt) })}</span>}
        </dd>
        {latest && (
          <>
            <dt>{t("update.program.latest", "Latest")}</dt>
            <dd>
              {latest.version}
              {latest.publishedAt !== null && <span className="muted"> · {t("update.program.released", "Released {{time}}", { time: when(latest.publishedAt) })}</span>}
              {newer > 1 && <span className="muted"> · {t("update.program.newer", "{{count}} releases newer", { count: newer, defaultValue_one: "{{count}} release newer" })}</span>}
            </dd>
          </>
        )}
      </dl>
      {changesKnown && showChanges && <ChangesList from={program.commit!} to={latest!.commit!} />}
      <div className="actions">
        {latest && (
          <button className="btn" type="button" onClick={() => openOutside(releasePageUrl(latest, updateHostOrigin(), [CODE_HOST_WEB_ORIGIN]))}>
            {t("update.program.get", "Get {{version}}", { version: latest.version })}
          </button>
        )}
        {changesKnown && !showChanges && (
          <button className="btn secondary" type="button" onClick={() => setShowChanges(true)}>
            {t("update.program.see_changes", "See what's changed")}
          </button>
        )}
        <button className="btn ghost" type="button" onClick={dismissOutdatedScreen}>
          {t("update.later", "Later")}
        </button>
      </div>
    </FullScreen>
  );
}
