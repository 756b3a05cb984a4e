import { invoke } from "../bridge";
import { pageDatabases } from "../data/profileDb";
import { answerBytes } from "../lib/restResponse";
import { mediaApi } from "../native/useNativeBridge";
import { uploadAlbumFile, uploadDrawerFile } from "../screens/Media/sendMedia";
import type { RestoreMediaService } from "../state/restoreTasks";

// What the drawer and album restore tasks send, through the same uploads the
// drawer and album screens use (photos sanitised on the way).

const unshown = { report: () => {}, fraction: () => {} };

const isMissingFile = (error: unknown) =>
  String((error as { message?: unknown } | null)?.message ?? error).includes("No such file");

export function restoreMediaService(): RestoreMediaService {
  return {
    uploadDrawerItem: uploadDrawerFile,
    ownAlbumIds: async () => (await mediaApi().getOwnAlbums()).map((album) => String(album.id)),
    createAlbum: async (name) => String((await mediaApi().createOwnAlbum(name)).albumId),
    uploadAlbumItem: async (albumId, file) => void (await uploadAlbumFile(Number(albumId), file, unshown)),
    readFile: async (name) => {
      try {
        return answerBytes(await invoke<unknown>("media_file_read", { dir: pageDatabases().mediaDir(), name }));
      } catch (error) {
        if (isMissingFile(error)) return null;
        throw error;
      }
    },
  };
}
