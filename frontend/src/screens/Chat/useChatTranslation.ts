import { useEffect, useMemo, useReducer, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import { translate } from "../../app/i18n";
import { showToast } from "../../app/toasts";
import type { ChatMessage } from "../../data/chatRecords";
import { messages } from "../../data/stores";
import { targetLanguage } from "../../lib/translation";
import { outsideFetch } from "../../native/outsideFetch";
import { chatApi } from "../../native/useNativeBridge";
import { autoTranslate } from "../../state/autoTranslate";
import { candidatesOf, ChatTranslationView, type Candidate, type Shown } from "../../state/chatTranslation";
import { serverConfig } from "../../state/serverConfig";
import { translationAvailable, translationSettings } from "../../state/translationSettings";

// Translation in the open conversation: the per-chat switch, the automatic
// queue while it is on, and "Translate" on one message.

export function useChatTranslation(conversationId: string, list: readonly ChatMessage[], isOwn: (senderId: string) => boolean) {
  const { i18n } = useTranslation();
  const target = targetLanguage(i18n.language);
  const settings = useSyncExternalStore(translationSettings.subscribe, translationSettings.get);
  const switches = useSyncExternalStore(autoTranslate.subscribe, autoTranslate.get);
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  const available = translationAvailable(settings);
  const enabled = switches.enabledConversations[conversationId] === true;

  const view = useMemo(() => new ChatTranslationView(conversationId, target, {
    translators: { fetch: outsideFetch, services: () => serverConfig.get().outside },
    translateChatMessage: (id, language) => chatApi().translateChatMessage(id, language),
    store: messages(),
    settings: translationSettings.get,
    markInvalid: (provider, invalid) => translationSettings.markInvalid(provider, invalid),
    toast: (text) => showToast(text),
    t: translate,
  }), [conversationId, target]);

  const [stored, setStored] = useReducer(() => true, false);
  useEffect(() => {
    const stop = view.subscribe(rerender);
    void view.loadStored().then(setStored);
    return () => {
      stop();
      view.close();
    };
  }, [view]);

  const candidates = useMemo(() => candidatesOf(list, isOwn), [list, isOwn]);
  useEffect(() => {
    if (stored && available && enabled) void view.autoTranslate(candidates);
  }, [view, stored, available, enabled, candidates]);

  const candidateOf = (message: ChatMessage): Candidate | null => candidates.find((c) => c.messageId === message.id) ?? null;

  return {
    available,
    enabled,
    toggle: async () => {
      const on = await autoTranslate.toggle(conversationId);
      showToast(on ? translate("auto_translate.chat_on", "Auto-translate turned on for this chat.")
        : translate("auto_translate.chat_off", "Auto-translate turned off for this chat."));
    },
    /** Offered on messages translation applies to, while the provider works. */
    canTranslate: (message: ChatMessage) => available && candidateOf(message) !== null,
    translateOne: (message: ChatMessage) => {
      const candidate = candidateOf(message);
      if (candidate) void view.translateOne(candidate);
    },
    shownFor: (message: ChatMessage): Shown | null => {
      const candidate = candidateOf(message);
      if (!candidate) return null;
      return view.shown.get(message.id) ?? (enabled && available ? view.autoShown(candidate) : null);
    },
  };
}
