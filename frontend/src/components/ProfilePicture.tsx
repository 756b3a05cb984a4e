import type { ReactNode } from "react";
import type { ImageSize } from "../lib/mediaUrl";
import { useProfilePicture } from "../state/avatars";

// A profile picture from its local copy when the page kept one, else from
// the service; `placeholder` when there is no picture at all.

export function ProfilePicture({ hash, size, className, placeholder = null, lazy }: {
  hash: string | null | undefined; size: ImageSize; className?: string; placeholder?: ReactNode; lazy?: boolean;
}) {
  const src = useProfilePicture(hash, size);
  if (!src) return <>{placeholder}</>;
  return <img className={className} src={src} alt="" loading={lazy ? "lazy" : undefined} data-local={src.startsWith("qvmedia://localhost/l") ? "true" : "false"} />;
}
