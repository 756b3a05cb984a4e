import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Link } from "react-router";
import type { PhotoVerification, VerificationPose } from "../../api/mediaApi";
import { APP_NAME } from "../../app/i18n";
import { showToast } from "../../app/toasts";
import { ScreenFrame } from "../../components/FullScreen";
import { ApiProblem } from "../../lib/errors";
import { canvasBlob } from "../../lib/media/canvas";
import { EDIT_QUALITY } from "../../lib/media/photoEdit";
import { mediaApi } from "../../native/useNativeBridge";
import { logger } from "../../state/logger";
import { useSessionStatus } from "../../state/SessionProvider";
import { isPicture, sendVerificationSelfieFile } from "../Media/sendMedia";

// Photo verification: the member imitates a pose in a selfie, from the
// camera or a file, which the service compares with the profile's photos.
// The selfie is sanitised like every photo before it is sent.

export const photoVerificationKey = (user: string) => ["photo-verification", user] as const;

const STATE_TEXT: Record<string, { key: string; text: string }> = {
  none: { key: "verification.state_none", text: "Your photos aren't verified yet." },
  pending: { key: "verification.state_pending", text: "Your selfie is being checked." },
  verified: { key: "verification.state_verified", text: "Your photos are verified." },
  rejected: { key: "verification.state_rejected", text: "The last check didn't pass. You can try again." },
};
const CAN_SEND = new Set(["none", "rejected"]);

type Problem = { kind: "photo" | "face" } | { kind: "text"; text: string };

function cameraError(error: unknown, t: (key: string, text: string) => string): string {
  const name = (error as { name?: string })?.name;
  if (name === "NotFoundError" || name === "OverconstrainedError") return t("verification.no_camera", "No camera found.");
  if (name === "NotAllowedError" || name === "SecurityError") return t("verification.camera_denied", "Camera access denied.");
  return t("verification.camera_failed", "Could not access the camera.");
}

