// Requests per path as the media host sees them: how many came, how many are
// being answered now and the most answered at once, so tests can show that
// fetches were coalesced or limited.

import type { ServerResponse } from 'node:http';

export interface PathStats {
  count: number;
  inFlight: number;
  highestInFlight: number;
}

export class MediaStats {
  private m_paths = new Map<string, PathStats>();

  // Counts the request until its answer is finished or its connection closes.
  track(path: string, res: ServerResponse): void {
    let stats = this.m_paths.get(path);
    if (!stats) {
      stats = { count: 0, inFlight: 0, highestInFlight: 0 };
      this.m_paths.set(path, stats);
    }
    const counted = stats;
    counted.count += 1;
    counted.inFlight += 1;
    counted.highestInFlight = Math.max(counted.highestInFlight, counted.inFlight);
    res.once('close', () => {
      counted.inFlight -= 1;
    });
  }

  toJson(): Record<string, PathStats> {
    return Object.fromEntries([...this.m_paths].map(([path, stats]) => [path, { ...stats }]));
  }

  clear(): void {
    this.m_paths.clear();
  }
}
