import { useEffect, useState, useSyncExternalStore } from "react";
import type { TFunction } from "i18next";
import { useTranslation } from "react-i18next";
import { ScreenFrame } from "../../components/FullScreen";
import { classifyFailure, PROVIDERS, providerInfo, targetLanguage, type ProviderId } from "../../lib/translation";
import { outsideFetch } from "../../native/outsideFetch";
import { testKey } from "../../state/chatTranslation";
import { serverConfig } from "../../state/serverConfig";
import { keyStatus, translationSettings } from "../../state/translationSettings";
import type { TranslatorDeps } from "../../state/translators";

// Settings → Translation: the provider, and the member's key for it, tested
// when saved.

type OutsideProvider = Exclude<ProviderId, "default">;

interface ProviderTexts {
  tagline: string;
  description: string;
  keyLabel: string | null;
}

function providerTexts(t: TFunction, id: ProviderId): ProviderTexts {
  switch (id) {
  case "google":
    return {
      tagline: t("auto_translate.google_tagline", "Fast, literal translation"),
      description: t("auto_translate.google_description", "Fast, literal machine translation. Often misses slang and abbreviations."),
      keyLabel: t("auto_translate.google_key_label", "Google Cloud API key"),
    };
  case "gemini":
    return {
      tagline: t("auto_translate.gemini_tagline", "Understands slang · free tier"),
      description: t("auto_translate.gemini_description", "AI translation that understands gay dating slang, abbreviations and context. Free tier with daily limits."),
      keyLabel: t("auto_translate.gemini_key_label", "Gemini API key"),
    };
  case "openai":
    return {
      tagline: t("auto_translate.openai_tagline", "Understands slang · paid"),
      description: t("auto_translate.openai_description", "AI translation by OpenAI that understands slang, abbreviations and context. Paid per use, a chat message costs a fraction of a cent."),
      keyLabel: t("auto_translate.openai_key_label", "OpenAI API key"),
    };
  case "claude":
    return {
      tagline: t("auto_translate.claude_tagline", "Understands slang · paid"),
      description: t("auto_translate.claude_description", "AI translation by Anthropic that understands slang, abbreviations and context. Paid per use, the most expensive option here."),
      keyLabel: t("auto_translate.claude_key_label", "Anthropic API key"),
    };
  case "default":
    return {
      tagline: t("auto_translate.default_tagline", "Fast, literal translation · limits apply"),
      description: t("auto_translate.default_description", "Fast, literal machine translation. Often misses slang and abbreviations. Limits apply."),
      keyLabel: null,
    };
  }
}

const translatorDeps = (): TranslatorDeps => ({ fetch: outsideFetch, services: () => serverConfig.get().outside });

export function TranslationSettingsScreen() {
  const { t, i18n } = useTranslation();
  const settings = useSyncExternalStore(translationSettings.subscribe, translationSettings.get);
  const [draft, setDraft] = useState("");
  const [busy, setBusy] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const provider = providerInfo(settings.provider);
  const texts = providerTexts(t, provider.id);
  const target = targetLanguage(i18n.language);

  useEffect(() => void translationSettings.load(), []);
  useEffect(() => {
    setDraft("");
    setNotice(null);
  }, [settings.provider]);

  const status = keyStatus(settings, provider.id);
  const badge = { not_set: t("auto_translate.status_not_set", "Not set"), not_working: t("auto_translate.status_not_working", "Not working"), active: t("auto_translate.status_active", "Active") }[status];

  const save = async () => {
    const id = provider.id as OutsideProvider;
    const key = draft.trim();
    setBusy(true);
    setNotice(null);
    try {
      await translationSettings.saveKey(id, key);
      setDraft("");
      if (!key) {
        setNotice(t("auto_translate.key_removed", "API key removed."));
        return;
      }
      try {
        await testKey(translatorDeps(), id, key, target);
        translationSettings.markInvalid(id, false);
        setNotice(t("auto_translate.key_saved", "API key saved."));
      } catch (error) {
        const message = error instanceof Error ? error.message : String(error);
        if (classifyFailure(error) === "key") {
          translationSettings.markInvalid(id, true);
          setNotice(t("auto_translate.key_rejected", "Saved, but {{provider}} rejected this key: {{message}}", { provider: provider.label, message }));
        } else {
          translationSettings.markInvalid(id, false);
          setNotice(t("auto_translate.key_unchecked", "Saved, but the key couldn't be checked: {{message}}", { message }));
        }
      }
    } catch (error) {
      setNotice(t("auto_translate.key_store_failed", "The key couldn't be saved: {{message}}", { message: error instanceof Error ? error.message : String(error) }));
    } finally {
      setBusy(false);
    }
  };

  const test = async () => {
    const id = provider.id as OutsideProvider;
    const key = draft.trim() || settings.keys[id];
    if (!key) return;
    setBusy(true);
    setNotice(null);
    try {
      const translation = await testKey(translatorDeps(), id, key, target);
      if (key === settings.keys[id]) translationSettings.markInvalid(id, false);
      setNotice(t("auto_translate.test_success", "Key works: \u201c{{translation}}\u201d", { translation }));
    } catch (error) {
      if (key === settings.keys[id] && classifyFailure(error) === "key") translationSettings.markInvalid(id, true);
      setNotice(t("auto_translate.test_failed", "Translation failed: {{message}}", { message: error instanceof Error ? error.message : String(error) }));
    } finally {
      setBusy(false);
    }
  };

  return (
    <ScreenFrame title={t("settings.translation", "Translation")}>
      <fieldset className="list">
        <legend>{t("auto_translate.provider", "Provider")}</legend>
        {PROVIDERS.map((p) => (
          <label key={p.id} className="row">
            <input type="radio" name="translation-provider" value={p.id} checked={settings.provider === p.id}
              onChange={() => translationSettings.setProvider(p.id)} />
            <span>
              <strong>{p.label}</strong>{" "}
              <span className="inbox-meta">{providerTexts(t, p.id).tagline}</span>
            </span>
          </label>
        ))}
      </fieldset>
      <p>{texts.description}</p>
      {texts.keyLabel && (
        <div className="list">
          <p className="row">
            <span>{texts.keyLabel}</span>
            <span className="badge" data-status={status}>{badge}</span>
          </p>
          <p className="inbox-meta">{t("auto_translate.key_help", "Used for all chat translations. One key for the whole app, stored only on this device.")}</p>
          {status === "not_working" && (
            <p role="alert" className="error">{t("auto_translate.key_invalid", "This key doesn't work. Translate options in chats are hidden until it's fixed.")}</p>
          )}
          <form className="row" onSubmit={(e) => { e.preventDefault(); void save(); }}>
            <input className="field" type="password" autoComplete="off" spellCheck={false} value={draft}
              aria-label={texts.keyLabel}
              placeholder={settings.keys[provider.id] ? "••••••••" : ""} onChange={(e) => setDraft(e.target.value)} />
            <button type="submit" className="btn" disabled={busy}>{t("auto_translate.save_key", "Save")}</button>
            <button type="button" className="btn" disabled={busy || (!draft.trim() && !settings.keys[provider.id])} onClick={() => void test()}>
              {t("auto_translate.test_key", "Test key")}
            </button>
          </form>
          {notice && <p role="status">{notice}</p>}
        </div>
      )}
    </ScreenFrame>
  );
}
