// The service's data. Each area of routes keeps its part under its own key;
// tests seed it through the control interface and read it back.

import { initialAuthData } from './routes/auth-data.ts';

export interface ServiceData {
  // Answer of GET /api/v1/config.
  publicConfig: Record<string, unknown>;
  // Shifts the service's clock (its Date header, token expiry, signature window).
  clockOffsetMs: number;
  // Free-form parts added by later areas (users, sessions, media...).
  [area: string]: unknown;
}

// The switches the service turns on for everyone.
const EVERYONES_SWITCHES = [
  'group-chats', 'right-now-map', 'right-now-discreet', 'cruising-spots',
  'profile-switcher', 'profile-videos', 'profile-reputation', 'profile-verification', 'profile-insights',
];

export function initialData(): ServiceData {
  return {
    publicConfig: { minimumClientVersion: '0.0.0', flags: EVERYONES_SWITCHES.map((key) => ({ key, value: 'on', type: 'FEATURE_FLAG' })) },
    clockOffsetMs: 0,
    auth: initialAuthData(),
  };
}

export class ServiceState {
  data: ServiceData;
  private readonly m_base: () => ServiceData;

  constructor(base: () => ServiceData = initialData) {
    this.m_base = base;
    this.data = base();
  }

  // Replaces the named top-level parts; parts not named stay as they are.
  seed(parts: Partial<ServiceData>): void {
    this.data = { ...this.data, ...structuredClone(parts) };
  }

  reset(): void {
    this.data = this.m_base();
  }
}
