import { useInfiniteQuery } from "@tanstack/react-query";
import { useState, type FormEvent } from "react";
import { useTranslation } from "react-i18next";
import { ISSUE_DESCRIPTION_MIN, ISSUE_TITLE_MIN, type IssueKind } from "../../api/accountApi";
import { showToast } from "../../app/toasts";
import { FormField } from "../../components/FormField";
import { ScreenFrame } from "../../components/FullScreen";
import { APP_VERSION } from "../../lib/appInfo";
import { readJson, readKey, writeKey } from "../../lib/storage";
import { accountApi } from "../../native/useNativeBridge";
import { logger } from "../../state/logger";
import { useSessionStatus } from "../../state/SessionProvider";
import { SwitchRow } from "./components/SettingRows";

// Reporting a bug or asking for a feature, and the list of reported issues.

const REPORTER_KEY = "issue_form_reporter_details";
const PLATFORMS = ["Email", "Discord", "Telegram", "Signal", "Tovix"] as const;
const STATUSES = ["OPEN", "IN_PROGRESS", "RESOLVED", "CLOSED"] as const;

interface Reporter {
  reporterName?: string;
  reporterContact?: string;
  reporterContactPlatform?: string;
}

export function ReportIssueScreen() {
  const { t } = useTranslation();
  const saved = readJson<Reporter>(REPORTER_KEY, {});
  const [kind, setKind] = useState<IssueKind>("BUG");
  const [title, setTitle] = useState("");
  const [description, setDescription] = useState("");
  const [name, setName] = useState(saved.reporterName ?? "");
  const [contact, setContact] = useState(saved.reporterContact ?? "");
  const [platform, setPlatform] = useState(saved.reporterContactPlatform ?? "Email");
  const [diagnostics, setDiagnostics] = useState(true);
  const [attachLogs, setAttachLogs] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [sentId, setSentId] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const short = title.trim().length < ISSUE_TITLE_MIN || description.trim().length < ISSUE_DESCRIPTION_MIN;

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (short) return;
    setBusy(true);
    setError(null);
    try {
      writeKey(REPORTER_KEY, JSON.stringify({ reporterName: name, reporterContact: contact, reporterContactPlatform: platform }));
      const id = await accountApi().submitIssueReport({
        kind, title, description, name, contact, contactPlatform: platform,
        diagnostics: diagnostics ? { appVersion: APP_VERSION, platform: "linux-desktop", channel: readKey("hotswap-channel") ?? "main" } : null,
        logs: attachLogs ? JSON.stringify(logger.entries()) : null,
      });
      setSentId(id === null ? "" : String(id));
      showToast(t("issues.sent", "Thanks! Your report was sent."));
    } catch (err) {
      setError(err instanceof Error ? err.message : t("issues.submit_failed", "Failed to submit report"));
    } finally {
      setBusy(false);
    }
  };

  if (sentId !== null) {
    return (
      <ScreenFrame title={t("settings.report_issue", "Report an Issue")}>
        <p role="status">{sentId ? t("issues.sent_id", "Your report #{{id}} was sent.", { id: sentId }) : t("issues.sent", "Thanks! Your report was sent.")}</p>
        <button className="btn" type="button" onClick={() => { setSentId(null); setTitle(""); setDescription(""); }}>{t("issues.another", "Report another")}</button>
      </ScreenFrame>
    );
  }
  return (
    <ScreenFrame title={t("settings.report_issue", "Report an Issue")}>
      <form className="form-stack" onSubmit={(e) => void submit(e)}>
        <fieldset className="row">
          <legend>{t("issues.kind", "Kind")}</legend>
          <label><input type="radio" name="kind" checked={kind === "BUG"} onChange={() => setKind("BUG")} />{t("issues.bug", "Bug")}</label>
          <label><input type="radio" name="kind" checked={kind === "FEATURE"} onChange={() => setKind("FEATURE")} />{t("issues.feature", "Feature request")}</label>
        </fieldset>
        <FormField label={t("issues.title", "Title")} error={null}>
          {(p) => <input {...p} aria-label={t("issues.title", "Title")} value={title} onChange={(e) => setTitle(e.target.value)} />}
        </FormField>
        <FormField label={t("issues.description", "Description")} error={null}>
          {(p) => <textarea {...p} aria-label={t("issues.description", "Description")} rows={5} value={description} onChange={(e) => setDescription(e.target.value)} />}
        </FormField>
        {short && (title !== "" || description !== "") && (
          <p className="muted">{t("issues.too_short", "Add a title of at least 3 characters and a description of at least 10.")}</p>
        )}
        <FormField label={t("issues.name", "Your name (optional)")} error={null}>
          {(p) => <input {...p} aria-label={t("issues.name", "Your name (optional)")} value={name} onChange={(e) => setName(e.target.value)} />}
        </FormField>
        <div className="field-row">
          <select aria-label={t("issues.platform", "Contact by")} value={platform} onChange={(e) => setPlatform(e.target.value)}>
            {PLATFORMS.map((p) => <option key={p} value={p}>{p}</option>)}
          </select>
          <input aria-label={t("issues.contact", "Contact (optional)")} placeholder={t("issues.contact", "Contact (optional)")} value={contact} onChange={(e) => setContact(e.target.value)} />
        </div>
        <SwitchRow label={t("issues.diagnostics", "Include app version and platform")} checked={diagnostics} onChange={setDiagnostics} />
        {kind === "BUG" && <SwitchRow label={t("issues.attach_logs", "Attach recent logs")} checked={attachLogs} onChange={setAttachLogs} />}
        {error && <p className="field-error" role="alert">{error}</p>}
        <button className="btn" type="submit" disabled={busy || short}>{t("issues.submit", "Send report")}</button>
      </form>
    </ScreenFrame>
  );
}

