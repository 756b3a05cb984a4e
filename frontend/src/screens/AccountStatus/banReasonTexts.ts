import type { TFunction } from "i18next";

// The English texts of the ban explanations and the section of the
// community guidelines each one points to.

export interface BanReasonTexts {
  title: string;
  summary: string;
  summaryBanned: string;
  details: string;
  guideline: string;
}

export function banReasonTexts(t: TFunction, name: string): BanReasonTexts | null {
  switch (name) {
    case "blackmail":
      return {
        title: t("account_status.ban_reasons.blackmail.title", "Blackmail and threats"),
        summary: t("account_status.ban_reasons.blackmail.summary", "Threatening members or pressuring them with what you know about them is not allowed."),
        summaryBanned: t("account_status.ban_reasons.blackmail.summary_banned", "Threatening other members, or pressuring them with information or images, is not allowed on Tovix."),
        details: t("account_status.ban_reasons.blackmail.details", "Blackmail includes demanding money, favours or images in exchange for not sharing something, and threatening to harm someone or to expose them."),
        guideline: "threats",
      };
    case "bot_activity":
      return {
        title: t("account_status.ban_reasons.bot_activity.title", "Automated activity"),
        summary: t("account_status.ban_reasons.bot_activity.summary", "Your account acted in an automated way."),
        summaryBanned: t("account_status.ban_reasons.bot_activity.summary_banned", "Your account acted in an automated way, which is not allowed on Tovix."),
        details: t("account_status.ban_reasons.bot_activity.details", "Accounts must be used by a person. Scripts, bots and tools that send messages, taps or profile views on their own are not allowed."),
        guideline: "authentic-accounts",
      };
    case "bullying":
      return {
        title: t("account_status.ban_reasons.bullying.title", "Bullying and harassment"),
        summary: t("account_status.ban_reasons.bullying.summary", "Harassing or bullying other members is not allowed."),
        summaryBanned: t("account_status.ban_reasons.bullying.summary_banned", "Your account harassed or bullied other members."),
        details: t("account_status.ban_reasons.bullying.details", "Bullying includes repeated unwanted messages, insults aimed at a person, and encouraging others to target someone."),
        guideline: "respect",
      };
    case "business_solicitation":
      return {
        title: t("account_status.ban_reasons.business_solicitation.title", "Business solicitation"),
        summary: t("account_status.ban_reasons.business_solicitation.summary", "Using Tovix to recruit for or promote a business is not allowed."),
        summaryBanned: t("account_status.ban_reasons.business_solicitation.summary_banned", "Your account used Tovix to recruit for or promote a business."),
        details: t("account_status.ban_reasons.business_solicitation.details", "Tovix is for personal connections. Recruiting staff or clients, or promoting a business, needs our written permission."),
        guideline: "commercial-activity",
      };
    case "casual_substances":
      return {
        title: t("account_status.ban_reasons.casual_substances.title", "Substance use"),
        summary: t("account_status.ban_reasons.casual_substances.summary", "Content that encourages substance use is limited on Tovix."),
        summaryBanned: t("account_status.ban_reasons.casual_substances.summary_banned", "Your account repeatedly shared content that encourages substance use."),
        details: t("account_status.ban_reasons.casual_substances.details", "Mentioning substances to stay safe is fine; encouraging others to use them, or arranging use together, is not."),
        guideline: "substances",
      };
    case "consent_violation":
      return {
        title: t("account_status.ban_reasons.consent_violation.title", "Consent violation"),
        summary: t("account_status.ban_reasons.consent_violation.summary", "Acting without another member's consent is not allowed."),
        summaryBanned: t("account_status.ban_reasons.consent_violation.summary_banned", "Your account acted without other members' consent."),
        details: t("account_status.ban_reasons.consent_violation.details", "Consent must be clear and can be withdrawn at any time. Ignoring a no, or pressuring someone, is not allowed."),
        guideline: "consent",
      };
    case "drug_facilitation":
      return {
        title: t("account_status.ban_reasons.drug_facilitation.title", "Facilitating drug use"),
        summary: t("account_status.ban_reasons.drug_facilitation.summary", "Helping others to get or use drugs is not allowed."),
        summaryBanned: t("account_status.ban_reasons.drug_facilitation.summary_banned", "Your account helped others to get or use drugs."),
        details: t("account_status.ban_reasons.drug_facilitation.details", "This includes putting people in touch with sellers, hosting use, and sharing ways to get drugs."),
        guideline: "substances",
      };
    case "drug_promotion":
      return {
        title: t("account_status.ban_reasons.drug_promotion.title", "Promoting drugs"),
        summary: t("account_status.ban_reasons.drug_promotion.summary", "Promoting drugs is not allowed."),
        summaryBanned: t("account_status.ban_reasons.drug_promotion.summary_banned", "Your account promoted drugs."),
        details: t("account_status.ban_reasons.drug_promotion.details", "Profile texts, photos or messages that advertise or glorify drugs are not allowed."),
        guideline: "substances",
      };
    case "drug_seeking":
      return {
        title: t("account_status.ban_reasons.drug_seeking.title", "Seeking drugs"),
        summary: t("account_status.ban_reasons.drug_seeking.summary", "Asking other members for drugs is not allowed."),
        summaryBanned: t("account_status.ban_reasons.drug_seeking.summary_banned", "Your account asked other members for drugs."),
        details: t("account_status.ban_reasons.drug_seeking.details", "Asking members to sell, give or share drugs is not allowed, also in private messages."),
        guideline: "substances",
      };
    case "occasional_drug_solicitation":
      return {
        title: t("account_status.ban_reasons.occasional_drug_solicitation.title", "Drug solicitation"),
        summary: t("account_status.ban_reasons.occasional_drug_solicitation.summary", "Offering or asking for drugs is not allowed."),
        summaryBanned: t("account_status.ban_reasons.occasional_drug_solicitation.summary_banned", "Your account offered or asked for drugs."),
        details: t("account_status.ban_reasons.occasional_drug_solicitation.details", "Even an occasional offer or request of drugs breaks our guidelines."),
        guideline: "substances",
      };
    case "frequent_drug_solicitation":
      return {
        title: t("account_status.ban_reasons.frequent_drug_solicitation.title", "Repeated drug solicitation"),
        summary: t("account_status.ban_reasons.frequent_drug_solicitation.summary", "Repeatedly offering or asking for drugs is not allowed."),
        summaryBanned: t("account_status.ban_reasons.frequent_drug_solicitation.summary_banned", "Your account repeatedly offered or asked for drugs."),
        details: t("account_status.ban_reasons.frequent_drug_solicitation.details", "Offering or asking for drugs again and again puts members at risk and is not allowed."),
        guideline: "substances",
      };
    case "fraudulent_promotion":
      return {
        title: t("account_status.ban_reasons.fraudulent_promotion.title", "Scams and fraudulent promotion"),
        summary: t("account_status.ban_reasons.fraudulent_promotion.summary", "Promoting scams or misleading offers is not allowed."),
        summaryBanned: t("account_status.ban_reasons.fraudulent_promotion.summary_banned", "Your account promoted scams or misleading offers."),
        details: t("account_status.ban_reasons.fraudulent_promotion.details", "This includes fake investments, giveaways, and offers meant to take money or data from members."),
        guideline: "fraud",
      };
    case "general_advertising":
      return {
        title: t("account_status.ban_reasons.general_advertising.title", "Advertising"),
        summary: t("account_status.ban_reasons.general_advertising.summary", "Advertising on Tovix is not allowed."),
        summaryBanned: t("account_status.ban_reasons.general_advertising.summary_banned", "Your account advertised on Tovix."),
        details: t("account_status.ban_reasons.general_advertising.details", "Links, handles or texts that advertise products, services or other platforms are not allowed."),
        guideline: "commercial-activity",
      };
    case "hate_speech":
      return {
        title: t("account_status.ban_reasons.hate_speech.title", "Hate speech"),
        summary: t("account_status.ban_reasons.hate_speech.summary", "Attacking people for who they are is not allowed."),
        summaryBanned: t("account_status.ban_reasons.hate_speech.summary_banned", "Your account attacked people for who they are."),
        details: t("account_status.ban_reasons.hate_speech.details", "Hate speech targets people for their race, ethnicity, religion, disability, gender, sexual orientation or similar traits."),
        guideline: "respect",
      };
    case "impersonation":
      return {
        title: t("account_status.ban_reasons.impersonation.title", "Impersonation"),
        summary: t("account_status.ban_reasons.impersonation.summary", "Pretending to be someone else is not allowed."),
        summaryBanned: t("account_status.ban_reasons.impersonation.summary_banned", "Your account pretended to be someone else."),
        details: t("account_status.ban_reasons.impersonation.details", "Use your own photos and identity. Accounts that pose as another person or organisation are removed."),
        guideline: "authentic-accounts",
      };
    case "mild_insults":
      return {
        title: t("account_status.ban_reasons.mild_insults.title", "Insults"),
        summary: t("account_status.ban_reasons.mild_insults.summary", "Insulting other members is not allowed."),
        summaryBanned: t("account_status.ban_reasons.mild_insults.summary_banned", "Your account insulted other members."),
        details: t("account_status.ban_reasons.mild_insults.details", "Disagreeing is fine; name-calling and put-downs aimed at a member are not."),
        guideline: "respect",
      };
    case "mild_solicitation":
      return {
        title: t("account_status.ban_reasons.mild_solicitation.title", "Solicitation"),
        summary: t("account_status.ban_reasons.mild_solicitation.summary", "Asking members for money or paid services is not allowed."),
        summaryBanned: t("account_status.ban_reasons.mild_solicitation.summary_banned", "Your account asked members for money or paid services."),
        details: t("account_status.ban_reasons.mild_solicitation.details", "Requests for money, gifts or paid favours are not allowed, even when they seem harmless."),
        guideline: "commercial-activity",
      };
    case "non_consensual_intimate_imagery":
      return {
        title: t("account_status.ban_reasons.non_consensual_intimate_imagery.title", "Sharing intimate images without consent"),
        summary: t("account_status.ban_reasons.non_consensual_intimate_imagery.summary", "Sharing someone's intimate images without their consent is not allowed."),
        summaryBanned: t("account_status.ban_reasons.non_consensual_intimate_imagery.summary_banned", "Your account shared intimate images without consent."),
        details: t("account_status.ban_reasons.non_consensual_intimate_imagery.details", "Intimate images may only be shared with the consent of everyone shown. Sharing them otherwise is removed and may be reported."),
        guideline: "consent",
      };
    case "offline_incident":
      return {
        title: t("account_status.ban_reasons.offline_incident.title", "Incident outside the app"),
        summary: t("account_status.ban_reasons.offline_incident.summary", "Harm caused to members outside the app can lead to a ban."),
        summaryBanned: t("account_status.ban_reasons.offline_incident.summary_banned", "Your account was banned for harm caused to members outside the app."),
        details: t("account_status.ban_reasons.offline_incident.details", "We act on credible reports of harmful behaviour at meetings arranged through Tovix."),
        guideline: "safety",
      };
    case "paid_sexual_services":
      return {
        title: t("account_status.ban_reasons.paid_sexual_services.title", "Paid sexual services"),
        summary: t("account_status.ban_reasons.paid_sexual_services.summary", "Offering or asking for paid sexual services is not allowed."),
        summaryBanned: t("account_status.ban_reasons.paid_sexual_services.summary_banned", "Your account offered or asked for paid sexual services."),
        details: t("account_status.ban_reasons.paid_sexual_services.details", "Tovix cannot be used to sell or buy sexual services."),
        guideline: "commercial-activity",
      };
    case "phishing":
      return {
        title: t("account_status.ban_reasons.phishing.title", "Phishing and fraud"),
        summary: t("account_status.ban_reasons.phishing.summary", "Trying to obtain members' data or money by deceit is not allowed."),
        summaryBanned: t("account_status.ban_reasons.phishing.summary_banned", "Your account tried to obtain members' data or money by deceit."),
        details: t("account_status.ban_reasons.phishing.details", "This includes fake links, requests for passwords or codes, and pretending to be Tovix."),
        guideline: "fraud",
      };
    case "privacy_violation":
      return {
        title: t("account_status.ban_reasons.privacy_violation.title", "Privacy violation"),
        summary: t("account_status.ban_reasons.privacy_violation.summary", "Sharing other people's private information is not allowed."),
        summaryBanned: t("account_status.ban_reasons.privacy_violation.summary_banned", "Your account shared other people's private information."),
        details: t("account_status.ban_reasons.privacy_violation.details", "Private information includes real names, addresses, phone numbers, workplaces and photos shared in confidence."),
        guideline: "privacy",
      };
    case "report_abuse":
      return {
        title: t("account_status.ban_reasons.report_abuse.title", "Abuse of reports"),
        summary: t("account_status.ban_reasons.report_abuse.summary", "Filing false or malicious reports is not allowed."),
        summaryBanned: t("account_status.ban_reasons.report_abuse.summary_banned", "Your account filed false or malicious reports."),
        details: t("account_status.ban_reasons.report_abuse.details", "Reports help keep members safe. Using them to harass someone or to get them banned is not allowed."),
        guideline: "safety",
      };
    case "profile_spam":
      return {
        title: t("account_status.ban_reasons.profile_spam.title", "Profile spam"),
        summary: t("account_status.ban_reasons.profile_spam.summary", "Profile texts or photos used for spam are not allowed."),
        summaryBanned: t("account_status.ban_reasons.profile_spam.summary_banned", "Your account used its profile for spam."),
        details: t("account_status.ban_reasons.profile_spam.details", "Profiles must describe you. Repeated links, handles or promotional texts in a profile count as spam."),
        guideline: "spam",
      };
    case "drug_sale":
      return {
        title: t("account_status.ban_reasons.drug_sale.title", "Selling drugs"),
        summary: t("account_status.ban_reasons.drug_sale.summary", "Selling drugs is not allowed."),
        summaryBanned: t("account_status.ban_reasons.drug_sale.summary_banned", "Your account sold or offered to sell drugs."),
        details: t("account_status.ban_reasons.drug_sale.details", "Selling drugs on Tovix is never allowed and may be reported to the authorities."),
        guideline: "substances",
      };
    case "sextortion":
      return {
        title: t("account_status.ban_reasons.sextortion.title", "Sextortion"),
        summary: t("account_status.ban_reasons.sextortion.summary", "Threatening to share intimate images is not allowed."),
        summaryBanned: t("account_status.ban_reasons.sextortion.summary_banned", "Your account threatened to share intimate images."),
        details: t("account_status.ban_reasons.sextortion.details", "Demanding money or favours under the threat of sharing intimate images is a serious offence and may be reported."),
        guideline: "threats",
      };
    case "sexual_content_sale":
      return {
        title: t("account_status.ban_reasons.sexual_content_sale.title", "Selling sexual content"),
        summary: t("account_status.ban_reasons.sexual_content_sale.summary", "Selling sexual content is not allowed."),
        summaryBanned: t("account_status.ban_reasons.sexual_content_sale.summary_banned", "Your account sold or offered sexual content."),
        details: t("account_status.ban_reasons.sexual_content_sale.details", "Photos, videos or subscriptions with sexual content may not be sold or advertised on Tovix."),
        guideline: "commercial-activity",
      };
    case "spam":
      return {
        title: t("account_status.ban_reasons.spam.title", "Spam"),
        summary: t("account_status.ban_reasons.spam.summary", "Sending unwanted messages in bulk is not allowed."),
        summaryBanned: t("account_status.ban_reasons.spam.summary_banned", "Your account sent unwanted messages in bulk."),
        details: t("account_status.ban_reasons.spam.details", "Spam includes the same message to many members, repeated links and unrequested promotions."),
        guideline: "spam",
      };
    case "transactional_service":
      return {
        title: t("account_status.ban_reasons.transactional_service.title", "Transactional services"),
        summary: t("account_status.ban_reasons.transactional_service.summary", "Offering services in exchange for payment is not allowed."),
        summaryBanned: t("account_status.ban_reasons.transactional_service.summary_banned", "Your account offered services in exchange for payment."),
        details: t("account_status.ban_reasons.transactional_service.details", "Tovix is for personal connections, not for arranging paid services."),
        guideline: "commercial-activity",
      };
    case "underage_endangerment":
      return {
        title: t("account_status.ban_reasons.underage_endangerment.title", "Endangering minors"),
        summary: t("account_status.ban_reasons.underage_endangerment.summary", "Any content or contact that endangers minors is forbidden."),
        summaryBanned: t("account_status.ban_reasons.underage_endangerment.summary_banned", "Your account endangered minors."),
        details: t("account_status.ban_reasons.underage_endangerment.details", "We remove anyone who endangers minors and report them to the authorities."),
        guideline: "minors",
      };
    case "underage_impersonation":
      return {
        title: t("account_status.ban_reasons.underage_impersonation.title", "Posing as a minor"),
        summary: t("account_status.ban_reasons.underage_impersonation.summary", "Presenting yourself as under 18 is not allowed."),
        summaryBanned: t("account_status.ban_reasons.underage_impersonation.summary_banned", "Your account presented itself as under 18."),
        details: t("account_status.ban_reasons.underage_impersonation.details", "Tovix is for adults only. Profiles that present their owner as a minor are removed."),
        guideline: "minors",
      };
    case "underage":
      return {
        title: t("account_status.ban_reasons.underage.title", "Under 18"),
        summary: t("account_status.ban_reasons.underage.summary", "You must be 18 or older to use Tovix."),
        summaryBanned: t("account_status.ban_reasons.underage.summary_banned", "Tovix is for adults only. This account belongs to someone under 18."),
        details: t("account_status.ban_reasons.underage.details", "If you are 18 or older, appeal the ban and we will review your account."),
        guideline: "minors",
      };
    default:
      return null;
  }
}
