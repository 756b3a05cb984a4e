import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useState, type FormEvent } from "react";
import { useTranslation } from "react-i18next";
import { Link, useNavigate } from "react-router";
import type { DataExport, Invite } from "../../api/accountApi";
import { queryKeys, useMeQuery } from "../../api/queries";
import { showToast } from "../../app/toasts";
import { FormField } from "../../components/FormField";
import { ScreenFrame } from "../../components/FullScreen";
import { humanMessage } from "../../lib/errors";
import { formatDateTime } from "../../lib/timeFormat";
import { accountApi, nativeBridge } from "../../native/useNativeBridge";
import { useAssignmentOn } from "../../state/assignments";
import { logger } from "../../state/logger";
import { useSession, useSessionStatus } from "../../state/SessionProvider";

// The account: its e-mail address and how to change it, the password, the
// member's invites, the data export and deleting the account.

export const EXPORT_POLL_MS = 5_000;

const errorText = (error: unknown, fallback: string) => (error instanceof Error && error.message ? error.message : fallback);

/** One step of a form at a time: busy while it runs, its failure's text after. */
function useStep(fallback: string) {
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const run = async (work: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    try {
      await work();
    } catch (e) {
      setError(errorText(e, fallback));
    } finally {
      setBusy(false);
    }
  };
  return { error, setError, busy, run };
}

function EmailChange({ current, onChanged }: { current: string; onChanged(email: string): void }) {
  const { t } = useTranslation();
  const [step, setStep] = useState<"idle" | "request" | "code">("idle");
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [code, setCode] = useState("");
  const { error, setError, busy, run } = useStep(t("common.try_again_failed", "That didn't work. Please try again."));
  const request = (e: FormEvent) => {
    e.preventDefault();
    void run(async () => {
      await accountApi().changeEmail(email, password);
      setPassword("");
      setStep("code");
    });
  };
  const confirm = (e: FormEvent) => {
    e.preventDefault();
    void run(async () => {
      const changed = (await accountApi().confirmEmailChange(code)) || email.trim();
      // The saved session signs in with the address, so it follows the change.
      await nativeBridge().callMethod("set_session_email", { email: changed }).catch((err) => logger.warn("[account] set_session_email failed", err));
      showToast(t("account.email_changed", "Your e-mail address is now {{email}}.", { email: changed }));
      setStep("idle");
      setCode("");
      onChanged(changed);
    });
  };

  if (step === "idle") {
    return <button className="row" type="button" onClick={() => setStep("request")}>{t("account.change_email", "Change e-mail address")}</button>;
  }
  if (step === "request") {
    return (
      <form className="form-stack" onSubmit={request} aria-label={t("account.change_email", "Change e-mail address")}>
        <FormField label={t("account.new_email", "New e-mail address")} error={null}>
          {(p) => <input {...p} aria-label={t("account.new_email", "New e-mail address")} type="email" value={email} onChange={(e) => setEmail(e.target.value)} autoComplete="email" />}
        </FormField>
        <FormField label={t("account.current_password", "Current password")} error={error}>
          {(p) => <input {...p} aria-label={t("account.current_password", "Current password")} type="password" value={password} onChange={(e) => setPassword(e.target.value)} autoComplete="current-password" />}
        </FormField>
        <div className="field-row">
          <button className="btn" type="submit" disabled={busy || email.trim() === "" || email.trim() === current || password === ""}>
            {t("account.send_code", "Send code")}
          </button>
          <button className="btn ghost" type="button" onClick={() => { setStep("idle"); setError(null); }}>{t("common.cancel", "Cancel")}</button>
        </div>
      </form>
    );
  }
  return (
    <form className="form-stack" onSubmit={confirm} aria-label={t("account.confirm_email", "Confirm the new address")}>
      <p className="muted">{t("account.code_sent", "We sent a code to {{email}}.", { email: email.trim() })}</p>
      <FormField label={t("account.code", "Code")} error={error}>
        {(p) => <input {...p} aria-label={t("account.code", "Code")} inputMode="numeric" value={code} onChange={(e) => setCode(e.target.value)} autoComplete="one-time-code" />}
      </FormField>
      <div className="field-row">
        <button className="btn" type="submit" disabled={busy || code.trim() === ""}>{t("account.confirm", "Confirm")}</button>
        <button className="btn ghost" type="button" onClick={() => { setStep("idle"); setError(null); }}>{t("common.cancel", "Cancel")}</button>
      </div>
    </form>
  );
}

