import { describe, expect, it } from "vitest";
import { toGroup } from "../../state/groups";
import { invitedText } from "./GroupPanel";

// An invited member's line in the group panel, from the group record as the service sends it.

const english = (_key: string, text: string, values?: Record<string, unknown>) =>
  text.replace(/\{\{(\w+)\}\}/g, (_, name: string) => String(values?.[name] ?? ""));
const at = new Date(2026, 2, 2, 14, 5).getTime();
const when = new Intl.DateTimeFormat("en-US", { dateStyle: "medium", timeStyle: "short" }).format(at);

describe("an invited member", () => {
  const group = toGroup({
    id: "77", name: "Hikers", myStatus: "ACTIVE", myRole: "OWNER",
    members: [
      { profileId: "101", displayName: "Kai", status: "ACTIVE", role: "OWNER", invitedBy: null, invitedAt: at - 1000 },
      { profileId: "102", displayName: "Robin", status: "INVITED", role: "MEMBER", invitedBy: 101, invitedAt: at },
      { profileId: "103", displayName: "Lee", status: "INVITED", role: "MEMBER", invitedBy: "999", invitedAt: at },
      { profileId: "104", displayName: "Sam", status: "INVITED", role: "MEMBER", invitedAt: "yesterday" },
    ],
  })!;

  it.each([
    ["102", `Invited by Kai · ${when}`],
    // The inviter is no longer in the group: only the time.
    ["103", `Invited · ${when}`],
    // No usable time: the plain status.
    ["104", "Invited"],
  ])("%s", (profileId, text) => {
    const member = group.members.find((m) => m.profileId === profileId)!;
    expect(invitedText(member, group, "en-US", english)).toBe(text);
  });

  it("keeps who invited and when", () => {
    expect(group.members[1]).toMatchObject({ invitedBy: "101", invitedAt: at });
    expect(group.members[3]).toMatchObject({ invitedBy: null, invitedAt: null });
  });
});