export function IssuesScreen() {
  const { t } = useTranslation();
  const { userId } = useSessionStatus();
  const [search, setSearch] = useState("");
  const [status, setStatus] = useState("");
  const [kind, setKind] = useState("");
  const query = useInfiniteQuery({
    queryKey: ["issues", search.trim(), status, kind, userId !== null],
    queryFn: ({ pageParam }) => accountApi().searchIssues({
      search, status: status || undefined, kind: (kind || undefined) as IssueKind | undefined, cursor: pageParam,
    }, userId !== null),
    initialPageParam: null as string | null,
    getNextPageParam: (last) => last.nextCursor,
  });
  const items = query.data?.pages.flatMap((p) => p.items) ?? [];
  const statusText: Record<string, string> = {
    OPEN: t("issues.status_open", "Open"), IN_PROGRESS: t("issues.status_in_progress", "In progress"),
    RESOLVED: t("issues.status_resolved", "Resolved"), CLOSED: t("issues.status_closed", "Closed"),
  };
  return (
    <ScreenFrame title={t("settings.issues", "Issues")}>
      <div className="field-row">
        <input type="search" aria-label={t("issues.search", "Search issues")} placeholder={t("issues.search_hint", "Search, or # and a number")} value={search} onChange={(e) => setSearch(e.target.value)} />
        <select aria-label={t("issues.status", "Status")} value={status} onChange={(e) => setStatus(e.target.value)}>
          <option value="">{t("issues.all_statuses", "Any status")}</option>
          {STATUSES.map((s) => <option key={s} value={s}>{statusText[s]}</option>)}
        </select>
        <select aria-label={t("issues.kind", "Kind")} value={kind} onChange={(e) => setKind(e.target.value)}>
          <option value="">{t("issues.all_kinds", "Any kind")}</option>
          <option value="BUG">{t("issues.bug", "Bug")}</option>
          <option value="FEATURE">{t("issues.feature", "Feature request")}</option>
        </select>
      </div>
      {query.isError && <p className="field-error" role="alert">{t("issues.load_failed", "Failed to load issues.")}</p>}
      {query.isSuccess && items.length === 0 && <p className="screen-empty">{t("issues.none", "No issues found.")}</p>}
      <ul className="list" aria-label={t("settings.issues", "Issues")}>
        {items.map((issue) => (
          <li key={String(issue.id)} className="row">
            <strong>#{String(issue.id)} {String(issue.title ?? "")}</strong>
            <span className="muted"> {statusText[String(issue.status)] ?? String(issue.status ?? "")}</span>
          </li>
        ))}
      </ul>
      {query.hasNextPage && <button className="btn ghost" type="button" disabled={query.isFetchingNextPage} onClick={() => void query.fetchNextPage()}>{t("issues.more", "Load more")}</button>}
    </ScreenFrame>
  );
}