function PasswordChange() {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const [current, setCurrent] = useState("");
  const [next, setNext] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  if (!open) return <button className="row" type="button" onClick={() => setOpen(true)}>{t("account.change_password", "Change password")}</button>;
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      await nativeBridge().callMethod("change_password", { currentPassword: current, newPassword: next });
      showToast(t("account.password_changed", "Your password was changed."));
      setOpen(false);
      setCurrent("");
      setNext("");
    } catch (err) {
      setError(humanMessage(nativeBridge().asAppError(err) ?? err, t("account.password_failed", "Couldn't change the password.")));
    } finally {
      setBusy(false);
    }
  };
  return (
    <form className="form-stack" onSubmit={(e) => void submit(e)} aria-label={t("account.change_password", "Change password")}>
      <FormField label={t("account.current_password", "Current password")} error={null}>
        {(p) => <input {...p} aria-label={t("account.current_password", "Current password")} type="password" value={current} onChange={(e) => setCurrent(e.target.value)} autoComplete="current-password" />}
      </FormField>
      <FormField label={t("account.new_password", "New password")} error={error}>
        {(p) => <input {...p} aria-label={t("account.new_password", "New password")} type="password" value={next} onChange={(e) => setNext(e.target.value)} autoComplete="new-password" />}
      </FormField>
      <div className="field-row">
        <button className="btn" type="submit" disabled={busy || current === "" || next === ""}>{t("common.save", "Save")}</button>
        <button className="btn ghost" type="button" onClick={() => setOpen(false)}>{t("common.cancel", "Cancel")}</button>
      </div>
    </form>
  );
}

function DataExportSection() {
  const { t, i18n } = useTranslation();
  const [state, setState] = useState<DataExport | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    let live = true;
    accountApi().getDataExport().then((s) => live && setState(s), (e) => live && setError(errorText(e, "")));
    return () => void (live = false);
  }, []);
  // While the archive is being made, ask again every few seconds.
  useEffect(() => {
    if (state?.state !== "pending") return;
    const timer = setInterval(() => {
      accountApi().getDataExport().then(setState, (e) => logger.warn("[account] polling the data export failed", e));
    }, EXPORT_POLL_MS);
    return () => clearInterval(timer);
  }, [state?.state]);

  const act = async (work: () => Promise<DataExport | void>) => {
    setBusy(true);
    setError(null);
    try {
      const next = await work();
      setState(next ?? { state: "none", validHours: 72, expiresAt: null, password: null });
    } catch (e) {
      setError(errorText(e, t("common.try_again_failed", "That didn't work. Please try again.")));
    } finally {
      setBusy(false);
    }
  };
  return (
    <section className="list" aria-label={t("account.export_title", "Your data")} data-export-state={state?.state ?? "loading"}>
      <h2>{t("account.export_title", "Your data")}</h2>
      {state?.state === "none" && (
        <>
          <p className="muted">{t("account.export_hint", "Get a copy of everything the service keeps about you. The archive stays available for {{hours}} hours.", { hours: state.validHours })}</p>
          <button className="row" type="button" disabled={busy} onClick={() => void act(() => accountApi().requestDataExport())}>{t("account.export_request", "Request my data")}</button>
        </>
      )}
      {state?.state === "pending" && <p role="status">{t("account.export_pending", "Your archive is being prepared…")}</p>}
      {state?.state === "ready" && (
        <>
          <p role="status">{t("account.export_ready", "Your archive is ready. We sent it to your e-mail address.")}</p>
          {state.password && <p>{t("account.export_password", "Archive password: {{password}}", { password: state.password })}</p>}
          {state.expiresAt !== null && (
            <p className="muted">{t("account.export_expires", "Available until {{time}}", { time: formatDateTime(new Date(state.expiresAt).getTime(), i18n.language) })}</p>
          )}
          <button className="row" type="button" disabled={busy} onClick={() => void act(async () => { await accountApi().deleteDataExport(); })}>
            {t("account.export_delete", "Delete the archive")}
          </button>
        </>
      )}
      {error && <p className="field-error" role="alert">{error}</p>}
    </section>
  );
}

