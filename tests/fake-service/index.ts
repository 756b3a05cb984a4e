// What page tests and the end-to-end tests import.

export { startFakeService, type FakeService, type FakeServiceOptions } from './server.ts';
export type { ScriptedAnswer, ScriptRequest, FaultPhase } from './control.ts';
export { headerValue, type JournalEntry, type HeaderList } from './journal.ts';
export { json, problem, ProblemError, type Answer, type RequestContext } from './router.ts';
export { leakedSecrets } from './secrets.ts';
