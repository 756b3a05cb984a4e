// The data `--demo` starts with: a member a newcomer can sign in as, with a
// finished profile, and other members nearby with pictures. Areas add their
// demo records here as they arrive.

import { initialData, type ServiceData } from './state.ts';
import { initialAccountsData } from './routes/accounts.ts';
import { initialMemberData } from './routes/member.ts';
import { initialProfilesData, type ProfilesData } from './routes/profiles.ts';
import { browseCards, card, type Member } from './directory.ts';
import { addItem, albumsData, createAlbum } from './routes/albums-data.ts';
import { addGroup, chat, initialChatData, sendMessage } from './routes/chat-data.ts';

// Demo-only sign-in of this fake service; scripts/run prints it from the state file.
export const DEMO_MEMBER = { email: 'demo@example.test', password: 'tovix-demo', profileId: '1001' } as const;

const MINUTE_MS = 60_000;

// Others nearby, under 19-digit ids as the service gives them.
export const DEMO_NEIGHBOURS: Member[] = [
  { id: '7205759403792794002', name: 'Robin', age: 29, metres: 350, onlineMinutes: 12, about: 'Coffee first, then everything else.' },
  { id: '7205759403792794003', name: 'Kai', age: 35, metres: 900, onlineMinutes: 45, about: 'Climbing on weekends, cooking on weeknights.' },
  { id: '7205759403792794004', name: 'Jules', age: 41, metres: 1_600, onlineMinutes: 0, about: 'New in town. Show me your favourite bar.' },
  { id: '7205759403792794005', name: 'Noah', age: 26, metres: 2_400, onlineMinutes: 5, about: 'Film photography and long walks.' },
  { id: '7205759403792794006', name: 'Ezra', age: 38, metres: 4_200, onlineMinutes: 0, about: 'Here for good conversation.' },
  { id: '7205759403792794007', name: 'Mika', age: 31, metres: 7_800, onlineMinutes: 30, about: 'Runner, reader, terrible at karaoke.' },
];
const [ROBIN, KAI, , NOAH] = DEMO_NEIGHBOURS.map((m) => m.id);

export function demoData(): ServiceData {
  const now = Date.now();
  const accounts = initialAccountsData();
  accounts.users[DEMO_MEMBER.email] = { password: DEMO_MEMBER.password, profileId: DEMO_MEMBER.profileId, confirmed: true };
  const profiles: ProfilesData = {
    ...initialProfilesData(),
    own: {
      [DEMO_MEMBER.profileId]: {
        displayName: 'Sam',
        about: 'The demo member. Look around: everything here comes from the local fake service.',
        age: 33,
        setupDone: true,
        attributes: { heightCm: 180, tags: ['coffee', 'hiking'] },
        visibility: { showAge: true, showDistance: true },
        primaryMediaHash: 'demo-sam',
      },
    },
    cards: {
      [DEMO_MEMBER.profileId]: card({ id: DEMO_MEMBER.profileId, name: 'Sam', age: 33, metres: 0, onlineMinutes: 60, about: 'The demo member.' }, now),
      ...browseCards(now, DEMO_NEIGHBOURS),
    },
  };
  const member = initialMemberData();
  member.settings[DEMO_MEMBER.profileId] = { health: { testReminderEnabled: false } };
  // Someone tapped, someone looked: the interest screen has something to show.
  member.taps[ROBIN] = [{ to: DEMO_MEMBER.profileId, type: 1, at: now - 40 * MINUTE_MS }];
  profiles.views[DEMO_MEMBER.profileId] = [{ viewer: KAI, at: now - 25 * MINUTE_MS }];
  const data: ServiceData = {
    ...initialData(),
    demo: true,
    accounts,
    profiles,
    member,
    chat: initialChatData(),
  };
  seedChats(data, now);
  seedAlbums(data, now);
  return data;
}

// Two direct chats and a group, so the inbox has something to open.
function seedChats(data: ServiceData, now: number): void {
  const store = chat(data);
  const me = DEMO_MEMBER.profileId;
  const say = (from: string, to: { profileId: string } | { groupId: string }, text: string, minutesAgo: number) =>
    sendMessage(store, from, { to, type: 'Text', body: { text } }, now - minutesAgo * MINUTE_MS);
  say(ROBIN, { profileId: me }, 'Hey Sam! Saw you like coffee too.', 95);
  say(me, { profileId: ROBIN }, 'Always. Any place you recommend?', 90);
  say(ROBIN, { profileId: me }, 'The little roaster by the station. Want to try it this week?', 12);
  say(KAI, { profileId: me }, 'Hi! Are you going climbing on Saturday?', 300);
  say(me, { profileId: KAI }, 'Thinking about it. Which gym?', 280);
  const groupId = addGroup(store, 'Weekend plans', [
    { profileId: me, role: 'MEMBER' }, { profileId: KAI, role: 'OWNER' }, { profileId: NOAH, role: 'MEMBER' },
  ], now - 60 * MINUTE_MS).id;
  say(KAI, { groupId }, 'Welcome to the group! Brunch on Sunday?', 60);
  say(NOAH, { groupId }, 'I am in. 11 o\'clock?', 45);
  // Seeding leaves events in the logs; a new device starts from the end of them.
}

// An album Robin shares with the demo member, and room for the member's own.
function seedAlbums(data: ServiceData, now: number): void {
  const store = albumsData(data);
  const me = DEMO_MEMBER.profileId;
  store.maxAlbums[me] = 10;
  store.processingReads = 0;
  const album = createAlbum(store, '1002', 'Weekend hike');
  for (const hash of ['demo-hike-1', 'demo-hike-2', 'demo-hike-3']) addItem(store, album, hash, 'image/png');
  album.shares[me] = { expiration: 'INDEFINITE', sharedAt: now - 30 * MINUTE_MS };
  store.processingReads = 1;
}
