import type { ChatApi } from "../api/chatApi";
import type { ServiceApi } from "../api/serviceApi";
import type { AutomationRule } from "../lib/automationRules";
import { autoTranslate, settingsTableStorage } from "../state/autoTranslate";
import { automationSync, wordList, wordsText } from "../state/automationSync";
import { moveLocalPhrases } from "../state/localMoves";
import { registerAfterLoads, registerMemberLoader, registerMemberTask } from "../state/memberPipeline";
import { privacySync } from "../state/privacySync";
import { pushService, syncPushSettings } from "../state/pushSettings";
import { savedPhrases } from "../state/savedPhrases";
import { seenMarks } from "../state/seenMarks";
import { readKey } from "../lib/storage";
import { logger } from "../state/logger";

// The member's records kept both here and at the service: loaded when a
// member signs in, then compared with the service's copy.

export function provideMemberRecords(api: ServiceApi, chat: ChatApi): () => void {
  savedPhrases({ list: chat.getSavedPhrases, add: chat.addSavedPhrase, remove: chat.deleteSavedPhrase }, () => readKey("qv-user-id"));
  const privacy = privacySync();
  const automation = automationSync();
  const privacyService = {
    fetch: async () => {
      const s = (await api.getMySettings()) ?? {};
      const p = (s.privacy ?? {}) as Record<string, unknown>;
      const c = (s.chat ?? {}) as Record<string, unknown>;
      return { hideReadReceipts: p.hideReadReceipts === true, hideMyViews: p.hideMyViews === true, readReceiptToggle: c.readReceiptToggle !== false };
    },
    send: async (patch: Parameters<ServiceApi["updateMySettings"]>[0]) => void (await api.updateMySettings(patch)),
    sendChat: (id: string, hide: boolean | null) => chat.setConversationReadReceipts(id, hide),
  };
  const automationService = {
    fetch: async () => {
      const record = (await chat.getAutomation()) ?? {};
      return { rules: (Array.isArray(record.rules) ? record.rules : []) as AutomationRule[], forbiddenWords: wordsText(record.forbiddenWords) };
    },
    save: async (rules: AutomationRule[], words: string) => {
      const answer = await chat.saveAutomation(rules, wordList(words));
      return Array.isArray(answer?.rules) ? { rules: answer.rules as AutomationRule[] } : null;
    },
  };
  const phraseMove = {
    list: async () => (await chat.getSavedPhrases()).map((p) => ({ text: String((p as { text?: unknown }).text ?? "") })),
    add: (text: string) => chat.addSavedPhrase(text),
  };
  const undo = [
    registerMemberTask("phrases-move", (member) => void moveLocalPhrases(phraseMove, member.isCurrent)),
    registerMemberLoader("privacy", () => privacy.load()),
    registerMemberLoader("automationRules", () => automation.load()),
    registerMemberLoader("seen", () => seenMarks().load().then(() => undefined)),
    registerMemberLoader("autoTranslate", (member) => member.profileId
      ? autoTranslate.attach(settingsTableStorage((id, on) => chat.setConversationAutoTranslate(id, on)))
      : autoTranslate.detach()),
    // Not waited for: the comparison with the service must not hold up the member's screens.
    registerAfterLoads("privacy-sync", (member) => void privacy.attach(privacyService, member.isCurrent)),
    registerAfterLoads("automation-sync", (member) => void automation.attach(automationService, member.isCurrent)),
    registerAfterLoads("push-sync", (member) => void syncPushSettings(pushService(api), member.isCurrent)
      .catch((error) => logger.warn("[notify] comparing the notification settings with the service failed", error))),
  ];
  return () => undo.forEach((u) => u());
}