/** The camera's live picture and a button that takes the selfie from it. */
function Camera({ onTaken, onError }: { onTaken(file: File): void; onError(text: string): void }) {
  const { t } = useTranslation();
  const video = useRef<HTMLVideoElement>(null);
  const [ready, setReady] = useState(false);
  const stream = useRef<MediaStream | null>(null);

  useEffect(() => {
    let live = true;
    navigator.mediaDevices.getUserMedia({ video: { facingMode: "user" }, audio: false }).then((s) => {
      if (!live) return s.getTracks().forEach((track) => track.stop());
      stream.current = s;
      if (video.current) video.current.srcObject = s;
    }, (error: unknown) => {
      logger.warn("[verification] no camera", error);
      if (live) onError(cameraError(error, t));
    });
    return () => {
      live = false;
      stream.current?.getTracks().forEach((track) => track.stop());
      stream.current = null;
    };
    // The camera opens once per showing; a new callback does not open it again.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const take = async () => {
    const element = video.current;
    if (!element || element.videoWidth === 0) return;
    const canvas = document.createElement("canvas");
    canvas.width = element.videoWidth;
    canvas.height = element.videoHeight;
    canvas.getContext("2d")?.drawImage(element, 0, 0);
    const blob = await canvasBlob(canvas, "image/jpeg", EDIT_QUALITY);
    if (!blob) return onError(t("verification.camera_failed", "Could not access the camera."));
    onTaken(new File([blob], "selfie.jpg", { type: blob.type || "image/jpeg", lastModified: Date.now() }));
  };

  return (
    <div className="verification-camera">
      <video ref={video} className="verification-video" autoPlay muted playsInline onLoadedMetadata={() => setReady(true)} />
      <button type="button" className="btn primary" disabled={!ready} onClick={() => void take()}>{t("verification.take", "Take selfie")}</button>
    </div>
  );
}

export function VerificationScreen() {
  const { t } = useTranslation();
  const { userId } = useSessionStatus();
  const user = userId ?? "";
  const client = useQueryClient();
  const status = useQuery({ queryKey: photoVerificationKey(user), queryFn: () => mediaApi().getPhotoVerification(), enabled: user !== "" });
  const [pose, setPose] = useState<VerificationPose | null>(null);
  const [camera, setCamera] = useState(false);
  const [selfie, setSelfie] = useState<File | null>(null);
  const [preview, setPreview] = useState<string | null>(null);
  const [consent, setConsent] = useState(false);
  const [percent, setPercent] = useState<number | null>(null);
  const [problem, setProblem] = useState<Problem | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    if (!selfie) return setPreview(null);
    const url = URL.createObjectURL(selfie);
    setPreview(url);
    return () => URL.revokeObjectURL(url);
  }, [selfie]);

  const fail = (error: unknown) => setProblem({ kind: "text", text: error instanceof Error ? error.message : String(error) });

  const start = async () => {
    setBusy(true);
    setProblem(null);
    try {
      setPose(await mediaApi().getVerificationPose());
    } catch (error) {
      fail(error);
    } finally {
      setBusy(false);
    }
  };

  const taken = (file: File) => {
    setCamera(false);
    setProblem(null);
    if (!isPicture(file)) return setProblem({ kind: "text", text: t("drawer.choose_photo", "Please choose a photo.") });
    setSelfie(file);
  };

  const send = async () => {
    if (!selfie) return;
    setBusy(true);
    setProblem(null);
    setPercent(0);
    const show = (p: number) => setPercent((before) => Math.max(before ?? 0, Math.round(p)));
    try {
      const state = await sendVerificationSelfieFile(selfie, { report: (p) => show(p.percent), fraction: (f) => show(95 * f) });
      setPercent(100);
      client.setQueryData<PhotoVerification>(photoVerificationKey(user), { ...(status.data ?? {}), state: state ?? "pending" });
      setSelfie(null);
      setPose(null);
      setConsent(false);
      showToast(t("verification.sent", "Selfie sent. It's checked shortly."));
    } catch (error) {
      logger.warn("[verification] the selfie was not taken", error);
      if (error instanceof ApiProblem && error.code === "profile_photo_required") {
        setProblem({ kind: error.problem.reason === "face" ? "face" : "photo" });
      } else if (error instanceof ApiProblem && error.code === "rate_limited") {
        setProblem({ kind: "text", text: t("verification.rate_limited", "You've tried a few times today. Please try again tomorrow.") });
      } else if (error instanceof ApiProblem && error.code === "conflict") {
        // The check moved on elsewhere: what it is now says more than an error.
        setSelfie(null);
        setPose(null);
        void client.invalidateQueries({ queryKey: photoVerificationKey(user) });
      } else {
        fail(error);
      }
    } finally {
      setBusy(false);
      setPercent(null);
    }
  };

  const withdraw = async () => {
    setBusy(true);
    try {
      await mediaApi().withdrawPhotoVerification();
    } catch (error) {
      fail(error);
    } finally {
      setBusy(false);
      void client.invalidateQueries({ queryKey: photoVerificationKey(user) });
    }
  };

  const state = status.data?.state ?? null;
  const stateText = state ? (STATE_TEXT[state] ? t(STATE_TEXT[state].key, STATE_TEXT[state].text) : state) : null;

  return (
    <ScreenFrame title={t("verification.title", "Photo verification")} className="verification">
      <section className="list" aria-label={t("verification.status", "Status")}>
        {status.isPending && <p aria-live="polite">{t("common.loading", "Loading…")}</p>}
        {status.error && <p className="field-error" role="alert">{status.error.message}</p>}
        {stateText && <p className="row" data-state={state}>{stateText}</p>}
        {state && !CAN_SEND.has(state) && (
          <button type="button" className="row danger" disabled={busy} onClick={() => void withdraw()}>{t("verification.withdraw", "Withdraw verification")}</button>
        )}
      </section>

      {state && CAN_SEND.has(state) && !pose && (
        <section className="list">
          <p>{t("verification.intro", "Take a selfie that imitates a pose. It is compared with your profile photos and not shown to anyone.")}</p>
          <button type="button" className="btn primary" disabled={busy} onClick={() => void start()}>{t("verification.start", "Start")}</button>
        </section>
      )}

      {pose && (
        <section className="list" aria-label={t("verification.pose", "Your pose")}>
          <p className="verification-pose"><strong>{t("verification.pose", "Your pose")}:</strong> {pose.description ?? pose.id ?? ""}</p>
          {!selfie && !camera && (
            <div className="actions">
              <button type="button" className="btn primary" onClick={() => { setProblem(null); setCamera(true); }}>{t("verification.use_camera", "Use the camera")}</button>
              <label className="btn">
                {t("verification.choose_file", "Choose a photo")}
                <input type="file" accept="image/*" hidden aria-label={t("verification.choose_file", "Choose a photo")}
                  onChange={(e) => { const file = e.target.files?.[0]; e.target.value = ""; if (file) taken(file); }} />
              </label>
            </div>
          )}
          {camera && <Camera onTaken={taken} onError={(text) => { setCamera(false); setProblem({ kind: "text", text }); }} />}
          {selfie && (
            <>
              {preview && <img className="verification-selfie" src={preview} alt={t("verification.selfie", "Your selfie")} />}
              <label className="row">
                <input type="checkbox" checked={consent} onChange={(e) => setConsent(e.target.checked)} />
                {t("verification.consent", "I agree that {{appName}} compares this selfie with my profile photos to verify them.", { appName: APP_NAME })}
              </label>
              {percent !== null && (
                <progress max={100} value={percent} aria-label={t("verification.uploading", "Uploading {{percent}} %", { percent })} />
              )}
              <div className="actions">
                <button type="button" className="btn" disabled={busy} onClick={() => setSelfie(null)}>{t("verification.again", "Take another")}</button>
                <button type="button" className="btn primary" disabled={busy || !consent} onClick={() => void send()}>{t("verification.send", "Send selfie")}</button>
              </div>
            </>
          )}
        </section>
      )}

      {problem && (
        <div className="field-error" role="alert">
          {problem.kind === "text" ? problem.text : (
            <>
              {problem.kind === "face"
                ? t("verification.face_photo_required", "Add a profile photo that shows your face first, then take the selfie.")
                : t("verification.photo_required", "Add a profile photo first, then take the selfie.")}{" "}
              <Link to="/settings/profile-media">{t("verification.add_photo", "Add a profile photo")}</Link>
            </>
          )}
        </div>
      )}
    </ScreenFrame>
  );
}
