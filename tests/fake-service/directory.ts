// Seeded members for browsing: cards with names, ages, about texts,
// distances, presence and pictures, under 19-digit ids (past what a double
// holds exactly). The demo and the end-to-end tests seed from here.

import type { ProfileRecord } from './routes/profiles.ts';

const MINUTE_MS = 60_000;

export interface Member {
  id: string;
  name: string;
  age: number;
  metres: number;
  // Minutes still online; 0 for offline.
  onlineMinutes: number;
  about: string;
}

export function card(m: Member, now: number): ProfileRecord {
  return {
    displayName: m.name,
    age: m.age,
    about: m.about,
    primaryMediaHash: `pic-${m.name.toLowerCase()}`,
    primaryExplicit: false,
    media: [{ hash: `pic-${m.name.toLowerCase()}`, type: 'image' }],
    distanceMeters: m.metres,
    distanceApproximate: false,
    onlineUntil: m.onlineMinutes > 0 ? now + m.onlineMinutes * MINUTE_MS : null,
    lastSeenAt: now - (m.onlineMinutes > 0 ? 0 : 3 * 60 * MINUTE_MS),
    isNew: m.metres < 500,
    hasFace: true,
    updatedAt: now,
  };
}

// Ids well past 2^53, mixed in length of their meaningful part.
export const BROWSE_MEMBERS: Member[] = [
  { id: '9007199254740993101', name: 'Alex', age: 30, metres: 420, onlineMinutes: 20, about: 'Architect by day, baker by night.' },
  { id: '9007199254740993102', name: 'Blake', age: 24, metres: 800, onlineMinutes: 0, about: 'Always up for a hike.' },
  { id: '9007199254740993103', name: 'Casey', age: 45, metres: 1_300, onlineMinutes: 10, about: 'Jazz, wine and good company.' },
  { id: '9007199254740993104', name: 'Devon', age: 19, metres: 2_100, onlineMinutes: 0, about: 'Student, gamer, night owl.' },
  { id: '9007199254740993105', name: 'Emery', age: 37, metres: 3_500, onlineMinutes: 5, about: 'Dog person. Ask me about Biscuit.' },
  { id: '9223372036854775001', name: 'Finley', age: 52, metres: 5_000, onlineMinutes: 0, about: 'Retired sailor with stories.' },
  { id: '9223372036854775002', name: 'Gray', age: 28, metres: 8_200, onlineMinutes: 45, about: 'Trying every ramen place in town.' },
  { id: '9223372036854775003', name: 'Harper', age: 33, metres: 12_000, onlineMinutes: 0, about: 'Painter. Coffee. Repeat.' },
  { id: '9223372036854775004', name: 'Indigo', age: 41, metres: 20_500, onlineMinutes: 15, about: 'Weekend cyclist, weekday coder.' },
  { id: '9223372036854775005', name: 'Jordan', age: 26, metres: 40_000, onlineMinutes: 0, about: 'Visiting for the summer.' },
];

export function browseCards(now = Date.now(), members = BROWSE_MEMBERS): Record<string, ProfileRecord> {
  return Object.fromEntries(members.map((m) => [m.id, card(m, now)]));
}
