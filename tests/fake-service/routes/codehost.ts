// The code host's comparison of two commits of the program's repository, as
// a test build reaches it (origin + "/_outside/code-host"):
// GET /repos/:owner/:repo/compare/:base...:head?per_page=N. Data under
// `codeHost`: `commits`, the repository's history, oldest first; without it
// a short seeded history (with one merge) answers. A base or head that is a
// prefix of a listed commit's id names it; an unknown one answers 404.
// Commits are listed oldest first, at most per_page (250 at most) of them,
// with `total_commits` counting them all.

import { json, type Router } from '../router.ts';
import type { ServiceData } from '../state.ts';

export interface CodeHostCommit {
  sha: string;
  message: string;
  author: string;
  date: string;
  /** A merge has two parents; one when absent. */
  parents?: number;
}

export interface CodeHostData {
  commits: CodeHostCommit[];
}

// Forty hexadecimal digits from the seven a release name shows.
const sha = (short: string) => short.padEnd(40, '0');

export const SEEDED_HISTORY: CodeHostCommit[] = [
  { sha: sha('3f1c2a9'), message: 'Release 1.0.6', author: 'Robin Vale', date: '2026-01-10T09:00:00Z' },
  { sha: sha('8b0d4e1'), message: 'Albums: show who an album is shared with by name\n\nNames come from the profiles already loaded.', author: 'Robin Vale', date: '2026-01-12T10:30:00Z' },
  { sha: sha('c47e9a2'), message: 'Merge branch \'albums\'', author: 'Sam Okafor', date: '2026-01-12T11:00:00Z', parents: 2 },
  { sha: sha('5d2b7f0'), message: 'Updates: list what changed between two builds', author: 'Sam Okafor', date: '2026-01-20T16:45:00Z' },
  { sha: sha('abcdef0'), message: 'Release 1.0.9', author: 'Robin Vale', date: '2026-02-01T08:00:00Z' },
];

const MAX_PER_PAGE = 250;

function history(data: ServiceData): CodeHostCommit[] {
  const part = data.codeHost as Partial<CodeHostData> | undefined;
  return Array.isArray(part?.commits) ? part.commits : SEEDED_HISTORY;
}

const find = (commits: CodeHostCommit[], ref: string) => (/^[0-9a-f]{4,40}$/.test(ref) ? commits.findIndex((c) => c.sha.startsWith(ref)) : -1);

function record(origin: string, owner: string, repo: string, commit: CodeHostCommit, previous: CodeHostCommit | undefined) {
  const parents = Array.from({ length: commit.parents ?? 1 }, (_, i) => ({ sha: i === 0 && previous ? previous.sha : sha(`f${i}`) }));
  const person = { name: commit.author, email: `${commit.author.split(' ')[0].toLowerCase()}@example.test`, date: commit.date };
  return {
    sha: commit.sha,
    html_url: `${origin}/_outside/code-host-web/${owner}/${repo}/commit/${commit.sha}`,
    commit: { message: commit.message, author: person, committer: person },
    author: { login: commit.author.split(' ')[0].toLowerCase() },
    parents,
  };
}

/** The comparison of `base...head` over a history, as the code host answers it. */
export function compareAnswer(origin: string, commits: CodeHostCommit[], owner: string, repo: string, range: string, perPageText: string | null = null): { status: number; body: unknown } {
  const [base, head, ...rest] = range.split('...');
  const from = find(commits, base ?? '');
  const to = find(commits, head ?? '');
  if (rest.length > 0 || from < 0 || to < 0) return { status: 404, body: { message: 'Not Found', status: '404' } };
  const between = to > from ? commits.slice(from + 1, to + 1) : [];
  const perPage = Math.min(MAX_PER_PAGE, Math.max(1, Number(perPageText ?? MAX_PER_PAGE) || MAX_PER_PAGE));
  const listed = between.slice(0, perPage).map((c) => record(origin, owner, repo, c, commits[commits.indexOf(c) - 1]));
  return {
    status: 200,
    body: {
      html_url: `${origin}/_outside/code-host-web/${owner}/${repo}/compare/${range}`,
      status: to > from ? 'ahead' : to === from ? 'identical' : 'behind',
      ahead_by: Math.max(0, to - from),
      behind_by: Math.max(0, from - to),
      total_commits: between.length,
      commits: listed,
    },
  };
}

export function register(router: Router): void {
  router.on('GET', '/_outside/code-host/repos/:owner/:repo/compare/:range', (ctx, { owner, repo, range }) => {
    const answer = compareAnswer(ctx.origin, history(ctx.state.data), owner, repo, range, ctx.query.get('per_page'));
    // Pages of any origin may read it, as from the real host.
    return json(answer.status, answer.body, { 'access-control-allow-origin': '*' });
  });
}
