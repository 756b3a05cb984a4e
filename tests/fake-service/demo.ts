// The data `--demo` starts with: enough for a newcomer to see the client talk
// to a service. Areas add their demo records here as they arrive.

import { initialData, type ServiceData } from './state.ts';

export function demoData(): ServiceData {
  return {
    ...initialData(),
    demo: true,
  };
}
