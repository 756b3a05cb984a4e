// The albums and media area's data: albums with their items and shares, the
// drawer (media kept for re-use in chats), the profile's photos and videos,
// entitlements, and the bytes of small uploads so the media host can serve
// them and tests can read what the client sent.

import type { ServiceData } from '../state.ts';

export type ShareExpiration = 'INDEFINITE' | 'ONCE' | 'TEN_MINUTES' | 'ONE_HOUR' | 'ONE_DAY';
export const SHARE_EXPIRATIONS: ShareExpiration[] = ['INDEFINITE', 'ONCE', 'TEN_MINUTES', 'ONE_HOUR', 'ONE_DAY'];
const EXPIRY_MS: Record<ShareExpiration, number | null> = {
  INDEFINITE: null, ONCE: null, TEN_MINUTES: 10 * 60_000, ONE_HOUR: 60 * 60_000, ONE_DAY: 24 * 60 * 60_000,
};

export interface AlbumItem {
  id: number;
  contentType: string;
  hash: string;
  // Reads of the album left before a new item is ready.
  processingReads: number;
}

export interface AlbumShare {
  expiration: ShareExpiration;
  sharedAt: number;
}

export interface Album {
  id: number;
  ownerId: string;
  name: string;
  items: AlbumItem[];
  shares: Record<string, AlbumShare>;
  views: Record<string, number>;
  // profile id -> the items it marked seen, in order
  itemViews: Record<string, number[]>;
}

export interface StoredUpload {
  mediaId: string;
  contentType: string;
  size: number;
  profileId: string;
  // base64 of the body; absent above the kept size
  body?: string;
}

export interface AlbumsData {
  nextAlbumId: number;
  nextItemId: number;
  albums: Record<string, Album>;
  // profile id -> how many albums it may have (absent: the service says nothing)
  maxAlbums: Record<string, number>;
  // profile id -> what its albums take in videos (absent: no video limits)
  albumVideoLimits?: Record<string, { maxVideosPerAlbum?: number; minVideoDurationMs?: number; maxUploadBytes?: number }>;
  // profile id -> its drawer
  drawer: Record<string, { mediaId: string; hash: string; contentType: string; processingReads: number }[]>;
  // profile id -> its profile media in order
  profileMedia: Record<string, { hash: string; type: 'image' | 'video'; processingReads: number }[]>;
  // profile id -> its entitlement list (GET /me/entitlements answers the asked keys)
  entitlements: Record<string, { key: string; enabled?: boolean; limit?: number | null; remaining?: number | null; unlimited?: boolean }[]>;
  // hash -> what was uploaded under it
  uploads: Record<string, StoredUpload>;
  // profile id -> hashes of verification selfies
  verifications: Record<string, string[]>;
  // Reads an upload stays "processing" for.
  processingReads: number;
  // When true, the uploads the drawer and the conversation galleries point at
  // cannot be fetched (503), as when the media host is away.
  drawerGalleryMediaAway?: boolean;
}

export function initialAlbumsData(): AlbumsData {
  return {
    nextAlbumId: 501, nextItemId: 9001, albums: {}, maxAlbums: {}, drawer: {}, profileMedia: {}, entitlements: {}, uploads: {},
    verifications: {}, processingReads: 1,
  };
}

export function albumsData(data: ServiceData): AlbumsData {
  if (!data.albums) data.albums = initialAlbumsData();
  return data.albums as AlbumsData;
}

/** Whether a share still lets its profile in. */
export function shareActive(share: AlbumShare, views: number, now: number): boolean {
  if (share.expiration === 'ONCE') return views === 0;
  const ms = EXPIRY_MS[share.expiration];
  return ms === null || now < share.sharedAt + ms;
}

export function createAlbum(data: AlbumsData, ownerId: string, name: string): Album {
  const album: Album = { id: data.nextAlbumId++, ownerId, name, items: [], shares: {}, views: {}, itemViews: {} };
  data.albums[String(album.id)] = album;
  return album;
}

export function addItem(data: AlbumsData, album: Album, hash: string, contentType: string): AlbumItem {
  const item: AlbumItem = { id: data.nextItemId++, contentType, hash, processingReads: data.processingReads };
  album.items.push(item);
  return item;
}
