// The members the backup checks share: one whose data is backed up, and a
// new account on the same device that restores it.
import { MAIN_NAV, button, field, type Session } from "./harness.js";

export const MEMBER = { email: "user@example.test", password: "secret", profileId: "101" };
export const FRESH = { email: "fresh.start@example.test", password: "Fresh-Start-42", profileId: "202" };
export const ALEX = "9007199254740993101";

export async function signIn(s: Session, member: { email: string; password: string }): Promise<void> {
  await s.type(field("Email"), member.email);
  await s.type(field("Password"), member.password);
  await s.click(button("Sign In"));
}

/** Settings, "Data", "Export data" with every category, to Downloads/Tovix. */
export async function exportFromSettings(s: Session): Promise<void> {
  await s.click(`${MAIN_NAV}//*[@aria-label='Settings']`);
  await s.click("//a[normalize-space(.)='Data']");
  await s.click(button("Export data"));
  await s.click(button("Export"));
  await s.waitForText("Data exported to Downloads/Tovix.", 30_000);
  await s.click(button("Close"));
}
