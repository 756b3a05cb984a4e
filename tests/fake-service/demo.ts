// The data `--demo` starts with: a signed-up member a newcomer can sign in
// as. Areas add their demo records here as they arrive.

import { initialAccountsData } from './routes/accounts.ts';
import { initialData, type ServiceData } from './state.ts';

// Demo-only sign-in of this fake service; scripts/run prints it from the state file.
export const DEMO_MEMBER = { email: 'demo@example.test', password: 'tovix-demo', profileId: '1001' } as const;

export function demoData(): ServiceData {
  const accounts = initialAccountsData();
  accounts.users[DEMO_MEMBER.email] = { password: DEMO_MEMBER.password, profileId: DEMO_MEMBER.profileId, confirmed: true };
  return {
    ...initialData(),
    demo: true,
    accounts,
  };
}
