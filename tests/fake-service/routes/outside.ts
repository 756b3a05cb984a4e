// The outside services a test build of the program reaches at this service
// instead of their real hosts (origin + "/_outside/<name>"): place search and
// reverse geocoding over a few canned places, and the IP-based location
// estimate. Faults come from the scripted answers like any other route.

import { json, type Router } from '../router.ts';

export interface Place {
  display_name: string;
  lat: string;
  lon: string;
  address: Record<string, string>;
}

export const PLACES: Place[] = [
  {
    display_name: 'Berlin, Germany', lat: '52.5170365', lon: '13.3888599',
    address: { road: 'Unter den Linden', house_number: '77', suburb: 'Mitte', city: 'Berlin', state: 'Berlin', country: 'Germany', country_code: 'de' },
  },
  {
    display_name: 'Berlin, Coos County, New Hampshire, United States', lat: '44.4689468', lon: '-71.1850768',
    address: { town: 'Berlin', county: 'Coos County', state: 'New Hampshire', country: 'United States', country_code: 'us' },
  },
  {
    display_name: 'Cairo, Egypt', lat: '30.0443879', lon: '31.2357257',
    address: { road: 'Tahrir Square', neighbourhood: 'Downtown', city: 'Cairo', state: 'Cairo', country: 'Egypt', country_code: 'eg' },
  },
  {
    display_name: 'Maafushi, Kaafu Atoll, Maldives', lat: '3.9430', lon: '73.4900',
    address: { village: 'Maafushi', state: 'Kaafu Atoll', country: 'Maldives', country_code: 'mv' },
  },
  {
    display_name: 'Lisbon, Portugal', lat: '38.7077507', lon: '-9.1365919',
    address: { road: 'Rua Augusta', suburb: 'Baixa', city: 'Lisbon', country: 'Portugal', country_code: 'pt' },
  },
];

// The estimate the IP service gives for every address.
export const IP_ESTIMATE = { latitude: 52.52, longitude: 13.405, city: 'Berlin', country_code: 'DE' };

const RADIUS_DEGREES = 0.5;

export function register(router: Router): void {
  router.on('GET', '/_outside/geocoding/search', (ctx) => {
    const query = (ctx.query.get('q') ?? '').trim().toLowerCase();
    const limit = Number(ctx.query.get('limit') ?? 10) || 10;
    const found = query ? PLACES.filter((p) => p.display_name.toLowerCase().includes(query)) : [];
    return json(200, found.slice(0, limit));
  });

  router.on('GET', '/_outside/geocoding/reverse', (ctx) => {
    const lat = Number(ctx.query.get('lat'));
    const lon = Number(ctx.query.get('lon'));
    const near = PLACES.map((p) => ({ p, d: Math.hypot(Number(p.lat) - lat, Number(p.lon) - lon) }))
      .filter(({ d }) => d <= RADIUS_DEGREES).sort((a, b) => a.d - b.d)[0]?.p;
    if (!near) return json(200, { error: 'Unable to geocode' });
    return json(200, { display_name: near.display_name, lat: String(lat), lon: String(lon), address: near.address });
  });

  router.on('GET', '/_outside/ip/json/', () => json(200, IP_ESTIMATE));
}