function InvitesSection() {
  const { t, i18n } = useTranslation();
  const [invites, setInvites] = useState<{ items: Invite[]; remaining: number | null } | null>(null);
  const [created, setCreated] = useState<string | null>(null);
  const { error, busy, run } = useStep(t("common.try_again_failed", "That didn't work. Please try again."));
  const reload = () => accountApi().getInvites().then(setInvites, (e) => logger.warn("[account] loading the invites failed", e));
  useEffect(() => void reload(), []);

  const create = () => run(async () => {
    setCreated(await accountApi().createInvite());
    await reload();
  });
  const withdraw = (code: string) => run(async () => {
    await accountApi().withdrawInvite(code);
    if (created === code) setCreated(null);
    await reload();
  });
  return (
    <section className="list" aria-label={t("account.invites_title", "Invites")}>
      <h2>{t("account.invites_title", "Invites")}</h2>
      {invites?.remaining !== null && invites?.remaining !== undefined && (
        <p className="muted" role="status">{t("account.invites_left", "{{count}} invites left", { count: invites.remaining, defaultValue_one: "{{count}} invite left" })}</p>
      )}
      <button className="row" type="button" disabled={busy || invites?.remaining === 0} onClick={() => void create()}>
        {t("account.invite_create", "Create an invite")}
      </button>
      {created && <p role="status">{t("account.invite_created", "Your invite code: {{code}}", { code: created })}</p>}
      {invites && invites.items.length > 0 && (
        <ul className="list" aria-label={t("account.invites_list", "Your invites")}>
          {invites.items.map((invite) => (
            <li key={invite.code} className="row" data-invite={invite.code}>
              <span>
                <strong>{invite.code}</strong>{" "}
                <span className="muted">
                  {invite.used ? t("account.invite_used", "Used") : t("account.invite_open", "Not used yet")}
                  {invite.createdAt !== null && ` · ${formatDateTime(new Date(invite.createdAt).getTime(), i18n.language)}`}
                </span>
              </span>
              {!invite.used && (
                <button className="btn ghost" type="button" disabled={busy} onClick={() => void withdraw(invite.code)}>
                  {t("account.invite_withdraw", "Withdraw")}
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
      {error && <p className="field-error" role="alert">{error}</p>}
    </section>
  );
}

function AccountDeletion() {
  const { t } = useTranslation();
  const session = useSession();
  const navigate = useNavigate();
  const [step, setStep] = useState<"idle" | "confirm" | "code">("idle");
  const [code, setCode] = useState("");
  const { error, busy, run } = useStep(t("account.delete_failed", "Couldn't delete the account. Please try again."));
  const remove = () => run(async () => {
    await accountApi().deleteOwnAccount(code);
    showToast(t("account.deleted", "Your account was deleted."));
    await session.logout().catch(() => undefined);
    navigate("/auth/sign-in", { replace: true });
  });

  return (
    <section className="list" aria-label={t("account.delete_title", "Delete account")}>
      <h2>{t("account.delete_title", "Delete account")}</h2>
      {step === "idle" && <button className="row danger" type="button" onClick={() => setStep("confirm")}>{t("account.delete", "Delete my account")}</button>}
      {step === "confirm" && (
        <div className="row" role="alertdialog" aria-label={t("account.delete_question", "Delete your account for good?")}>
          <span>{t("account.delete_question", "Delete your account for good?")} {t("account.delete_code_hint", "We'll e-mail you a code to confirm.")}</span>
          <button className="btn" type="button" disabled={busy} onClick={() => void run(async () => { await accountApi().requestAccountDeletionCode(); setStep("code"); })}>
            {t("account.delete_send_code", "Send the code")}
          </button>
          <button className="btn ghost" type="button" onClick={() => setStep("idle")}>{t("common.cancel", "Cancel")}</button>
        </div>
      )}
      {step === "code" && (
        <form className="form-stack" onSubmit={(e) => { e.preventDefault(); void remove(); }}>
          <FormField label={t("account.delete_code", "Deletion code")} error={null}>
            {(p) => <input {...p} aria-label={t("account.delete_code", "Deletion code")} inputMode="numeric" value={code} onChange={(e) => setCode(e.target.value)} />}
          </FormField>
          <div className="field-row">
            <button className="btn danger" type="submit" disabled={busy || code.trim() === ""}>{t("account.delete_confirm", "Delete for good")}</button>
            <button className="btn ghost" type="button" onClick={() => { setStep("idle"); setCode(""); }}>{t("common.cancel", "Cancel")}</button>
          </div>
        </form>
      )}
      {error && <p className="field-error" role="alert">{error}</p>}
    </section>
  );
}

export function AccountSettingsScreen() {
  const { t } = useTranslation();
  const { userId } = useSessionStatus();
  const me = useMeQuery(userId);
  const client = useQueryClient();
  const email = typeof me.data?.email === "string" ? me.data.email : "";
  const invitesOn = useAssignmentOn("user-invites");
  const verificationOn = useAssignmentOn("profile-verification");
  return (
    <ScreenFrame title={t("settings.account", "Account")}>
      <section className="list" aria-label={t("account.email_title", "E-mail address")}>
        <div className="row">
          <span>
            <strong>{t("account.email_title", "E-mail address")}</strong>{" "}
            <span className="muted" data-testid="account-email">{email}</span>
          </span>
        </div>
        <EmailChange current={email} onChanged={(changed) => client.setQueryData(queryKeys.me(userId ?? ""), { ...(me.data ?? {}), email: changed })} />
        <PasswordChange />
      </section>
      {invitesOn && <InvitesSection />}
      {verificationOn && (
        <nav className="list" aria-label={t("verification.title", "Photo verification")}>
          <Link className="row" to="/settings/account/verification">{t("verification.title", "Photo verification")}</Link>
        </nav>
      )}
      <DataExportSection />
      <AccountDeletion />
    </ScreenFrame>
  );
}
